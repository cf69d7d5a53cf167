// The stream callbacks: every captured buffer becomes mono 32-bit float samples,
// which go straight to the recording's sample slot (a 16 kHz device) or into the
// stream's resample queue (any other rate). They run on the audio layer's own
// thread, so they never wait: the mono conversion happens before any lock, and a
// delivery that finds no room drops the chunk.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/sample_delivery.h"

namespace talmoro::audio {

// A 16-bit sample x becomes x * 2^-15; a float sample is taken as it is, except
// that NaN and infinities (a faulty device or driver) become silence: one of them
// would otherwise spread through the filters of a whole transcription window.
inline float sample_value(float sample) { return std::isfinite(sample) ? sample : 0.0f; }
inline float sample_value(std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }

// Averages each group of `channels` (at least 2) consecutive samples, summed in
// channel order. A short last group is still divided by the full channel count.
// The result is always finite, also for float frames near the largest value.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels);
std::vector<float> downmix_to_mono(std::span<const std::int16_t> samples, std::size_t channels);

// One value per frame; a channel count of 0 or 1 converts sample by sample.
std::vector<float> to_mono(std::span<const float> buffer, std::uint64_t channels);
std::vector<float> to_mono(std::span<const std::int16_t> buffer, std::uint64_t channels);

// Direct route: the buffer's mono samples on their way into the recording's channel.
void deliver_samples(SampleSlot& sender, std::uint64_t channels, std::span<const float> buffer);
void deliver_samples(SampleSlot& sender, std::uint64_t channels, std::span<const std::int16_t> buffer);

// Resampled route: the buffer's mono samples onto the resample queue.
void buffer_samples(ResampleBuffer& queue, std::uint64_t channels, std::span<const float> buffer);
void buffer_samples(ResampleBuffer& queue, std::uint64_t channels, std::span<const std::int16_t> buffer);

// A run-time stream failure: one "Audio stream error: " line on standard error and
// nothing else; the recording carries on as far as the rest of the program knows.
void on_stream_error(std::string_view error);

} // namespace talmoro::audio
