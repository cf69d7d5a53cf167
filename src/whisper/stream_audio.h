// The audio side of the streaming transcription: the samples received but not yet
// transcribed, the 30 s window that each pass transcribes, and the buffer the window
// is conditioned in.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "whisper/mel.h"

namespace talmoro::whisper {

// What the model sees: 30 s. Its last second is never written and stays silent.
inline constexpr std::size_t kWindowSamples = 480'000;
// The part of the window that holds audio: the most recent 29 s.
inline constexpr std::size_t kLiveSamples = 464'000;
// New audio a pass waits for: 2 s.
inline constexpr std::size_t kPassMinSamples = 32'000;

class StreamAudio {
public:
  // Allocates every buffer once, with room for a full window each.
  StreamAudio();

  // Queues received samples, in arrival order.
  void receive(std::span<const float> samples);
  // Samples received that no pass has taken yet.
  std::size_t queued() const { return incoming_.size(); }

  // Moves up to a live region's worth of samples from the front of the queue into the
  // window, sliding the older audio out when they do not fit. Returns how many it took.
  std::size_t take();

  // Live positions that hold no audio yet.
  std::size_t unfilled() const { return unfilled_; }
  double live_seconds() const { return static_cast<double>(kLiveSamples - unfilled_) / kSampleRate; }
  // The whole window, audio first, oldest first, zeros after it.
  std::span<const float> window() const { return window_; }

  // Copies the window into the work buffer and conditions the copy's live region;
  // the window itself stays as received. Returns the whole work buffer.
  std::span<const float> prepare();

private:
  std::vector<float> window_;
  std::vector<float> work_;
  std::vector<float> incoming_;
  std::size_t unfilled_ = kLiveSamples;
};

} // namespace talmoro::whisper
