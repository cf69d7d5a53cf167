#include "whisper/stream_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace talmoro::whisper {

namespace {

// Samples near the largest float value (a float device may deliver any finite
// value) can push a filter step past the float range. Such a step saturates at the
// largest value instead of becoming infinite, which the next steps would turn into
// NaN for the rest of the window. Finite values pass unchanged.
inline float saturate(float v) {
  constexpr float max = std::numeric_limits<float>::max();
  return std::clamp(v, -max, max);
}

} // namespace

void high_pass(std::span<float> x) {
  if (x.empty()) return;
  const float a = kHighPassCoefficient;
  float prev_in = x[0];
  float prev_out = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    const float in = x[i];
    prev_out = ((prev_out + in) - prev_in) * a;
    // Off the recurrence's critical path: the check is a well-predicted branch.
    if (!std::isfinite(prev_out)) [[unlikely]]
      prev_out = saturate(prev_out);
    prev_in = in;
    x[i] = prev_out;
  }
}

void pre_emphasis(std::span<float> x) {
  // Worked from the top down so that every step reads its neighbour's value from
  // before the filter; the iterations are independent and vectorise.
  for (std::size_t i = x.size(); i-- > 1;) {
    x[i] = saturate(x[i] - kPreEmphasis * x[i - 1]);
  }
}

void normalise_peak(std::span<float> x) {
  float peak = 0.0f;
  for (float v : x) {
    const float magnitude = std::fabs(v);
    if (magnitude > peak) peak = magnitude; // false for NaN, so NaN never becomes the peak
  }
  if (!(peak > 0.000001f && std::fabs(peak - 1.0f) > 0.01f)) return;
  const float scale = 1.0f / peak;
  for (float& v : x)
    v *= scale;
}

void condition_audio(std::span<float> live) {
  high_pass(live);
  pre_emphasis(live);
  normalise_peak(live);
}

} // namespace talmoro::whisper
