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
// Where the window is cut when it is full: the middle of the quietest 100 ms in the
// last 3 s of the audio it holds.
inline constexpr std::size_t kQuietStretchSamples = 1'600;
inline constexpr std::size_t kCutSearchSamples = 48'000;

class StreamAudio {
public:
  // Allocates every buffer once, with room for a full window each.
  StreamAudio();

  // Queues received samples, in arrival order.
  void receive(std::span<const float> samples);
  // Samples received that no pass has taken yet.
  std::size_t queued() const { return incoming_.size(); }

  // True when the queued samples do not fit behind the audio held and the room left
  // is less than a pass's worth: the oldest audio must leave the window first.
  bool full() const { return queued() > unfilled_ && unfilled_ < kPassMinSamples; }
  // Moves as many queued samples as fit, oldest first, behind the audio held.
  // Returns how many it took.
  std::size_t take();

  // Live positions that hold no audio yet.
  std::size_t unfilled() const { return unfilled_; }
  // Live positions that hold audio.
  std::size_t held() const { return kLiveSamples - unfilled_; }
  double live_seconds() const { return static_cast<double>(held()) / kSampleRate; }
  // The whole window, audio first, oldest first, zeros after it.
  std::span<const float> window() const { return window_; }

  // Where the held audio can best be split: the middle of its quietest 100 ms within
  // its last 3 s, the latest of equally quiet ones. In speech that is a pause, or at
  // least the border between two words.
  std::size_t quietest_cut() const;
  // Lets go of the first `count` samples held; the rest moves to the start.
  void drop_front(std::size_t count);

  // Copies the first `length` samples held into the work buffer, silence after them,
  // and conditions the copy's live region; the window itself stays as received.
  // Returns the whole work buffer.
  std::span<const float> prepare(std::size_t length);
  std::span<const float> prepare() { return prepare(held()); }

private:
  std::vector<float> window_;
  std::vector<float> work_;
  std::vector<float> incoming_;
  std::size_t unfilled_ = kLiveSamples;
};

} // namespace talmoro::whisper
