#include "audio/sample_delivery.h"

#include <utility>

namespace talmoro::audio {

void SampleSlot::install(SampleSender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void SampleSlot::clear() {
  std::lock_guard lock(mutex_);
  sender_.reset();
}

void SampleSlot::try_send(samples::SampleChunk chunk) {
  std::lock_guard lock(mutex_);
  if (sender_) (void)sender_.try_send(std::move(chunk));
}

void ResampleBuffer::append(std::span<const float> samples) {
  {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  wake_.notify_one();
}

ResampleBuffer::Take ResampleBuffer::take() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !samples_.empty() || stop_; });
  Take taken;
  taken.samples.swap(samples_);
  taken.stop = stop_;
  return taken;
}

void ResampleBuffer::signal_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
}

void ResampleBuffer::reset() {
  std::lock_guard lock(mutex_);
  samples_.clear();
  stop_ = false;
}

} // namespace talmoro::audio
