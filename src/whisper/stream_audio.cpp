#include "whisper/stream_audio.h"

#include <algorithm>

#include "whisper/stream_filters.h"

namespace talmoro::whisper {

StreamAudio::StreamAudio() : window_(kWindowSamples, 0.0f), work_(kWindowSamples, 0.0f) {
  incoming_.reserve(kWindowSamples);
}

void StreamAudio::receive(std::span<const float> samples) {
  incoming_.insert(incoming_.end(), samples.begin(), samples.end());
}

std::size_t StreamAudio::take() {
  const std::size_t n = std::min(incoming_.size(), kLiveSamples);
  const auto fresh = incoming_.begin();
  if (n <= unfilled_) {
    std::copy(fresh, fresh + n, window_.begin() + (kLiveSamples - unfilled_));
    unfilled_ -= n;
  } else {
    // Keep the newest audio that still fits in front of the new samples.
    const std::size_t held = kLiveSamples - unfilled_;
    const std::size_t keep = kLiveSamples - n;
    std::copy(window_.begin() + (held - keep), window_.begin() + held, window_.begin());
    std::copy(fresh, fresh + n, window_.begin() + keep);
    unfilled_ = 0;
  }
  incoming_.erase(fresh, fresh + n);
  return n;
}

std::span<const float> StreamAudio::prepare() {
  std::copy(window_.begin(), window_.end(), work_.begin());
  condition_audio(std::span<float>(work_).first(kLiveSamples));
  return work_;
}

} // namespace talmoro::whisper
