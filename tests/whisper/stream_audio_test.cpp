#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/stream_audio.h"

using namespace talmoro::whisper;

namespace {

// Samples whose values are their running numbers, from `first` on.
std::vector<float> numbered(std::size_t n, std::size_t first = 1) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), static_cast<float>(first));
  return v;
}

TEST(StreamAudio, FillsTheLiveRegionInArrivalOrder) {
  StreamAudio audio;
  EXPECT_EQ(audio.unfilled(), kLiveSamples);
  EXPECT_EQ(audio.live_seconds(), 0.0);

  audio.receive(numbered(30'000, 1));
  audio.receive(numbered(10'000, 30'001));
  EXPECT_EQ(audio.take(), 40'000u);
  EXPECT_EQ(audio.queued(), 0u);
  EXPECT_EQ(audio.unfilled(), kLiveSamples - 40'000);
  EXPECT_DOUBLE_EQ(audio.live_seconds(), 2.5);

  audio.receive(numbered(32'000, 40'001));
  EXPECT_EQ(audio.take(), 32'000u);
  const auto w = audio.window();
  ASSERT_EQ(w.size(), kWindowSamples);
  for (std::size_t i : {0u, 39'999u, 40'000u, 71'999u})
    EXPECT_EQ(w[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(w[72'000], 0.0f);
}

TEST(StreamAudio, BacklogIsTakenInTwoStepsAndTheWindowSlides) {
  StreamAudio audio;
  audio.receive(numbered(600'000));

  EXPECT_EQ(audio.take(), 464'000u);
  EXPECT_EQ(audio.unfilled(), 0u);
  EXPECT_EQ(audio.queued(), 136'000u);

  EXPECT_EQ(audio.take(), 136'000u);
  EXPECT_EQ(audio.queued(), 0u);
  EXPECT_EQ(audio.unfilled(), 0u);
  // The newest 328,000 samples of the first batch (136,001 .. 464,000) lead, then
  // the 136,000 new ones; the last second stays silent.
  const auto w = audio.window();
  EXPECT_EQ(w[0], 136'001.0f);
  EXPECT_EQ(w[327'999], 464'000.0f);
  EXPECT_EQ(w[328'000], 464'001.0f);
  EXPECT_EQ(w[463'999], 600'000.0f);
  for (std::size_t i = kLiveSamples; i < kWindowSamples; ++i)
    ASSERT_EQ(w[i], 0.0f) << i;
}

TEST(StreamAudio, SlideKeepsTheNewestAudioOfAPartlyFilledWindow) {
  StreamAudio audio;
  audio.receive(numbered(450'000));
  audio.take();
  audio.receive(numbered(32'000, 450'001));
  EXPECT_EQ(audio.take(), 32'000u);
  EXPECT_EQ(audio.unfilled(), 0u);
  const auto w = audio.window();
  EXPECT_EQ(w[0], 18'001.0f); // 482,000 taken, the newest 464,000 kept
  EXPECT_EQ(w[463'999], 482'000.0f);
}

TEST(StreamAudio, PrepareConditionsACopyAndLeavesTheLastSecondSilent) {
  StreamAudio audio;
  audio.receive(std::vector<float>(kLiveSamples, 0.25f));
  audio.take();

  const auto work = audio.prepare();
  ASSERT_EQ(work.size(), kWindowSamples);
  EXPECT_EQ(work[0], 1.0f); // the first sample passes both filters and is the peak
  EXPECT_LT(std::abs(work[kLiveSamples - 1]), 1e-6f);
  for (std::size_t i = kLiveSamples; i < kWindowSamples; ++i)
    ASSERT_EQ(work[i], 0.0f) << i;
  for (float v : audio.window().first(kLiveSamples))
    ASSERT_EQ(v, 0.25f);
}

} // namespace
