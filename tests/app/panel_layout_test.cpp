// The panel in the window's 500 x 400 points: long status and error lines wrap, a
// tall transcript scrolls inside the room the controls leave, and the download
// view's busy bar keeps frames coming.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace talmoro;
using namespace talmoro::app;
using namespace talmoro::testing;

namespace {

constexpr const char* kLongError =
    "Download error: HTTP error: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
    "Couldn't connect to server";

std::string lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += "line " + std::to_string(i) + (i < count ? "\n" : "");
  return text;
}

// Everything the panel drew lies inside its window, right and bottom edges included.
void expect_everything_inside_the_window(const std::string& what) {
  ImGuiWindow* panel = ImGui::FindWindowByName(kPanelWindow);
  ASSERT_NE(panel, nullptr);
  const ImRect room = panel->ContentRegionRect;
  EXPECT_LE(panel->DC.CursorMaxPos.x, room.Max.x + 0.5f) << what;
  EXPECT_LE(panel->DC.CursorMaxPos.y, room.Max.y + 0.5f) << what;
  EXPECT_EQ(panel->ScrollMax.y, 0.0f) << what;
}

TEST(PanelLayout, LongLinesWrapAndATallTranscriptLeavesEveryControlInTheWindow) {
  struct Case {
    std::string what;
    bool files_ready;
    std::string status;
    std::string transcript;
    bool transcribing;
    bool copied;
  };
  const std::string long_status = std::string("Load error: ") + kLongError;
  const std::string long_sentence(2000, 'a');
  const std::vector<Case> cases = {
      {"a long status line", true, long_status, "", false, false},
      {"a long download error", false, "", "", false, false},
      {"a tall transcript in the editor", true, "Ready", lines(40), false, true},
      {"a tall live transcript", true, "Recording...", lines(40), true, false},
      {"a long live line", true, "Recording...", long_sentence, true, false},
      {"all at once", true, long_status, lines(40), false, true},
  };
  for (const auto& c : cases) {
    AppOptions options;
    options.model_files_ready = c.files_ready;
    AppHarness h(options);
    ImGui::GetIO().DisplaySize = ImVec2(500.0f, 400.0f);
    h.app->download_status = download::DownloadStatus::Error{kLongError};
    h.app->status = c.status;
    h.app->transcript = c.transcript;
    h.app->transcribing = c.transcribing;
    h.app->copied_to_clipboard = c.copied;
    // The panel measures the controls below the transcript in one frame and leaves
    // them their room from the next one.
    for (int i = 0; i < 3; ++i)
      h.frame();
    expect_everything_inside_the_window(c.what);
  }
}

TEST(PanelLayout, OnlyTheBusyBarAsksForFramesWithoutInput) {
  using S = download::DownloadStatus;
  struct Case {
    bool files_ready;
    S status;
    int requests;
  };
  const std::vector<Case> cases = {
      {false, S::Text{"Initializing..."}, 1},
      {false, S::Started{1000}, 0},
      {false, S::Progress{100}, 0},
      {false, S::Finalizing{}, 0},
      {false, S::Error{"x"}, 0},
      {true, S::Text{"x"}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AppOptions options;
    options.model_files_ready = cases[i].files_ready;
    AppHarness h(options);
    h.app->download_status = cases[i].status;
    h.frame();
    EXPECT_EQ(h.window.animation_requests, cases[i].requests) << "case " << i;
  }
}

} // namespace
