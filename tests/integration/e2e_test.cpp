// The whole program as a user meets it: its window and tray icon on a private X
// display, speech into a private sound server's microphone, the Space key, the
// tray icon and the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_session.h"

using namespace std::chrono_literals;
using talmoro::testing::Box;
using talmoro::testing::E2eSession;
using talmoro::testing::kCopiedNote;
using talmoro::testing::kErrorLine;
using talmoro::testing::kRecordFill;
using talmoro::testing::kRecordingLabel;
using talmoro::testing::kStopFill;
using talmoro::testing::read_text;

// The toolkit's own colours in its dark style: a progress bar's fill and the frame
// of a combo box.
constexpr talmoro::testing::Rgb kProgressFill{230, 179, 0};
// A button of the toolkit's own style ("Clear"), and the transcript's placeholder.
constexpr talmoro::testing::Rgb kButtonFill{35, 69, 109};
constexpr talmoro::testing::Rgb kPlaceholder{120, 120, 120};

namespace {

// The source that the one recording stream reads, from pactl's short lists.
std::string recording_source(const std::string& sources, const std::string& outputs) {
  std::istringstream output_lines(outputs);
  std::string line;
  std::string source_index;
  while (std::getline(output_lines, line)) {
    std::istringstream fields(line);
    std::string index;
    fields >> index >> source_index;
  }
  std::istringstream source_lines(sources);
  while (std::getline(source_lines, line)) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (!source_index.empty() && index == source_index) return name;
  }
  return "(none)";
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = E2eSession::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  }

  // Starts everything with the test model cached, and waits for the dictation view.
  // `model` names another scripted test model, whose weights then take the place of
  // the cached ones (the models share their configuration and tokenizer).
  void start_ready_program(const std::vector<talmoro::audio::testing::NullSink>& extra_sinks = {},
                           const std::string& model = "scripted") {
    ASSERT_FALSE(session_.start(extra_sinks)) << "the test environment did not start";
    session_.place_cached_model();
    const auto test_models = std::filesystem::path(TALMORO_BUILD_DIR) / "test-models";
    std::filesystem::copy_file(test_models / model / "model.safetensors",
                               session_.hf_home() / "hub" / "downloads" / "model.safetensors",
                               std::filesystem::copy_options::overwrite_existing);
    session_.launch();
    ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
    ASSERT_TRUE(session_.wait_for_colour(kRecordFill, 10s)) << "no enabled Record button\n"
                                                            << session_.stderr_text();
    // The capture thread's first device list and the model paths arrive a moment
    // after the first frame.
    std::this_thread::sleep_for(1s);
    session_.focus_window();
  }

  void expect_dictated() {
    EXPECT_EQ(session_.wait_for_clipboard("hello world", 20s).value_or("(empty)"), "hello world")
        << session_.stderr_text();
    EXPECT_TRUE(session_.wait_for_colour(kCopiedNote, 5s)) << "no \"Copied to clipboard\"";
  }

  E2eSession session_;
};

TEST_F(EndToEnd, TheWindowAndTheTrayIconAppear) {
  start_ready_program();
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(session_.x(), session_.window(), &attributes));
  EXPECT_EQ(attributes.width, 500);
  EXPECT_EQ(attributes.height, 400);
  EXPECT_TRUE(session_.wait_for_tray_icon(10s)) << "the tray icon did not dock";
  EXPECT_FALSE(session_.shows_colour(kStopFill));
  session_.screenshot("dictation-view");
  EXPECT_TRUE(session_.running());
}

TEST_F(EndToEnd, HoldingSpaceDictatesIntoTheClipboard) {
  start_ready_program();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
  expect_dictated();
  session_.screenshot("after-push-to-talk");
}

TEST_F(EndToEnd, ADoubleTapRecordsUntilTheNextTap) {
  start_ready_program();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.1", "keyup", "space", "sleep", "0.1",
                                "keydown", "space", "sleep", "0.1", "keyup", "space"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.wait_for_colour(kRecordingLabel, 5s)) << "no continuous recording";
  EXPECT_TRUE(session_.shows_colour(kStopFill));
  session_.screenshot("continuous-recording");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(session_.shows_colour(kRecordingLabel)) << "the recording ended by itself";
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.1", "keyup", "space"}));
  expect_dictated();
  EXPECT_TRUE(session_.wait_for_colour(kRecordFill, 5s));
}

