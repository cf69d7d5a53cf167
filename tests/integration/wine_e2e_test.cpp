// The Windows program as a user meets it, run under Wine: talmoro.exe's window and
// its tray icon (docked through Wine's XEmbed tray support) on a private X display,
// speech into a private sound server's microphone through Wine's PulseAudio driver,
// the Space key and the clipboard. The settings and the model cache are the ones
// Windows gives the user: %APPDATA% and the profile folder of the run's Wine prefix.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "e2e_session.h"

using namespace std::chrono_literals;
using talmoro::testing::E2eSession;
using talmoro::testing::read_text;

namespace {

constexpr talmoro::testing::Rgb kProgressFill{230, 179, 0};

class WineEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = E2eSession::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  }

  // Starts everything with the test model in the profile folder's model cache, and
  // waits for the dictation view: the model was found there, since no hub is
  // reachable to download it from.
  void start_ready_program() {
    ASSERT_FALSE(session_.start()) << "the test environment did not start";
    session_.set_env("HF_ENDPOINT", "https://127.0.0.1:9/unreachable");
    session_.place_cached_model();
    session_.launch();
    ASSERT_TRUE(session_.wait_for_window(30s)) << session_.stderr_text();
    ASSERT_TRUE(session_.wait_for_colour(talmoro::testing::kRecordFill, 15s)) << "no enabled Record button\n"
                                                                              << session_.stderr_text();
    EXPECT_FALSE(session_.shows_colour(kProgressFill)) << "a download started";
    // The capture thread's first device list arrives a moment after the first frame.
    std::this_thread::sleep_for(1s);
    session_.focus_window();
  }

  E2eSession session_;
};

TEST_F(WineEndToEnd, TheWindowOpensWithTheCachedModelAndTrayExitEndsIt) {
  start_ready_program();
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(session_.x(), session_.window(), &attributes));
  EXPECT_EQ(attributes.width, 500);
  EXPECT_EQ(attributes.height, 400);
  session_.screenshot("wine-dictation-view");
  ASSERT_TRUE(session_.wait_for_tray_icon(15s)) << "the tray icon did not dock";
  ASSERT_TRUE(session_.choose_tray_exit()) << "no tray menu";
  EXPECT_EQ(session_.wait_exit(10s), 0) << session_.stderr_text();
}

TEST_F(WineEndToEnd, AChosenInputDeviceIsWrittenUnderAppData) {
  start_ready_program();
  if (auto failed = session_.choose_next_input_device("Monitor of Mic", "wine-input-device-list"))
    FAIL() << *failed;
  EXPECT_NE(read_text(session_.config_file()).find("\"last_device\": \"Monitor of Mic\""), std::string::npos)
      << read_text(session_.config_file());
}

TEST_F(WineEndToEnd, HoldingSpaceDictatesIntoTheClipboard) {
  start_ready_program();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
  EXPECT_EQ(session_.wait_for_clipboard("hello world", 20s).value_or("(empty)"), "hello world")
      << session_.stderr_text();
  EXPECT_TRUE(session_.wait_for_colour(talmoro::testing::kCopiedNote, 5s)) << "no \"Copied to clipboard\"";
  session_.screenshot("wine-after-push-to-talk");
}

} // namespace
