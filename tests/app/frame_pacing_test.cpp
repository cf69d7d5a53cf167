// When the window loop draws: enough frames after input for a click's result to
// show, more while the picture still changes, paced frames while something
// animates, and none while nothing happens; and the fingerprint that tells the
// loop whether two frames drew the same.
#include "app/frame_pacing.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app_fixture.h"

namespace talmoro::app {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1h;

// Runs the frames that are due, each drawing picture(i) for the i-th frame of the
// run; returns how many ran.
int run_due_frames(FramePacer& pacer, const std::function<std::uint64_t(int)>& picture) {
  int frames = 0;
  while (pacer.frame_due() && frames < 100) {
    pacer.drawn(picture(frames), std::nullopt, false);
    ++frames;
  }
  return frames;
}

TEST(FramePacer, AfterInputFramesRunUntilThePictureHasSettled) {
  struct Case {
    std::string what;
    std::function<std::uint64_t(int)> picture;
    int frames;
  };
  const std::vector<Case> cases = {
      {"nothing changes: a click's press, release and result frames still run", [](int) { return 7u; }, 3},
      {"the result shows in the third frame", [](int i) { return i < 2 ? 7u : 8u; }, 4},
      {"a change that takes five frames to settle", [](int i) { return i < 5 ? i : 4; }, 6},
      {"a picture that never settles", [](int i) { return i; }, 3 + FramePacer::kMaxSettleFrames},
  };
  for (const auto& c : cases) {
    FramePacer pacer;
    run_due_frames(pacer, [](int) { return 7u; }); // the first frames, settled
    ASSERT_FALSE(pacer.frame_due()) << c.what;
    pacer.woke(true, kStart);
    EXPECT_EQ(run_due_frames(pacer, c.picture), c.frames) << c.what;
    EXPECT_FALSE(pacer.deadline()) << c.what;
  }
}

TEST(FramePacer, InputTakenByTheLastPollOfABurstGetsFramesOfItsOwn) {
  FramePacer pacer;
  run_due_frames(pacer, [](int) { return 1u; });
  pacer.woke(true, kStart); // a press
  pacer.drawn(1, std::nullopt, false);
  pacer.drawn(1, std::nullopt, false);
  pacer.woke(true, kStart); // its release, in the poll before the burst's last frame
  EXPECT_EQ(run_due_frames(pacer, [](int) { return 1u; }), 3);
}

TEST(FramePacer, AWakeWithoutInputRunsNoFrameUntilARequestedOneIsDue) {
  FramePacer pacer;
  run_due_frames(pacer, [](int) { return 1u; });
  pacer.woke(false, kStart);
  EXPECT_FALSE(pacer.frame_due());

  // Space held: the application wants a frame within 200 ms.
  pacer.woke(true, kStart);
  ASSERT_TRUE(pacer.frame_due());
  for (int i = 0; i < 3; ++i)
    pacer.drawn(1, kStart + 200ms, false);
  ASSERT_FALSE(pacer.frame_due());
  EXPECT_EQ(pacer.deadline(), kStart + 200ms);
  pacer.woke(false, kStart + 150ms);
  EXPECT_FALSE(pacer.frame_due());
  pacer.woke(false, kStart + 200ms);
  ASSERT_TRUE(pacer.frame_due());
  // That frame started a recording: its picture changed, so the next one follows.
  pacer.drawn(2, std::nullopt, false);
  ASSERT_TRUE(pacer.frame_due());
  pacer.drawn(2, std::nullopt, false);
  EXPECT_FALSE(pacer.frame_due());
  EXPECT_FALSE(pacer.deadline());
}

TEST(FramePacer, AnAnimationGetsOneFramePerRequestAndNoSettlingFrames) {
  FramePacer pacer;
  std::uint64_t picture = 0;
  Clock::time_point now = kStart;
  int frames = 0;
  // Each frame draws the busy bar elsewhere and asks for the next one in 33 ms.
  for (int tick = 0; tick < 30; ++tick) {
    while (pacer.frame_due()) {
      pacer.drawn(++picture, now + 33ms, true);
      ++frames;
    }
    ASSERT_EQ(pacer.deadline(), now + 33ms);
    now += 33ms;
    pacer.woke(false, now);
  }
  EXPECT_EQ(frames, 3 + 29); // the first frames, then one per tick
}

// What the panel draws, as the window loop's fingerprint.
std::uint64_t drawn(testing::AppHarness& h) {
  h.frame();
  return draw_fingerprint(*ImGui::GetDrawData());
}

TEST(DrawFingerprint, IsTheSameForTheSamePictureOnly) {
  testing::AppHarness h;
  h.app->transcript = "hello";
  drawn(h); // the panel's first frame lays it out
  const std::uint64_t hello = drawn(h);
  EXPECT_EQ(drawn(h), hello);
  h.app->transcript = "hellp";
  EXPECT_NE(drawn(h), hello);
  h.app->transcript = "hello";
  EXPECT_EQ(drawn(h), hello);
  h.app->copied_to_clipboard = true;
  EXPECT_NE(drawn(h), hello);
}

} // namespace
} // namespace talmoro::app
