/*
 * Keeps one recording's audio in a fixed window. Received samples queue in `incoming_`, `take`
 * moves as many as fit behind the held audio, `drop_front` shifts the oldest out to reopen room,
 * and `prepare` copies a prefix into `work_` and conditions it for the model. `held()` is derived
 * from `unfilled_`, so every method that moves samples must adjust `unfilled_` to match.
 */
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
  // Bounded by the room left: with 3000 queued and 2000 unfilled, 2000 are copied and 1000 stay
  // queued.
  const auto n = static_cast<std::ptrdiff_t>(std::min(incoming_.size(), unfilled_));
  // The copy must come before `unfilled_` shrinks, because `held()` gives the destination.
  std::copy(incoming_.begin(), incoming_.begin() + n, window_.begin() + static_cast<std::ptrdiff_t>(held()));
  incoming_.erase(incoming_.begin(), incoming_.begin() + n);
  unfilled_ -= static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

std::size_t StreamAudio::quietest_cut() const {
  const std::size_t end = held();
  const std::size_t begin = end - std::min(end, kCutSearchSamples);
  // With under 1600 held samples to search, there is no stretch to measure, so the cut falls at
  // the end of the held audio.
  if (end - begin < kQuietStretchSamples) return end;
  // Running sums of the squares from `begin` on: every stretch's energy is one
  // difference, and a silent run gives exactly equal ones.
  std::vector<double> sums(end - begin + 1, 0.0);
  for (std::size_t i = begin; i < end; ++i)
    sums[i - begin + 1] = sums[i - begin] + double(window_[i]) * double(window_[i]);
  std::size_t best = end - begin - kQuietStretchSamples;
  double least = sums[best + kQuietStretchSamples] - sums[best];
  // The scan starts from the latest stretch and walks back, replacing only on strictly lower
  // energy, so ties keep the latest stretch.
  for (std::size_t start = best; start-- > 0;) {
    const double energy = sums[start + kQuietStretchSamples] - sums[start];
    if (energy < least) least = energy, best = start;
  }
  // With 464000 held, `begin` is 416000; if `best` is 0, the cut is 416000 + 800 = 416800.
  return begin + best + kQuietStretchSamples / 2;
}

void StreamAudio::drop_front(std::size_t count) {
  const std::size_t end = held();
  count = std::min(count, end);
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(count),
            window_.begin() + static_cast<std::ptrdiff_t>(end), window_.begin());
  // The freed tail is zeroed, so the window still reads audio first and zeros after it.
  std::fill(window_.begin() + static_cast<std::ptrdiff_t>(end - count),
            window_.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
  unfilled_ += count;
}

std::span<const float> StreamAudio::prepare(std::size_t length) {
  const auto audio = static_cast<std::ptrdiff_t>(std::min(length, held()));
  std::copy(window_.begin(), window_.begin() + audio, work_.begin());
  std::fill(work_.begin() + audio, work_.end(), 0.0f);
  // Only the live region is conditioned; the last second stays silent.
  condition_audio(std::span<float>(work_).first(kLiveSamples));
  return work_;
}

} // namespace talmoro::whisper
