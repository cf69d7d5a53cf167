/*
 * Tests the stream filters: high_pass and pre_emphasis against double-precision loops written from
 * their formulas and bit for bit against the same formulas in float. It also checks that
 * condition_audio, which runs both filters and then normalise_peak, matches the reference scaled
 * to a peak of 1. Further cases check that extreme float inputs stay finite and saturate, that a
 * steady offset is removed, and how normalise_peak treats silence, near full-scale peaks and NaN.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/stream_filters.h"

using namespace talmoro::whisper;

namespace {

// The same seed gives the same uniform noise in [-0.8, 0.8] on every run.
std::vector<float> random_audio(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
  std::vector<float> v(n);
  for (auto& x : v)
    x = dist(rng);
  return v;
}

// The same filters in double precision, straight from their definitions.
std::vector<double> reference_high_pass(const std::vector<float>& x) {
  // One-pole high-pass filter with an 80 Hz corner at 16 kHz: rc is about 0.001989, dt is
  // 0.0000625, so a is about 0.9695.
  const double rc = 1.0 / (2.0 * std::numbers::pi * 80.0);
  const double a = rc / (rc + 1.0 / 16000.0);
  std::vector<double> y(x.size());
  // The first output copies the input, since there is no earlier sample.
  y[0] = x[0];
  for (std::size_t i = 1; i < x.size(); ++i)
    y[i] = (y[i - 1] + x[i] - x[i - 1]) * a;
  return y;
}

std::vector<double> reference_pre_emphasis(const std::vector<double>& x) {
  std::vector<double> y(x);
  for (std::size_t i = 1; i < x.size(); ++i)
    y[i] = x[i] - 0.97 * x[i - 1];
  return y;
}

// Loops over want's length, so got must be at least as long.
template <typename A, typename B> double max_abs_difference(const A& got, const B& want) {
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i])));
  return worst;
}

TEST(StreamFilters, MatchDoublePrecisionReferenceOnRandomAudio) {
  const auto input = random_audio(64'000, 7);

  auto high = input;
  high_pass(high);
  const auto want_high = reference_high_pass(input);
  EXPECT_EQ(high[0], input[0]);
  // The float filter may drift from the double version by no more than 1e-5 over 64,000 samples.
  EXPECT_LT(max_abs_difference(high, want_high), 1e-5);

  auto emphasised = high;
  pre_emphasis(emphasised);
  const auto want_emphasised = reference_pre_emphasis(want_high);
  EXPECT_EQ(emphasised[0], high[0]);
  EXPECT_LT(max_abs_difference(emphasised, want_emphasised), 1e-5);

  // All three in order: the result's peak is 1 and its shape the reference's.
  auto conditioned = input;
  condition_audio(conditioned);
  double peak = 0;
  for (double v : want_emphasised)
    peak = std::max(peak, std::fabs(v));
  // Requires the reference peak to be clearly away from 1, so normalisation really scales the
  // signal and the comparison tests it.
  ASSERT_GT(std::fabs(peak - 1.0), 0.01);
  std::vector<double> want_conditioned(want_emphasised);
  for (auto& v : want_conditioned)
    v /= peak;
  EXPECT_LT(max_abs_difference(conditioned, want_conditioned), 1e-5);
}

TEST(StreamFilters, HighPassAndPreEmphasisAreTheirSinglePrecisionFormulasBitForBit) {
  const auto input = random_audio(64'000, 11);
  auto high = input;
  high_pass(high);
  std::vector<float> want(input);
  for (std::size_t i = 1; i < input.size(); ++i)
    want[i] = ((want[i - 1] + input[i]) - input[i - 1]) * kHighPassCoefficient;
  EXPECT_EQ(high, want);

  auto emphasised = high;
  pre_emphasis(emphasised);
  for (std::size_t i = 1; i < high.size(); ++i)
    want[i] = high[i] - kPreEmphasis * high[i - 1];
  // want still holds high-pass values, so its first element is set to what pre-emphasis leaves at
  // index 0.
  want[0] = high[0];
  EXPECT_EQ(emphasised, want);
}

TEST(StreamFilters, StayFiniteForSamplesAtTheLargestFloatValue) {
  const float max = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    std::vector<float> input;
  };
  // Full-scale swings over a window-sized buffer of 464,000 samples push every difference in the
  // high-pass filter out of float range.
  std::vector<float> alternating(464'000);
  for (std::size_t i = 0; i < alternating.size(); ++i)
    alternating[i] = i % 2 ? -max : max;
  auto burst = random_audio(16'000, 3);
  burst[8'000] = max;
  burst[8'001] = -max;
  const std::vector<Case> cases = {
      {"alternating extremes", alternating},
      {"a step across the whole range", {-max, -max, max, max, -max}},
      {"an extreme burst inside speech", burst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto samples = c.input;
    condition_audio(samples);
    std::size_t non_finite = 0;
    for (float v : samples)
      non_finite += !std::isfinite(v);
    EXPECT_EQ(non_finite, 0u);
  }

  // A step that leaves the float range on the way saturates.
  std::vector<float> step = {0.0f, -max, max};
  high_pass(step);
  EXPECT_EQ(step[2], max);
  std::vector<float> swing = {max, -max, max};
  // max - 0.97 * (-max) and -max - 0.97 * max both leave the range and come back clamped to max
  // and -max.
  pre_emphasis(swing);
  EXPECT_EQ(swing, (std::vector<float>{max, -max, max}));
}

TEST(StreamFilters, HighPassRemovesSteadyOffset) {
  std::vector<float> dc(16'000, 0.5f);
  // For a constant input each output is a times the previous one, so 0.5 * a^n is far below 1e-6
  // after 16,000 steps.
  high_pass(dc);
  EXPECT_EQ(dc[0], 0.5f);
  EXPECT_LT(std::fabs(dc.back()), 1e-6f);
}

TEST(StreamFilters, PeakNormalisation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> input;
    std::vector<float> expected;
  };
  // A peak of 1e-6 is left unscaled, as are peaks of 0.995 and 1.005. NaN is skipped when finding
  // the peak and stays NaN in the output.
  const std::vector<Case> cases = {
      {"silence stays silent", {0, 0, 0}, {0, 0, 0}},
      {"peak at the silence threshold stays", {1e-6f, -1e-7f}, {1e-6f, -1e-7f}},
      {"full scale stays", {1.0f, -0.25f}, {1.0f, -0.25f}},
      {"just under full scale stays", {0.995f, 0.5f}, {0.995f, 0.5f}},
      {"just over full scale stays", {-1.005f, 0.5f}, {-1.005f, 0.5f}},
      {"half scale doubles", {0.5f, -0.25f, 0.125f}, {1.0f, -0.5f, 0.25f}},
      {"negative peak counts by magnitude", {0.1f, -0.25f}, {0.4f, -1.0f}},
      {"loud audio comes down", {2.0f, -1.0f}, {1.0f, -0.5f}},
      {"NaN is passed over", {nan, 0.25f, -0.5f}, {nan, 0.5f, -1.0f}},
  };
  for (const auto& c : cases) {
    auto samples = c.input;
    normalise_peak(samples);
    ASSERT_EQ(samples.size(), c.expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // NaN never compares equal, so the NaN case is checked with isnan instead of
      // EXPECT_FLOAT_EQ.
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(samples[i])) << c.name;
      else
        EXPECT_FLOAT_EQ(samples[i], c.expected[i]) << c.name << " at " << i;
    }
  }
}

} // namespace
