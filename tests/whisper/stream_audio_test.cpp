/*
 * Checks the StreamAudio buffer: receive() queues samples and only take() moves them into the live
 * region at the front of a fixed window whose tail stays silent. The tests cover take() stopping
 * at the live region's room, full() reporting when less than a pass would fit, quietest_cut()
 * choosing the middle of the latest quietest stretch in the last three seconds, and drop_front()
 * moving the rest to the start. prepare() returns a conditioned copy and leaves the window itself
 * unchanged.
 */
#include <algorithm>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/stream_audio.h"

using namespace talmoro::whisper;

namespace {

// Samples whose values are their running numbers, from `first` on.
std::vector<float> numbered(std::size_t n, std::size_t first = 1) {
  // Values start at `first`, so a sample's value shows which received sample it was after any
  // move.
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), static_cast<float>(first));
  return v;
}

TEST(StreamAudio, FillsTheLiveRegionInArrivalOrder) {
  StreamAudio audio;
  // An empty buffer has the whole live region free and zero seconds held.
  EXPECT_EQ(audio.unfilled(), kLiveSamples);
  EXPECT_EQ(audio.live_seconds(), 0.0);

  audio.receive(numbered(30'000, 1));
  audio.receive(numbered(10'000, 30'001));
  // Nothing is in the window until take(); one take moves both queued chunks, 40,000 samples.
  EXPECT_EQ(audio.take(), 40'000u);
  EXPECT_EQ(audio.queued(), 0u);
  EXPECT_EQ(audio.unfilled(), kLiveSamples - 40'000);
  // 40,000 samples read as 2.5 s, which means 16,000 samples per second.
  EXPECT_DOUBLE_EQ(audio.live_seconds(), 2.5);

  audio.receive(numbered(32'000, 40'001));
  EXPECT_EQ(audio.take(), 32'000u);
  const auto w = audio.window();
  ASSERT_EQ(w.size(), kWindowSamples);
  // Indices on both sides of each chunk border check that the chunks were joined in arrival order.
  for (std::size_t i : {0u, 39'999u, 40'000u, 71'999u})
    EXPECT_EQ(w[i], static_cast<float>(i + 1)) << i;
  // Past the held samples the window is still zero.
  EXPECT_EQ(w[72'000], 0.0f);
}

TEST(StreamAudio, TakesWhatFitsAndIsFullWhenLessThanAPassWouldFit) {
  struct Case {
    std::size_t held, queued, taken;
    bool full;
  };
  // The cases show that full() holds only when more is queued than fits and the room is too small
  // for a pass: 14,000 free is full, while 64,000 free is not, even though more is queued.
  for (const Case c : {Case{0, 600'000, 464'000, false},      // a backlog fills the window
                       Case{400'000, 100'000, 64'000, false}, // room for a pass: filled first
                       Case{450'000, 10'000, 10'000, false},  // fits
                       Case{450'000, 14'001, 14'000, true},   // room for less than a pass
                       Case{464'000, 1, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.queued << " queued");
    StreamAudio audio;
    audio.receive(numbered(c.held));
    audio.take();
    audio.receive(numbered(c.queued, c.held + 1));
    // full() is checked before take() moves anything.
    EXPECT_EQ(audio.full(), c.full);
    EXPECT_EQ(audio.take(), c.taken);
    EXPECT_EQ(audio.held(), c.held + c.taken);
    // The last sample taken keeps its running number, so take() fills the window in order, with no
    // gaps.
    EXPECT_EQ(audio.window()[c.held + c.taken - 1], static_cast<float>(c.held + c.taken));
  }
}

TEST(StreamAudio, CutsInTheMiddleOfTheLatestQuietestStretchOfTheLastThreeSeconds) {
  struct Stretch {
    std::size_t at;
    float value;
  };
  struct Case {
    const char* name;
    // The quiet stretches replace a constant 0.5 level.
    std::vector<Stretch> quiet; // 100 ms stretches in a full window of 0.5
    std::size_t cut;
  };
  // Each expected cut is the stretch start plus 800, half of a 1,600-sample stretch of 100 ms at
  // 16 kHz. A stretch at 400,000 falls before the last three seconds, while 420,000 falls inside
  // them.
  const std::vector<Case> cases = {
      {"all equal: the latest", {}, kLiveSamples - 800},
      {"silence", {{450'000, 0.0f}}, 450'800},
      {"the quietest of two", {{420'000, 0.0f}, {450'000, 0.1f}}, 420'800},
      {"silence before the last 3 s does not count", {{400'000, 0.0f}, {450'000, 0.1f}}, 450'800},
      {"two silences: the later", {{420'000, 0.0f}, {450'000, 0.0f}}, 450'800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(kLiveSamples, 0.5f);
    for (const auto& q : c.quiet)
      std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(q.at), kQuietStretchSamples, q.value);
    StreamAudio audio;
    audio.receive(samples);
    audio.take();
    EXPECT_EQ(audio.quietest_cut(), c.cut);
  }
}

TEST(StreamAudio, DropFrontKeepsTheRestAtTheStartAndPrepareSilencesPastALength) {
  StreamAudio audio;
  audio.receive(numbered(100'000));
  audio.take();
  // Dropping 60,000 of 100,000 samples leaves 40,000, now starting with sample 60,001.
  audio.drop_front(60'000);
  EXPECT_EQ(audio.held(), 40'000u);
  EXPECT_EQ(audio.window()[0], 60'001.0f);
  EXPECT_EQ(audio.window()[39'999], 100'000.0f);
  // The freed tail is zeroed rather than keeping old samples.
  for (std::size_t i = 40'000; i < 100'000; ++i)
    ASSERT_EQ(audio.window()[i], 0.0f) << i;

  audio.receive(std::vector<float>(1'000, 0.5f));
  audio.take();
  EXPECT_EQ(audio.window()[40'000], 0.5f); // new audio goes right behind

  // The first 10,000 samples are conditioned exactly as in a window that held no
  // more; the window itself is untouched.
  const auto work = audio.prepare(10'000);
  StreamAudio alone;
  alone.receive(audio.window().first(10'000));
  alone.take();
  EXPECT_TRUE(std::ranges::equal(work, alone.prepare()));
  EXPECT_EQ(audio.window()[39'999], 100'000.0f);
}

TEST(StreamAudio, PrepareConditionsACopyAndLeavesTheLastSecondSilent) {
  StreamAudio audio;
  audio.receive(std::vector<float>(kLiveSamples, 0.25f));
  audio.take();

  const auto work = audio.prepare();
  ASSERT_EQ(work.size(), kWindowSamples);
  // Both filters pass the first sample through unchanged, and since it is the largest, peak
  // normalisation makes it 1.
  EXPECT_EQ(work[0], 1.0f); // the first sample passes both filters and is the peak
  // A constant input is removed by the high-pass filter, so by the end of the live region almost
  // nothing is left.
  EXPECT_LT(std::abs(work[kLiveSamples - 1]), 1e-6f);
  for (std::size_t i = kLiveSamples; i < kWindowSamples; ++i)
    ASSERT_EQ(work[i], 0.0f) << i;
  // The window still holds the raw 0.25 samples, so prepare worked on a copy.
  for (float v : audio.window().first(kLiveSamples))
    ASSERT_EQ(v, 0.25f);
}

} // namespace
