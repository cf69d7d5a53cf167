// The Space-key recording machine, driven frame by frame through update with a
// controlled clock.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "rec_states.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::app;
using talmoro::testing::AppHarness;
using talmoro::testing::AppOptions;

using namespace talmoro::testing;

namespace {

// at_ms becomes the harness clock before that call of run_space_key, and down is whether Space is
// held at that moment.
struct Step {
  int at_ms;
  bool down;
};

// The flags after commands are set positionally in the table: files_ready, loading, transcribing,
// editor_focus. The defaults describe an app ready to record.
struct SpaceCase {
  const char* name;
  std::vector<Step> steps;
  RecState expected;
  std::vector<std::string> commands;
  bool files_ready = true;
  bool loading = false;
  bool transcribing = false;
  bool editor_focus = false;
};

// A hold longer than 200 ms starts push-to-talk and its release sends Stop, while up to 200 ms is
// a tap. Two taps whose releases are 250 ms apart start a continuous recording, but 300 ms apart
// start nothing. For example, releases at 1050 and 1250 are 200 apart, so the recording starts
// again.
TEST(SpaceKey, TimingTable) {
  const std::vector<SpaceCase> cases = {
      {"hold 150 ms is a tap", {{0, true}, {150, true}, {150, false}}, kIdle, {}},
      {"hold of exactly 200 ms is a tap", {{0, true}, {200, true}, {200, false}}, kIdle, {}},
      {"hold of 201 ms starts push-to-talk",
       {{0, true}, {100, true}, {201, true}},
       RecState::Starting{RecordingMode::PushToTalk},
       {"Start"}},
      {"push-to-talk starts once and stops at the release",
       {{0, true}, {201, true}, {300, true}, {400, false}},
       kIdle,
       {"Start", "Stop"}},
      {"taps released 250 ms apart start a continuous recording",
       {{0, true}, {50, false}, {250, true}, {300, false}},
       RecState::Starting{RecordingMode::Continuous},
       {"Start"}},
      {"taps released 300 ms apart start nothing",
       {{0, true}, {50, false}, {300, true}, {350, false}},
       kIdle,
       {}},
      {"the next tap stops a continuous recording",
       {{0, true}, {50, false}, {250, true}, {300, false}, {1000, true}, {1050, false}},
       kIdle,
       {"Start", "Stop"}},
      {"a tap within 300 ms of the stopping release starts again",
       {{0, true},
        {50, false},
        {250, true},
        {300, false},
        {1000, true},
        {1050, false},
        {1200, true},
        {1250, false}},
       RecState::Starting{RecordingMode::Continuous},
       {"Start", "Stop", "Start"}},
      {"a hold while a model load runs starts nothing but still sends Stop",
       {{0, true}, {500, true}, {500, false}},
       kIdle,
       {"Stop"},
       true,
       true},
      {"a double tap while a model load runs starts nothing",
       {{0, true}, {50, false}, {100, true}, {150, false}},
       kIdle,
       {},
       true,
       true},
      {"no effect while the editor has focus",
       {{0, true}, {50, false}, {100, true}, {500, true}, {500, false}},
       kIdle,
       {},
       true,
       false,
       false,
       true},
      {"no effect before the model files are ready",
       {{0, true}, {500, true}, {500, false}, {600, true}, {650, false}},
       kIdle,
       {},
       false},
      {"a long press still sends Stop while a transcription runs without the files",
       {{0, true}, {500, true}, {500, false}},
       kIdle,
       {"Stop"},
       false,
       false,
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.app->model_files_ready = c.files_ready;
    h.app->model_loading = c.loading;
    h.app->transcribing = c.transcribing;
    h.app->transcript_has_focus = c.editor_focus;
    for (const auto& step : c.steps) {
      // Durations come only from the steps' times, never from the real clock, so the table runs
      // the same however fast the machine is.
      h.window.clock = std::chrono::milliseconds(step.at_ms);
      h.window.space = step.down;
      h.app->run_space_key(h.window);
    }
    EXPECT_EQ(h.app->rec_state, c.expected);
    EXPECT_EQ(h.sent_audio(), c.commands);
    // While the editor has focus the machine never records Space as down, so the typed spaces
    // count as neither a hold nor a tap.
    if (c.editor_focus) {
      EXPECT_FALSE(h.app->space_was_down);
    }
  }
}

TEST(SpaceKey, FramesKeepComingWhileSpaceIsDown) {
  AppHarness h;
  h.window.space = true;
  h.frame();
  h.window.clock = 150ms;
  h.frame();
  h.window.space = false;
  h.frame();
  h.frame();
  // Each of the first two frames, taken with Space down, asks for another frame 200 ms later, so a
  // hold past the threshold is seen without other input. Frames after the release ask for none.
  EXPECT_EQ(h.window.frame_requests, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
}

TEST(SpaceKey, AStartingPushToTalkReleasedLateIsStoppedAndItsStartedStartsNothing) {
  AppHarness h;
  h.app->model = talmoro::testing::load_test_model("scripted");
  h.window.space = true;
  h.frame();
  h.window.clock = 250ms;
  // At 250 ms the hold has become push-to-talk, so Start is sent. The release comes before the
  // audio side has reported Started, so Stop follows at once.
  h.frame();
  h.window.space = false;
  h.frame();
  EXPECT_EQ(h.sent_audio(), (std::vector<std::string>{"Start", "Stop"}));
  // The recording's samples have nowhere to go any more.
  ASSERT_EQ(h.starts.size(), 1u);
  EXPECT_TRUE(h.starts[0].is_closed());

  // A late Started at 48000 Hz must neither change the idle state nor begin a transcription, and
  // it queues nothing for the interface.
  h.send(events::UiEvent::Audio{audio::AudioEvent::Started{48000}});
  h.frame();
  EXPECT_EQ(h.app->rec_state, kIdle);
  EXPECT_FALSE(h.app->transcribing);
  EXPECT_FALSE(h.ui_commands.try_recv().has_value());
}

} // namespace
