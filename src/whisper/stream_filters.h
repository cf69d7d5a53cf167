// The conditioning a streaming pass applies to its copy of the audio window before
// the model sees it: a high-pass against rumble and DC, pre-emphasis, and peak
// normalisation. All three work in single precision, in this order, over the live
// region only. For finite input their output is finite: a step that would leave the
// float range saturates at the largest float value.
#pragma once

#include <bit>
#include <cstdint>
#include <numbers>
#include <span>

namespace talmoro::whisper {

// First-order RC high-pass at 80 Hz for 16 kHz audio: RC / (RC + dt), evaluated in
// single precision.
inline constexpr float kHighPassCoefficient = [] {
  constexpr float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * 80.0f);
  constexpr float dt = 1.0f / 16000.0f;
  return rc / (rc + dt);
}();
static_assert(std::bit_cast<std::uint32_t>(kHighPassCoefficient) == 0x3F7833D7u);

inline constexpr float kPreEmphasis = 0.97f;

// y[0] = x[0]; y[i] = ((y[i-1] + x[i]) - x[i-1]) * a.
void high_pass(std::span<float> samples);

// x[i] -= 0.97 * x[i-1] for i >= 1, always from the values before this step.
void pre_emphasis(std::span<float> samples);

// Scales the samples so that the largest magnitude becomes 1, unless the audio is
// silent (peak at most 1e-6) or already within 0.01 of full scale. NaN samples are
// passed over when the peak is found.
void normalise_peak(std::span<float> samples);

// The three steps above, in order.
void condition_audio(std::span<float> live);

} // namespace talmoro::whisper
