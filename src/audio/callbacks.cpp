/*
 * Turns interleaved device buffers of float or 16-bit samples into mono float vectors and hands
 * them to a sample slot or a resample queue. Both public overload sets share two templates:
 * mono_of converts sample by sample for one channel or none, and otherwise calls downmix, which
 * averages each frame.
 */
#include "audio/callbacks.h"

#include <algorithm>
#include <cmath>

#include "platform/diagnostics.h"

namespace talmoro::audio {

namespace {

template <typename S> std::vector<float> downmix(std::span<const S> samples, std::size_t channels) {
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  // Rounds up so a short last frame still gets a slot: 10 samples over 4 channels reserve 3.
  mono.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t end = std::min(start + channels, samples.size());
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i)
      sum += sample_value(samples[i]);
    // Only float input can reach this, since sample_value keeps 16-bit values within plus or minus
    // 1; the frame is summed again in double rather than clamped.
    if (!std::isfinite(sum)) [[unlikely]] {
      // Finite float samples near the largest value overflow the sum; their mean
      // does not, and double precision holds their sum.
      double wide = 0.0;
      for (std::size_t i = start; i < end; ++i)
        wide += sample_value(samples[i]);
      mono.push_back(static_cast<float>(wide / static_cast<double>(channels)));
      continue;
    }
    // A two-channel frame of 0.5 and -0.25 gives 0.125.
    mono.push_back(sum / divisor);
  }
  return mono;
}

template <typename S> std::vector<float> mono_of(std::span<const S> buffer, std::uint64_t channels) {
  // A channel count of 0 would otherwise stall downmix, whose loop steps by the channel count.
  if (channels <= 1) {
    std::vector<float> mono;
    mono.reserve(buffer.size());
    for (S sample : buffer)
      mono.push_back(sample_value(sample));
    return mono;
  }
  return downmix(buffer, static_cast<std::size_t>(channels));
}

} // namespace

std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels) {
  return downmix(samples, channels);
}
std::vector<float> downmix_to_mono(std::span<const std::int16_t> samples, std::size_t channels) {
  return downmix(samples, channels);
}

std::vector<float> to_mono(std::span<const float> buffer, std::uint64_t channels) {
  return mono_of(buffer, channels);
}
std::vector<float> to_mono(std::span<const std::int16_t> buffer, std::uint64_t channels) {
  return mono_of(buffer, channels);
}

void deliver_samples(SampleSlot& sender, std::uint64_t channels, std::span<const float> buffer) {
  sender.deliver(to_mono(buffer, channels));
}
void deliver_samples(SampleSlot& sender, std::uint64_t channels, std::span<const std::int16_t> buffer) {
  sender.deliver(to_mono(buffer, channels));
}

void buffer_samples(ResampleBuffer& queue, std::uint64_t channels, std::span<const float> buffer) {
  queue.append(to_mono(buffer, channels));
}
void buffer_samples(ResampleBuffer& queue, std::uint64_t channels, std::span<const std::int16_t> buffer) {
  queue.append(to_mono(buffer, channels));
}

void on_stream_error(std::string_view error) { platform::diag("Audio stream error: {}", error); }

} // namespace talmoro::audio
