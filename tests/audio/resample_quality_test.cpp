// The 16 kHz conversion itself: a tone keeps its pitch and level, and a long run
// yields as many samples as the rate ratio says; and what reaches a recording's
// channel at each device rate.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "audio/callbacks.h"
#include "audio/resampler.h"
#include "samples/sample_chunk.h"

namespace talmoro::audio {
namespace {

std::vector<float> sine(std::uint32_t rate, double frequency, double amplitude, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
  return samples;
}

// Feeds whole blocks, as the resampler thread does, and joins the outputs.
std::vector<float> resample(std::uint32_t rate, std::span<const float> input) {
  auto resampler = make_fft_resampler(rate);
  EXPECT_TRUE(resampler) << resampler.error();
  std::vector<float> output;
  for (std::size_t start = 0; start + kResampleBlock <= input.size(); start += kResampleBlock) {
    auto block = (*resampler)->process(input.subspan(start, kResampleBlock));
    EXPECT_TRUE(block) << block.error();
    output.insert(output.end(), block->begin(), block->end());
  }
  return output;
}

// The magnitude of the signal's component at `frequency` (Hz), as an amplitude.
double amplitude_at(std::span<const float> signal, double frequency) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double phase = 2 * std::numbers::pi * frequency * i / kTargetSampleRate;
    re += signal[i] * std::cos(phase);
    im -= signal[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / signal.size();
}

class ResampleQuality : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ResampleQuality, AToneKeepsItsPitchAndLevel) {
  const std::uint32_t rate = GetParam();
  const double amplitude = 0.5;
  const auto input = sine(rate, 1000, amplitude, rate * 2);
  const auto output = resample(rate, input);

  // One second from the middle, clear of the filter's start-up.
  ASSERT_GE(output.size(), 1.5 * kTargetSampleRate);
  const std::span<const float> window(output.data() + kTargetSampleRate / 4, kTargetSampleRate);

  double peak_frequency = 0, peak = 0;
  for (double f = 100; f < 8000; f += 20) {
    const double a = amplitude_at(window, f);
    if (a > peak) peak = a, peak_frequency = f;
  }
  EXPECT_EQ(peak_frequency, 1000);
  EXPECT_NEAR(20 * std::log10(peak / amplitude), 0.0, 1.0);
}

TEST_P(ResampleQuality, ALongRunYieldsTheRateRatioWithinOneBlock) {
  const std::uint32_t rate = GetParam();
  const std::size_t blocks = 60 * rate / kResampleBlock; // about a minute of sound
  const auto input = sine(rate, 440, 0.3, blocks * kResampleBlock);
  const auto output = resample(rate, input);

  const double expected = static_cast<double>(input.size()) * kTargetSampleRate / rate;
  const double one_block = static_cast<double>(kResampleBlock) * kTargetSampleRate / rate;
  EXPECT_NEAR(static_cast<double>(output.size()), expected, one_block);
}

TEST_P(ResampleQuality, ExtremeFiniteInputGivesFiniteOutputAndTheToneRecovers) {
  // A float device may deliver any finite value; the filter's sums overflow on
  // values near the largest float.
  const std::uint32_t rate = GetParam();
  const float max = std::numeric_limits<float>::max();
  auto input = sine(rate, 1000, 0.5, rate * 2);
  for (std::size_t i = 0; i < 10 * kResampleBlock; ++i)
    input[i] = i % 2 ? -max : max;
  for (std::size_t i = 10 * kResampleBlock; i < 20 * kResampleBlock; ++i)
    input[i] = (i / 100) % 2 ? -max : max;
  const auto output = resample(rate, input);

  std::size_t non_finite = 0;
  for (float v : output)
    non_finite += !std::isfinite(v);
  EXPECT_EQ(non_finite, 0u);
  const std::span<const float> tail(output.end() - kTargetSampleRate / 2, output.end());
  EXPECT_NEAR(amplitude_at(tail, 1000), 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleQuality, ::testing::Values(44100u, 48000u));

TEST(FftResampler, RefusesARateOfZero) { EXPECT_FALSE(make_fft_resampler(0)); }

// Two minutes of speech at each device rate, captured while the transcription takes
// nothing: the recording's channel holds all of it, and it lasts as long at 16 kHz
// as it did at the device's rate, to within one sample.
TEST(CapturedAudio, TwoMinutesFitTheChannelWholeAtEveryRate) {
  for (const std::uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> input(121 * rate + 123, 0.25f); // not a whole number of blocks
    SampleSlot slot;
    auto [sender, receiver] = samples::sample_channel();
    slot.install(std::move(sender));
    ::testing::internal::CaptureStderr();
    if (rate == kTargetSampleRate) {
      for (std::size_t at = 0; at < input.size(); at += rate / 100) // the device's 10 ms buffers
        deliver_samples(slot, 1,
                        std::span(input).subspan(at, std::min<std::size_t>(rate / 100, input.size() - at)));
    } else {
      ResampleBuffer queue;
      queue.append(input);
      queue.signal_stop();
      run_resample_thread(queue, slot, rate, make_fft_resampler);
    }
    slot.clear();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing was lost";

    std::size_t samples = 0;
    while (auto chunk = receiver.try_recv())
      samples += chunk->size();
    EXPECT_GE(samples, 120u * kTargetSampleRate);
    EXPECT_NEAR(double(samples), double(input.size()) * kTargetSampleRate / rate, 1.0);
  }
}

} // namespace
} // namespace talmoro::audio
