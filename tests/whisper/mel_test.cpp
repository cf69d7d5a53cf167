/*
 * Checks the mel filter bank from load_mel_filters against fixed values, the rule for the number
 * of frames, and log_mel_spectrogram against a reference computed directly in double precision.
 * The filter bank holds 128 bands of 201 frequency bins, stored band by band. The spectrogram is
 * laid out band-major, with band m and frame f at m * frames + f. The reference builds a
 * 400-sample Hann-windowed DFT with a hop of 160. It then applies the filters and takes log10 with
 * a floor of 1e-10. Finally it clamps each value to at most 8 below the maximum and maps it
 * through (x + 4) / 4.
 */
#include "whisper/mel.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace talmoro::whisper {
namespace {

TEST(MelFilters, HaveTheTellingValues) {
  auto f = load_mel_filters();
  // 128 bands × 201 bins = 25728.
  ASSERT_EQ(f.size(), 25728u);
  auto at = [&](std::size_t band, std::size_t col) { return f[band * 201 + col]; };
  std::size_t nonzero = 0;
  float largest = 0;
  std::size_t largest_band = 0, largest_col = 0;
  for (std::size_t m = 0; m < 128; ++m) {
    EXPECT_EQ(at(m, 0), 0.0f);
    EXPECT_EQ(at(m, 200), 0.0f);
    for (std::size_t j = 0; j < 201; ++j) {
      if (at(m, j) != 0.0f) ++nonzero;
      if (at(m, j) > largest) largest = at(m, j), largest_band = m, largest_col = j;
    }
  }
  EXPECT_EQ(nonzero, 394u);
  EXPECT_NEAR(largest, 0.041682f, 1e-6);
  EXPECT_EQ(largest_band, 11u);
  EXPECT_EQ(largest_col, 7u);
  // The two lowest bands each have a single nonzero bin, bin 1.
  for (std::size_t band : {0u, 1u})
    for (std::size_t j = 0; j < 201; ++j) {
      if (j != 1) {
        EXPECT_EQ(at(band, j), 0.0f) << band << "," << j;
      }
    }
  EXPECT_NEAR(at(0, 1), 0.012374f, 1e-6);
  EXPECT_NEAR(at(1, 1), 0.030393f, 1e-6);
  for (std::size_t j = 0; j < 201; ++j)
    EXPECT_EQ(at(127, j) != 0.0f, j >= 191 && j <= 199) << j;
}

// For example, 480000 samples give 3000 frames, already a multiple of 1500, so the result is 4500.
// 240160 samples give 1501 frames, which round up to 3000, so the result is 4500.
TEST(LogMel, FrameCountRule) {
  // Frames (samples / 160, rounded down) rounded up to a multiple of 1500, plus 1500.
  EXPECT_EQ(log_mel_frames(480000), 4500u);
  EXPECT_EQ(log_mel_frames(160000), 3000u);
  EXPECT_EQ(log_mel_frames(0), 1500u);
  EXPECT_EQ(log_mel_frames(159), 1500u);
  EXPECT_EQ(log_mel_frames(160), 3000u);
  EXPECT_EQ(log_mel_frames(240000), 3000u);
  EXPECT_EQ(log_mel_frames(240160), 4500u);
}

TEST(LogMel, MatchesDirectDft) {
  // A short chirp plus a tone: frames past the signal are zero padding.
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double t = double(i) / 16000.0;
    samples[i] = float(0.6 * std::sin(2 * std::numbers::pi * (300 + 2000 * t) * t * 40) +
                       0.2 * std::sin(0.05 * double(i)));
  }
  auto filters = load_mel_filters();
  auto mel = log_mel_spectrogram(samples, filters, 128);
  const std::size_t frames = 3000; // 6 frames of signal, rounded up to 1500, plus 1500
  ASSERT_EQ(mel.size(), 128 * frames);

  std::vector<double> ref(128 * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // Frames 0 to 6 start inside the 1000 samples, so they are computed. Every later frame reads
    // only padding.
    if (f * 160 >= samples.size()) { // all zero padding: log10(1e-10)
      for (std::size_t m = 0; m < 128; ++m)
        ref[m * frames + f] = -10.0;
      continue;
    }
    std::vector<double> power(201);
    for (std::size_t j = 0; j < 201; ++j) {
      double re = 0, im = 0;
      // 201 bins is 400 / 2 + 1. Samples past the end count as zero, so the loop stops there.
      for (std::size_t k = 0; k < 400; ++k) {
        std::size_t n = f * 160 + k;
        if (n >= samples.size()) break;
        double x = samples[n] * 0.5 * (1 - std::cos(2 * std::numbers::pi * double(k) / 400));
        re += x * std::cos(2 * std::numbers::pi * double(j * k) / 400);
        im -= x * std::sin(2 * std::numbers::pi * double(j * k) / 400);
      }
      power[j] = re * re + im * im;
    }
    for (std::size_t m = 0; m < 128; ++m) {
      double v = 0;
      for (std::size_t j = 0; j < 201; ++j)
        v += filters[m * 201 + j] * power[j];
      ref[m * frames + f] = std::log10(std::max(v, 1e-10));
    }
  }
  double top = -1e300;
  for (std::size_t m = 0; m < 128; ++m)
    for (std::size_t f = 0; f < frames; ++f)
      top = std::max(top, ref[m * frames + f]);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    // Values more than 8 below the loudest are raised to that floor before scaling.
    double want = (std::max(ref[i], top - 8) + 4) / 4;
    ASSERT_NEAR(mel[i], want, 2e-4) << "band " << i / frames << " frame " << i % frames;
  }
  EXPECT_EQ(mel[5 * frames + 2999], float((top - 8 + 4) / 4)); // silence sits at the floor
}

} // namespace
} // namespace talmoro::whisper
