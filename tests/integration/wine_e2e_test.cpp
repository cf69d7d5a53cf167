// The Windows program as a user meets it, run under Wine: talmoro.exe's window and
// its tray icon (docked through Wine's XEmbed tray support) on a private X display,
// speech into a private sound server's microphone through Wine's PulseAudio driver,
// the Space key and the clipboard, and the first run's download from a loopback
// HTTPS hub over the Windows TLS stack. The settings and the model cache are the
// ones Windows gives the user: %APPDATA% and the profile folder of the run's Wine
// prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

  // Holds Space while the speech plays: the transcript reaches the clipboard.
  void dictate_holding_space() {
    ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
    auto speech = session_.play_speech();
    ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
    EXPECT_EQ(session_.wait_for_clipboard("hello world", 20s).value_or("(empty)"), "hello world")
        << session_.stderr_text();
  }

  // Starts everything with no model cached and the loopback hub serving
  // `scenario`, its test CA given as a Windows path through SSL_CERT_FILE, as a
  // Windows user would set it.
  void start_with_hub(const std::string& scenario) {
    ASSERT_FALSE(session_.start()) << "the test environment did not start";
    ASSERT_FALSE(session_.start_hub(scenario)) << "the hub did not start";
    std::string ca = "Z:" + hub_folder().string() + "/ca.pem";
    std::replace(ca.begin(), ca.end(), '/', '\\');
    session_.set_env("SSL_CERT_FILE", ca);
    // By its name: libcurl over Schannel, given a CA file, matches the certificate's
    // host names only, not its IP address.
    std::string endpoint = std::getenv("HF_ENDPOINT");
    endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
    session_.set_env("HF_ENDPOINT", endpoint);
    session_.launch();
    ASSERT_TRUE(session_.wait_for_window(30s)) << session_.stderr_text();
  }

  // The hub's folder: its certificates and its log of the answers it sent.
  std::filesystem::path hub_folder() const { return session_.folder() / "hub"; }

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
  dictate_holding_space();
  EXPECT_TRUE(session_.wait_for_colour(talmoro::testing::kCopiedNote, 5s)) << "no \"Copied to clipboard\"";
  session_.screenshot("wine-after-push-to-talk");
}

TEST_F(WineEndToEnd, AFirstRunDownloadsTheModelThenDictates) {
  start_with_hub("slow");
  // A bar filled at least a few per cent: the weights are coming.
  EXPECT_TRUE(session_.wait_for_colour(kProgressFill, 20s, 400)) << "no download progress\n"
                                                                 << session_.stderr_text();
  session_.screenshot("wine-download-view");
  ASSERT_TRUE(session_.wait_for_colour(talmoro::testing::kRecordFill, 30s))
      << "the dictation view did not come\n"
      << session_.stderr_text();
  // Where Windows keeps the hub's cache: the profile folder.
  const std::filesystem::path hub = session_.hf_home() / "hub";
  EXPECT_TRUE(std::filesystem::is_regular_file(hub / "downloads" / "model.safetensors"));
  const std::filesystem::path repo = hub / "models--openai--whisper-large-v3-turbo";
  const std::filesystem::path snapshot = repo / "snapshots" / read_text(repo / "refs" / "main");
  EXPECT_TRUE(std::filesystem::exists(snapshot / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(snapshot / "tokenizer.json"));

  std::this_thread::sleep_for(1s);
  session_.focus_window();
  dictate_holding_space();
}

TEST_F(WineEndToEnd, AHubThatLacksTheModelShowsTheError) {
  start_with_hub("404");
  EXPECT_TRUE(session_.wait_for_colour(talmoro::testing::kErrorLine, 20s)) << "no error line\n"
                                                                           << session_.stderr_text();
  session_.screenshot("wine-download-error");
  // The error is the hub's answer, over a TLS connection that the CA file vouched for.
  EXPECT_NE(read_text(hub_folder() / "requests.log")
                .find("404 /404/openai/whisper-large-v3-turbo/resolve/main/model.safetensors"),
            std::string::npos)
      << read_text(hub_folder() / "requests.log");
  EXPECT_FALSE(session_.shows_colour(talmoro::testing::kRecordFill));
  EXPECT_TRUE(session_.running());
}

} // namespace