TEST_F(EndToEnd, ATrayDoubleClickRecordsUntilStopIsClicked) {
  start_ready_program();
  ASSERT_TRUE(session_.wait_for_tray_icon(10s));
  session_.click_tray(2);
  auto speech = session_.play_speech();
  auto stop = session_.wait_for_colour(kStopFill, 5s);
  ASSERT_TRUE(stop) << "no recording";
  std::this_thread::sleep_for(1500ms);
  session_.click_in_window(stop->box.centre_x(), stop->box.centre_y());
  expect_dictated();
  EXPECT_TRUE(session_.wait_for_colour(kRecordFill, 5s));
}

TEST_F(EndToEnd, ClosingHidesTheWindowAndExitEndsTheProgram) {
  start_ready_program();
  ASSERT_TRUE(session_.wait_for_tray_icon(10s));
  session_.send_close_request();
  EXPECT_TRUE(talmoro::testing::wait_until([&] { return !session_.window_mapped(); }, 3s))
      << "the window stayed on the screen";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(session_.running()) << session_.stderr_text();

  session_.click_tray(1);
  EXPECT_TRUE(talmoro::testing::wait_until([&] { return session_.window_mapped(); }, 3s))
      << "a tray click did not bring the window back";

  ASSERT_TRUE(session_.choose_tray_exit());
  EXPECT_EQ(session_.wait_exit(5s), 0) << session_.stderr_text();
}

TEST_F(EndToEnd, MinimisingHidesTheWindow) {
  start_ready_program();
  session_.mark_minimised();
  EXPECT_TRUE(talmoro::testing::wait_until([&] { return !session_.window_mapped(); }, 3s))
      << "the minimised window stayed on the screen";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(session_.running()) << session_.stderr_text();
}

TEST_F(EndToEnd, ExitEndsTheProgramWhileATranscriptionRuns) {
  start_ready_program();
  ASSERT_TRUE(session_.wait_for_tray_icon(10s));
  session_.click_tray(2);
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.wait_for_colour(kRecordingLabel, 5s)) << "no recording";
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_.choose_tray_exit());
  EXPECT_EQ(session_.wait_exit(5s), 0) << session_.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(EndToEnd, FirstRunDownloadsTheModelThenDictates) {
  ASSERT_FALSE(session_.start()) << "the test environment did not start";
  ASSERT_FALSE(session_.start_hub("slow"));
  session_.launch();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  EXPECT_TRUE(session_.wait_for_colour(kProgressFill, 10s)) << "no download progress";
  session_.screenshot("download-view");
  EXPECT_FALSE(session_.shows_colour(kRecordFill));
  ASSERT_TRUE(session_.wait_for_colour(kRecordFill, 30s)) << "the dictation view did not come\n"
                                                          << session_.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(session_.hf_home() / "hub" / "downloads" / "model.safetensors"));
  std::this_thread::sleep_for(1s);
  session_.focus_window();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
  expect_dictated();
}

TEST_F(EndToEnd, AMissingModelOnTheHubShowsTheError) {
  ASSERT_FALSE(session_.start()) << "the test environment did not start";
  ASSERT_FALSE(session_.start_hub("404"));
  session_.launch();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  EXPECT_TRUE(session_.wait_for_colour(kErrorLine, 15s)) << "no error line";
  session_.screenshot("download-error");
  EXPECT_FALSE(session_.shows_colour(kRecordFill));
  EXPECT_TRUE(session_.running());
}

TEST_F(EndToEnd, TheChosenInputDeviceIsRemembered) {
  ASSERT_FALSE(session_.start({{"mic2", 44100, 1, "s16le", "Mic2"}})) << "the test environment did not start";
  session_.place_cached_model();
  session_.launch();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_for_colour(kRecordFill, 10s));
  std::this_thread::sleep_for(1s);
  if (auto failed = session_.choose_next_input_device("Monitor of Mic2", "input-device-list"))
    FAIL() << *failed;
  EXPECT_NE(read_text(session_.config_file()).find("\"last_device\": \"Monitor of Mic2\""), std::string::npos)
      << read_text(session_.config_file());

  // The next start records from that device.
  session_.kill();
  session_.launch();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_for_colour(kRecordFill, 10s));
  std::this_thread::sleep_for(1s);
  session_.focus_window();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.8"}));
  const std::string sources = session_.pulse().pactl({"list", "short", "sources"});
  const std::string outputs = session_.pulse().pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(session_.xdotool({"keyup", "space"}));
  EXPECT_EQ(recording_source(sources, outputs), "mic2.monitor") << sources << outputs;
}

