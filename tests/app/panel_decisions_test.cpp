// The panel's decisions as tables: labels, colours, enable rules, number formats.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation_app.h"
#include "app/panel_decisions.h"
#include "rec_states.h"

using namespace talmoro;
using namespace talmoro::app;
using download::DownloadStatus;

using namespace talmoro::testing;

namespace {

// Transcribing changes only the Idle and recording labels. Starting shows the same text and colour
// whatever the flag or mode, and both recording modes share one label while transcribing.
TEST(StateLabel, FollowsStateAndTranscription) {
  struct Case {
    RecState state;
    bool transcribing;
    ColouredText expected;
  };
  const std::vector<Case> cases = {
      {kIdle, false, {"Idle", {150, 150, 150}}},
      {kIdle, true, {"Transcribing...", {100, 150, 255}}},
      {kStartingPtt, false, {"Starting...", {255, 200, 100}}},
      {kStartingCont, true, {"Starting...", {255, 200, 100}}},
      {kPtt, false, {"Recording (Push-to-Talk)", {255, 150, 100}}},
      {kCont, false, {"Recording (Continuous)", {255, 100, 100}}},
      {kPtt, true, {"Recording... (transcribing)", {255, 100, 100}}},
      {kCont, true, {"Recording... (transcribing)", {255, 100, 100}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_label(c.state, c.transcribing), c.expected) << c.expected.text << " " << c.transcribing;
}

// Any non-Idle state gives Stop, whatever files_ready and loading are. In Idle, Record is enabled
// only when the files are ready and no load runs.
TEST(RecordButton, TextFillAndEnabledState) {
  struct Case {
    RecState state;
    bool files_ready;
    bool loading;
    RecordButton expected;
  };
  // Stop is always enabled; the last field is true only for the Stop button.
  const RecordButton stop{"\u23F9  Stop", {200, 50, 50}, true, true};
  auto record = [](bool enabled) { return RecordButton{"\u23FA  Record", {50, 140, 80}, enabled, false}; };
  const std::vector<Case> cases = {
      {kIdle, true, false, record(true)},   {kIdle, true, true, record(false)},
      {kIdle, false, false, record(false)}, {kStartingPtt, false, true, stop},
      {kStartingCont, true, false, stop},   {kPtt, true, true, stop},
      {kCont, false, false, stop},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(record_button(c.state, c.files_ready, c.loading), c.expected) << "case " << i;
  }
  EXPECT_EQ(record(true).text, "\xE2\x8F\xBA  Record"); // U+23FA and two spaces
  EXPECT_EQ(stop.text, "\xE2\x8F\xB9  Stop");           // U+23F9 and two spaces
}

// The combo is enabled only in Idle with both flags false; either flag, or any other state, locks
// it.
TEST(SettingsEnableRules, LockWhileRecordingTranscribingOrLoading) {
  EXPECT_TRUE(inference_combo_enabled(kIdle, false, false));
  EXPECT_FALSE(inference_combo_enabled(kIdle, true, false));
  EXPECT_FALSE(inference_combo_enabled(kIdle, false, true));
  EXPECT_FALSE(inference_combo_enabled(kStartingCont, false, false));
  EXPECT_FALSE(inference_combo_enabled(kPtt, false, false));

  // The check box stays usable while a load runs.
  EXPECT_TRUE(preload_checkbox_enabled(kIdle, false, true));
  EXPECT_FALSE(preload_checkbox_enabled(kIdle, false, false));
  EXPECT_FALSE(preload_checkbox_enabled(kIdle, true, true));
  EXPECT_FALSE(preload_checkbox_enabled(kCont, false, true));
}

// The GPU is found by its ordinal, not its list position. Memory is bytes over 2^30 with one
// decimal: 8589934592 gives 8.0 and 1610612736 gives 1.5. An ordinal with no match gives just "GPU
// n".
TEST(InferenceDeviceLabel, NamesGpusByOrdinalWithMemoryInGb) {
  const std::vector<whisper::GpuInfo> gpus = {{"RTX A", 1, 8'589'934'592ull, 8, 6},
                                              {"GTX B", 0, 1'610'612'736ull, 6, 1}};
  struct Case {
    InferenceDevice device;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {InferenceDevice::Cpu{}, "CPU"},
      {InferenceDevice::Gpu{1}, "GPU 1: RTX A (8.0 GB)"},
      {InferenceDevice::Gpu{0}, "GPU 0: GTX B (1.5 GB)"},
      {InferenceDevice::Gpu{7}, "GPU 7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inference_device_label(c.device, gpus), c.expected);
}

// The options keep the GPU list order and end with CPU; with no GPUs, only CPU remains.
TEST(InferenceDeviceOptions, GpusInListOrderThenCpuAndTheConfiguredChoice) {
  const std::vector<whisper::GpuInfo> gpus = {{"big", 1, 16ull << 30, 8, 6}, {"small", 0, 8ull << 30, 8, 6}};
  const auto options = inference_device_options(gpus);
  ASSERT_EQ(options, (std::vector<InferenceDevice>{InferenceDevice::Gpu{1}, InferenceDevice::Gpu{0},
                                                   InferenceDevice::Cpu{}}));
  EXPECT_EQ(inference_device_options({}), std::vector<InferenceDevice>{InferenceDevice::Cpu{}});

  struct Case {
    std::optional<InferenceDevice> configured;
    std::size_t expected;
  };
  // The result is the index of the configured choice in the options. It falls back to 0 when
  // nothing is configured or the configured GPU ordinal is absent.
  const std::vector<Case> cases = {{std::nullopt, 0},
                                   {InferenceDevice::Gpu{0}, 1},
                                   {InferenceDevice::Gpu{3}, 0},
                                   {InferenceDevice::Cpu{}, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(initial_inference_device(options, AppConfig{std::nullopt, c.configured, false}), c.expected);
  // With only the CPU available, a configured GPU falls back to index 0, which here is the CPU
  // itself.
  EXPECT_EQ(initial_inference_device(inference_device_options({}),
                                     AppConfig{std::nullopt, InferenceDevice::Gpu{0}, false}),
            0u);
}

// fraction is progress scaled to 0..65535, and MB are bytes over 10^6. For example, 32768 of 65535
// of 1,620,000,000 bytes is about 810.01 MB, shown as 810.0.
TEST(DownloadView, RowsForEachStatus) {
  using Label = DownloadView::Label;
  using Bar = DownloadView::Bar;
  struct Case {
    DownloadStatus status;
    std::uint64_t total;
    std::uint16_t fraction;
    DownloadView expected;
  };
  // Only the Text row's bar has its flag set. Finalizing and Error have no bar, and only Error has
  // a colour (red). A zero total still prints 0 MB, and full progress fills the bar.
  const std::vector<Case> cases = {
      {DownloadStatus::Text{"Initializing..."}, 0, 0, {{Label{"Initializing...", {}}}, Bar{0.0f, true}}},
      {DownloadStatus::Started{1'620'000'000},
       0,
       0,
       {{Label{"Downloading model (1620 MB)...", {}}, Label{"0.0 / 1620 MB", {}}}, Bar{0.0f, false}}},
      {DownloadStatus::Progress{32768},
       1'620'000'000,
       32768,
       {{Label{"Downloading model: 810.0 / 1620 MB", {}}}, Bar{32768.0f / 65535.0f, false}}},
      {DownloadStatus::Progress{65535},
       0,
       65535,
       {{Label{"Downloading model: 0.0 / 0 MB", {}}}, Bar{1.0f, false}}},
      {DownloadStatus::Started{0},
       0,
       0,
       {{Label{"Downloading model (0 MB)...", {}}, Label{"0.0 / 0 MB", {}}}, Bar{0.0f, false}}},
      {DownloadStatus::Finalizing{}, 5, 5, {{Label{"Finalizing...", {}}}, std::nullopt}},
      {DownloadStatus::Error{"HTTP error: 404"},
       0,
       0,
       {{Label{"Error: HTTP error: 404", Rgb{255, 0, 0}}}, std::nullopt}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(download_view(c.status, c.total, c.fraction), c.expected) << "case " << i;
  }
  // The Started row uses its own total and the progress seen so far.
  EXPECT_EQ(download_view(DownloadStatus::Started{1'620'000'000}, 0, 32768).labels[1].text,
            "810.0 / 1620 MB");
  // The bar uses the fraction itself, not a byte ratio: 32768/65535 is just above one half, 0.5 +
  // 0.5/65535.
  EXPECT_FLOAT_EQ(download_view(DownloadStatus::Progress{32768}, 1'620'000'000, 32768).bar->fraction,
                  0.5f + 0.5f / 65535.0f);
}

// Only a trailing " (Default)" with its leading space is removed, and only once. A bare
// "(Default)" has no space, so it stays, and so does a suffix in mid-name.
TEST(DefaultSuffix, RemovedOnceAndOnlyAtTheEnd) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Mic (Default)", "Mic"},
      {"Mic (Default) (Default)", "Mic (Default)"},
      {"Mic", "Mic"},
      {" (Default)", ""},
      {"(Default)", "(Default)"},
      {"Mic (Default) 2", "Mic (Default) 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_default_suffix(c.name), c.expected) << c.name;
}

// Leading characters with the White_Space property are dropped, including no-break, ideographic
// and em spaces, the paragraph separator and NEL. Trailing space is kept, and accented letters are
// left intact.
TEST(LeadingWhiteSpace, UnicodeWhiteSpaceIsRemoved) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" hello", "hello"},
      {"\t\n\r\v\f hello world ", "hello world "},
      {"\u00A0\u3000\u2003\u2029\u0085hi", "hi"},
      {"\u200Bhi", "\u200Bhi"}, // zero-width space is not White_Space
      {"\u00E9t\u00E9", "\u00E9t\u00E9"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_leading_white_space(c.text), c.expected);
}

} // namespace
