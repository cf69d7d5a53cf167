/*
 * Implements the two shared objects: the slot gathers samples into chunks and try-sends each full
 * chunk under its mutex, flushing any partial chunk before its sender is replaced or cleared; the
 * queue hands everything appended to one waiting taker. Drop reports are decided under the lock
 * and written after it is released.
 */
#include "audio/sample_delivery.h"

#include <algorithm>
#include <utility>

#include "platform/diagnostics.h"

namespace talmoro::audio {

namespace {

// Written once the slot is unlocked: standard error may block (a full pipe), and the
// audio layer's callback must not hold the slot meanwhile.
void say_dropped(bool first_drop) {
  if (first_drop) platform::diag_line(kAudioDroppedText);
}

} // namespace

void SampleSlot::install(SampleSender sender) {
  bool first_drop = false;
  {
    std::lock_guard lock(mutex_);
    // Flushing first sends the old recording's remainder to its own sender, never to the new one.
    first_drop = flush_locked();
    sender_ = std::move(sender);
    drop_reported_ = false;
  }
  say_dropped(first_drop);
}

void SampleSlot::clear() {
  bool first_drop = false;
  {
    std::lock_guard lock(mutex_);
    first_drop = flush_locked();
    sender_.reset();
  }
  say_dropped(first_drop);
}

void SampleSlot::deliver(std::span<const float> samples) {
  bool first_drop = false;
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    while (!samples.empty()) {
      // E.g. with 4000-sample chunks and 3900 gathered, a 300-sample span adds 100, sends, then
      // gathers the other 200.
      const std::size_t take = std::min(samples.size(), samples::kSampleChunkSamples - gathered_.size());
      gathered_.insert(gathered_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      // Keeps the flag true once any flush in this call reported a drop.
      if (gathered_.size() == samples::kSampleChunkSamples) first_drop = flush_locked() || first_drop;
    }
  }
  say_dropped(first_drop);
}

void SampleSlot::on_first_drop(std::function<void()> report) {
  std::lock_guard lock(mutex_);
  report_drop_ = std::move(report);
}

bool SampleSlot::flush_locked() {
  if (gathered_.empty()) return false;
  samples::SampleChunk chunk;
  chunk.reserve(samples::kSampleChunkSamples);
  // The swap leaves gathered_ empty but with the reserved capacity for the next chunk.
  chunk.swap(gathered_);
  if (!sender_) return false;
  auto sent = sender_.try_send(std::move(chunk));
  // Success, a closed receiver, or an already reported drop returns false; only the first Full
  // counts.
  if (sent || sent.error().kind != runtime::SendErrorKind::Full || drop_reported_) return false;
  // The transcription is more than a full channel behind: say so once, not for every
  // chunk that follows.
  drop_reported_ = true;
  if (report_drop_) report_drop_();
  return true;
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
  // The predicate guards against spurious wake-ups; a stop may arrive together with the last
  // samples.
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
  // Clearing stop makes the next take wait again.
  stop_ = false;
}

} // namespace talmoro::audio