// Stop, and start again at once, while the first dictation is still being
// transcribed: each dictation reaches the clipboard, the first while the second
// still records. The second recording starts with a double tap of Space, which
// needs no aim: the Record button moves when the first transcription ends, and
// that may be before or after a second click would land.
TEST_F(EndToEnd, RecordRightAfterStopPutsBothDictationsOnTheClipboardInOrder) {
  start_ready_program();
  const auto record = session_.wait_for_colour(kRecordFill, 5s);
  ASSERT_TRUE(record);
  const auto [x, y] = session_.on_screen(record->box.centre_x(), record->box.centre_y());
  ASSERT_TRUE(session_.set_clipboard("(before)"));
  session_.click_in_window(record->box.centre_x(), record->box.centre_y());
  {
    auto speech = session_.play_speech();
    ASSERT_TRUE(session_.wait_for_colour(kStopFill, 5s)) << "no recording";
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(session_.xdotool(
      {"mousemove", std::to_string(x), std::to_string(y), "click", "1",     "sleep", "0.08",
       "keydown",   "space",           "sleep",           "0.05",  "keyup", "space", "sleep",
       "0.05",      "keydown",         "space",           "sleep", "0.05",  "keyup", "space"}));
  auto speech = session_.play_speech();
  EXPECT_EQ(session_.wait_for_clipboard("hello world", 20s).value_or("(empty)"), "hello world")
      << session_.stderr_text();
  EXPECT_TRUE(session_.shows_colour(kRecordingLabel)) << "the second recording did not run";
  session_.screenshot("record-right-after-stop");

  // The second dictation's text is its own, and comes once the recording stops.
  ASSERT_TRUE(session_.set_clipboard("(taken)"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.05", "keyup", "space"}));
  expect_dictated();
}

// A click whose release comes a few milliseconds after its press, as a quick hand
// makes it: what it changes must be drawn without any further input. Where the
// release falls among the frames that the press started depends on the machine's
// frame time, so the clicks try a range of gaps.
TEST_F(EndToEnd, QuickClicksAndAQuickClearAreDrawnWithoutFurtherInput) {
  using talmoro::testing::colour_bands;
  using talmoro::testing::kChosenEntry;
  using talmoro::testing::kFrameFill;
  start_ready_program();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
  expect_dictated();
  // The transcript editor's frame above the two combo boxes.
  const auto frames = colour_bands(session_.pixels(), kFrameFill, 100);
  ASSERT_EQ(frames.size(), 3u);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(session_.x(), session_.window(), &attributes));
  const auto quick_click = [&](int x, int y, int gap_ms) {
    const auto [sx, sy] = session_.on_screen(x, y);
    session_.xdotool({"mousemove", std::to_string(sx), std::to_string(sy), "sleep", "0.15", "mousedown", "1",
                      "sleep", std::to_string(gap_ms / 1000.0), "mouseup", "1", "sleep", "0.4"});
  };
  const auto list_open = [&] { return !colour_bands(session_.pixels(), kChosenEntry, 100).empty(); };
  for (int gap_ms : {2, 4, 6, 8, 10, 12, 16}) {
    quick_click(frames.back().left + 40, frames.back().centre_y(), gap_ms);
    EXPECT_TRUE(list_open()) << "the input-device list did not show after a click of " << gap_ms << " ms";
    quick_click(attributes.width - 6, attributes.height - 6, gap_ms);
    EXPECT_FALSE(list_open()) << "the input-device list stayed after a click of " << gap_ms << " ms";
  }

  const auto clear = colour_bands(session_.pixels(), kButtonFill, 30);
  ASSERT_FALSE(clear.empty()) << "no Clear button";
  quick_click(clear.front().centre_x(), clear.front().centre_y(), 7);
  session_.screenshot("after-clear");
  const auto pixels = session_.pixels();
  EXPECT_EQ(colour_bands(pixels, kFrameFill, 100).size(), 2u) << "the transcript editor is still shown";
  EXPECT_GE(talmoro::testing::find_colour(pixels, kPlaceholder).count, 20) << "no placeholder";
}

// A hub that takes the connection and never answers: the busy bar moves while the
// program waits, and the download ends in the error line within the connection
// time-out (30 s, TLS included).
TEST_F(EndToEnd, AHubThatNeverAnswersEndsInTheErrorLineWhileTheBusyBarMoves) {
  ASSERT_FALSE(session_.start()) << "the test environment did not start";
  ASSERT_FALSE(session_.start_silent_hub(true));
  session_.launch();
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_for_colour(kProgressFill, 10s, 5)) << "no busy bar";
  std::set<int> places;
  for (int i = 0; i < 8; ++i) {
    const auto bar = talmoro::testing::find_colour(session_.pixels(), kProgressFill);
    if (bar.count > 0) places.insert(bar.box.left + bar.box.right);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GE(places.size(), 3u) << "the busy bar stands still";
  session_.screenshot("download-waiting");
  EXPECT_TRUE(session_.wait_for_colour(kErrorLine, 45s)) << "no error line";
  std::fprintf(stderr, "error line after %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count());
  EXPECT_TRUE(session_.running());
}

// A long error shows whole, wrapped within the window.
TEST_F(EndToEnd, AnUnreachableHubShowsItsWholeErrorWithinTheWindow) {
  ASSERT_FALSE(session_.start()) << "the test environment did not start";
  ASSERT_FALSE(session_.start_silent_hub(false));
  session_.launch();
  ASSERT_TRUE(session_.wait_for_window(15s)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_for_colour(kErrorLine, 15s)) << "no error line";
  std::this_thread::sleep_for(300ms);
  const auto line = talmoro::testing::find_colour(session_.pixels(), kErrorLine);
  session_.screenshot("download-error-wrapped");
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(session_.x(), session_.window(), &attributes));
  EXPECT_LT(line.box.right, attributes.width - 6) << "the error line runs to the window's edge";
  EXPECT_GT(line.box.bottom - line.box.top, 15) << "the error line did not wrap onto a second line";
}

// The source that the program records from right now.
std::string source_recorded(E2eSession& session) {
  const std::string sources = session.pulse().pactl({"list", "short", "sources"});
  const std::string outputs = session.pulse().pactl({"list", "short", "source-outputs"});
  return recording_source(sources, outputs);
}

TEST_F(EndToEnd, ADeviceThatComesAndGoesDuringARecordingLeavesItRecording) {
  start_ready_program();
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.1", "keyup", "space", "sleep", "0.1",
                                "keydown", "space", "sleep", "0.1", "keyup", "space"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.wait_for_colour(kRecordingLabel, 5s)) << "no continuous recording";
  EXPECT_EQ(source_recorded(session_), "mic.monitor");

  // The device list is taken again after 3 s without a command.
  session_.pulse().add_sink({"usb", 44100, 1, "s16le", "Usb"});
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(source_recorded(session_), "mic.monitor") << "a new device ended the recording's capture";
  session_.pulse().remove_sink("usb");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(source_recorded(session_), "mic.monitor") << "a device that went ended the recording's capture";
  EXPECT_TRUE(session_.shows_colour(kRecordingLabel));

  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.1", "keyup", "space"}));
  expect_dictated();
}

TEST_F(EndToEnd, UnpluggingTheRecordingsDeviceEndsItAndCopiesItsText) {
  // A second device stays: the audio layer cannot take a server without any.
  ASSERT_NO_FATAL_FAILURE(start_ready_program({{"mic2", 44100, 1, "s16le", "Mic2"}}));
  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.1", "keyup", "space", "sleep", "0.1",
                                "keydown", "space", "sleep", "0.1", "keyup", "space"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.wait_for_colour(kRecordingLabel, 5s)) << "no continuous recording";
  std::this_thread::sleep_for(1500ms);

  session_.pulse().remove_sink("mic");
  // Noticed at the next device list, at most 3 s on: the recording ends by itself.
  EXPECT_TRUE(session_.wait_for_colour(kRecordFill, 6s)) << "the recording went on without its device";
  expect_dictated();
  session_.screenshot("recording-device-unplugged");
}

TEST_F(EndToEnd, TheSoundServerIsFoundAgainAfterARestart) {
  start_ready_program();
  session_.pulse().kill_server();
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(session_.pulse().restart(), std::nullopt);
  EXPECT_TRUE(talmoro::testing::wait_until(
      [&] {
        return session_.pulse().pactl({"list", "clients"}).find("application.name = \"Talmoro\"") !=
               std::string::npos;
      },
      10s))
      << "the program did not connect again\n"
      << session_.stderr_text();

  ASSERT_TRUE(session_.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session_.play_speech();
  ASSERT_TRUE(session_.xdotool({"sleep", "1.1", "keyup", "space"}));
  expect_dictated();
}

// The transcript editor on the screen: the top-most box of the frame colour, down
// as far as its left edge keeps that colour.
Box editor_box(const talmoro::testing::Pixels& pixels) {
  const auto bands = talmoro::testing::colour_bands(pixels, talmoro::testing::kFrameFill, 150);
  if (bands.empty()) return {};
  Box box = bands.front();
  auto fill = [&](int x, int y) {
    const std::uint8_t* p = &pixels.rgb[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
    return p[0] == talmoro::testing::kFrameFill.r && p[1] == talmoro::testing::kFrameFill.g &&
           p[2] == talmoro::testing::kFrameFill.b;
  };
  while (box.bottom + 1 < pixels.height && fill(box.left + 1, box.bottom + 1))
    ++box.bottom;
  return box;
}

// A pixel of the editor's (white) text.
bool ink(const talmoro::testing::Pixels& pixels, int x, int y) {
  const std::uint8_t* p = &pixels.rgb[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
  return std::min({p[0], p[1], p[2]}) >= 160;
}

// The lines of text in `box`: runs of rows that hold text, top to bottom, each
// with the columns its text spans.
std::vector<Box> text_lines(const talmoro::testing::Pixels& pixels, const Box& box) {
  return talmoro::testing::row_bands(box, 1, [&](int x, int y) { return ink(pixels, x, y); });
}

// Waits until the dictation has reached the clipboard and the editor shows text.
std::vector<Box> dictate_and_read_editor(E2eSession& session, const std::string& expected, Box& editor) {
  EXPECT_TRUE(session.xdotool({"keydown", "space", "sleep", "0.4"}));
  auto speech = session.play_speech();
  EXPECT_TRUE(session.xdotool({"sleep", "1.1", "keyup", "space"}));
  EXPECT_EQ(session.wait_for_clipboard(expected, 20s).value_or("(empty)"), expected) << session.stderr_text();
  std::vector<Box> lines;
  talmoro::testing::wait_until(
      [&] {
        const auto pixels = session.pixels();
        editor = editor_box(pixels);
        if (editor.empty()) return false;
        lines = text_lines(pixels, editor);
        return !lines.empty();
      },
      5s);
  return lines;
}

TEST_F(EndToEnd, ALongDictationWrapsWithinTheTranscriptEditor) {
  start_ready_program({}, "scripted-long");
  const std::string sentence =
      "The quick brown fox jumps over a lazy dog and this is one test of speech to text in "
      "the whisper model, thank you";
  Box editor;
  const auto lines = dictate_and_read_editor(session_, sentence, editor);
  session_.screenshot("long-dictation");
  ASSERT_FALSE(editor.empty()) << "no transcript editor";
  EXPECT_GE(lines.size(), 2u) << "the transcript is not wrapped";
  for (const Box& line : lines)
    EXPECT_LT(line.right, editor.right - 2) << "text runs to the editor's right edge at row " << line.top;
}

TEST_F(EndToEnd, TextInOtherScriptsIsDrawnAsGlyphs) {
  start_ready_program({}, "scripted-scripts");
  Box editor;
  const auto lines = dictate_and_read_editor(session_, "中한ひשعखệ語", editor);
  session_.screenshot("other-scripts");
  ASSERT_EQ(lines.size(), 1u);
  // The characters as the columns of text between empty columns, each told by its
  // size and amount of ink. Replacement marks would all look alike.
  const auto pixels = session_.pixels();
  struct Shape {
    int width = 0, height = 0, ink = 0;
  };
  std::vector<Shape> shapes;
  bool open = false;
  for (int x = lines[0].left; x <= lines[0].right; ++x) {
    int top = lines[0].bottom + 1, bottom = lines[0].top - 1, count = 0;
    for (int y = lines[0].top; y <= lines[0].bottom; ++y)
      if (ink(pixels, x, y)) top = std::min(top, y), bottom = std::max(bottom, y), ++count;
    if (count == 0) {
      open = false;
      continue;
    }
    if (!open) shapes.push_back({});
    open = true;
    shapes.back().width += 1;
    shapes.back().height = std::max(shapes.back().height, bottom - top + 1);
    shapes.back().ink += count;
  }
  std::vector<Shape> distinct;
  for (const Shape& s : shapes) {
    const bool seen = std::ranges::any_of(distinct, [&](const Shape& d) {
      return std::abs(d.width - s.width) <= 1 && std::abs(d.height - s.height) <= 1 &&
             std::abs(d.ink - s.ink) <= std::max(d.ink, s.ink) / 6;
    });
    if (!seen) distinct.push_back(s);
  }
  EXPECT_GE(distinct.size(), 5u) << shapes.size() << " shapes in the line, " << distinct.size() << " unlike";
}

TEST(EndToEndNoDisplay, ReportsTheErrorAndEndsWithStatusOne) {
  E2eSession session;
  session.unset_env("DISPLAY");
  session.unset_env("WAYLAND_DISPLAY");
  session.set_env("APPDATA", session.app_data().string());
  session.launch();
  EXPECT_EQ(session.wait_exit(10s), 1);
  const std::string text = session.stderr_text();
  EXPECT_TRUE(text.starts_with("Error: ")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
}

} // namespace
