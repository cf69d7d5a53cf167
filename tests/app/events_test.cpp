// The router's events as the window applies them in update, and the window's own
// close and minimise handling.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "rec_states.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::app;
using download::DownloadStatus;
using events::UiEvent;
using talmoro::testing::AppHarness;
using talmoro::testing::AppOptions;
using whisper::TranscriptText;

using namespace talmoro::testing;

namespace {

// Options for an app whose model files are not on disk yet, so the download events and ModelReady
// have a state to change.
AppOptions files_missing() {
  AppOptions options;
  options.model_files_ready = false;
  return options;
}

// Options with the given AppConfig; the tests here fill only its first field, the input device the
// device list is searched for.
AppOptions configured(AppConfig config) {
  AppOptions options;
  options.config = std::move(config);
  return options;
}

// A successful Transcript event: `settled` is appended to the window's transcript and `pending`
// replaces the pending text.
UiEvent transcript(std::string settled, std::string pending) {
  return UiEvent::Transcript{TranscriptText{std::move(settled), std::move(pending)}};
}

// One frame per case with a fresh harness, so both counters start at zero; each case is the count
// of cancelled closes and hides that frame produces.
TEST(Window, CloseAndMinimiseHideTheWindowUntilExit) {
  struct Case {
    bool quitting;
    bool close_request;
    std::optional<bool> minimised;
    int cancelled;
    int hides;
  };
  // A close request while not quitting is cancelled and hides the window; while quitting it is let
  // through. A minimised window hides whether quitting or not. With both a close request and
  // minimised true, the frame hides twice, giving hides = 2.
  const std::vector<Case> cases = {
      {false, true, std::nullopt, 1, 1}, {true, true, std::nullopt, 0, 0},   {false, false, true, 0, 1},
      {false, false, false, 0, 0},       {false, false, std::nullopt, 0, 0}, {false, true, true, 1, 2},
      {true, false, true, 0, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    AppHarness h;
    h.app->quitting = c.quitting;
    h.window.close_request = c.close_request;
    h.window.minimised = c.minimised;
    h.frame();
    EXPECT_EQ(h.window.cancelled_closes, c.cancelled) << "case " << i;
    EXPECT_EQ(h.window.hides, c.hides) << "case " << i;
  }
}

// Exit sets quitting and closes the window once; from then on a close request is no longer
// cancelled.
TEST(TrayEvents, ExitClosesForGoodAndStartTranscribingStartsFromIdleOnly) {
  AppHarness h;
  h.send(UiEvent::Tray{tray::TrayCommand::Exit});
  h.frame();
  EXPECT_TRUE(h.app->quitting);
  EXPECT_EQ(h.window.closes, 1);
  h.window.close_request = true;
  h.frame();
  EXPECT_EQ(h.window.cancelled_closes, 0);

  struct Case {
    bool files_ready;
    RecState state;
    bool loading;
    bool starts;
  };
  // A tray start sends Start only from kIdle with the model files ready and no load in progress;
  // every other case leaves the state and sends nothing.
  const std::vector<Case> cases = {
      {true, kIdle, false, true}, {false, kIdle, false, false},        {true, kIdle, true, false},
      {true, kPtt, false, false}, {true, kStartingCont, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    AppHarness t;
    t.app->model_files_ready = c.files_ready;
    t.app->rec_state = c.state;
    t.app->model_loading = c.loading;
    t.app->transcribing = true; // a finishing transcription does not hold a new recording back
    t.send(UiEvent::Tray{tray::TrayCommand::StartTranscribing});
    t.frame();
    EXPECT_EQ(t.sent_audio(), c.starts ? std::vector<std::string>{"Start"} : std::vector<std::string>{})
        << "case " << i;
    // A tray start begins a continuous recording, so the state becomes kStartingCont until the
    // audio side reports Started.
    EXPECT_EQ(t.app->rec_state, c.starts ? kStartingCont : c.state) << "case " << i;
  }
}

// The error arrives before Started. The app drops its end of the recording's samples, which closes
// the Start's sender. It sends no Stop because capture has already failed, and it leaves the
// earlier transcription running.
TEST(AudioEvents, ErrorMakesTheWindowIdleAndDropsTheUnstartedRecording) {
  AppHarness h;
  h.app->transcribing = true;
  h.app->start_recording(kCont);
  // sent_audio also moves the Start's sample sender into `starts`, which the closed check below
  // reads.
  ASSERT_EQ(h.sent_audio(), std::vector<std::string>{"Start"});
  h.send(UiEvent::Audio{audio::AudioEvent::Error{"Input device not found: Mic"}});
  h.frame();
  EXPECT_EQ(h.app->rec_state, kIdle);
  EXPECT_EQ(h.app->status, "Audio error: Input device not found: Mic");
  EXPECT_TRUE(h.starts[0].is_closed());
  EXPECT_TRUE(h.sent_audio().empty());
  EXPECT_TRUE(h.app->transcribing);
}

// Dropped audio only sets the status line; the recording keeps its state and no command is sent.
TEST(AudioEvents, LostAudioIsShownInTheStatusLineAndTheRecordingGoesOn) {
  AppHarness h;
  h.app->rec_state = kCont;
  h.send(UiEvent::Audio{audio::AudioEvent::Dropped{}});
  h.frame();
  EXPECT_EQ(h.app->status, audio::kAudioDroppedText);
  EXPECT_EQ(h.app->rec_state, kCont);
  EXPECT_TRUE(h.sent_audio().empty());

  // The text stays for the rest of the recording: the passes that follow do not
  // take it away before anyone could read it.
  h.send(transcript("Hello", " world"));
  h.frame();
  EXPECT_EQ(h.app->status, audio::kAudioDroppedText);
}

// Started hands the recording to a transcription. With a loaded model the command at index 0 is
// sent; with only model paths, the one at index 1; with neither, nothing is sent and the samples
// are dropped.
TEST(AudioEvents, StartedStartsTheTranscriptionThatTheWindowCanRun) {
  const auto model = talmoro::testing::load_test_model("scripted");
  struct Case {
    bool with_model;
    bool with_paths;
    bool stopped_before;
    RecState state;
    int command; // index of the UiCommand sent; -1 for none
  };
  const std::vector<Case> cases = {
      {true, true, false, kStartingPtt, 0},
      {false, true, false, kStartingCont, 1},
      {false, false, false, kStartingCont, -1},
      {true, true, true, kIdle, -1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    AppHarness h;
    if (c.with_model) h.app->model = model;
    if (c.with_paths) h.app->model_paths = talmoro::testing::test_model_paths("scripted");
    h.app->start_recording(c.state == kStartingPtt ? RecState(kPtt) : RecState(kCont));
    if (c.stopped_before) h.app->stop_recording();
    // Started always arrives after start_recording here, and in the last case after stop_recording
    // too.
    h.send(UiEvent::Audio{audio::AudioEvent::Started{44100}});
    h.frame();

    auto command = h.ui_commands.try_recv();
    EXPECT_EQ(command ? static_cast<int>(command->value.index()) : -1, c.command);
    EXPECT_EQ(h.app->transcribing, c.command >= 0);
    // In no case does the window keep `audio_chunks` after Started.
    EXPECT_FALSE(h.app->audio_chunks);
    (void)h.sent_audio();
    // With no command sent, the receiving end of the samples is gone, so the sender that
    // sent_audio stored is closed.
    if (c.command < 0) {
      EXPECT_TRUE(h.starts.at(0).is_closed());
    }
    // Started turns a starting state into its running one (kStartingPtt into kPtt, else kCont); a
    // recording stopped before Started stays idle and keeps "Starting...".
    const RecState expected = c.stopped_before          ? kIdle
                              : c.state == kStartingPtt ? RecState(kPtt)
                                                        : RecState(kCont);
    EXPECT_EQ(h.app->rec_state, expected);
    EXPECT_EQ(h.app->status, c.stopped_before ? "Starting..." : "Recording...");
  }
}

// Both events go through in one frame and in order: Started gives the total and Progress gives the
// fraction. The later Error replaces only the status and keeps the total.
TEST(DownloadEvents, KeepTheLatestStatusTotalAndFraction) {
  AppHarness h(files_missing());
  h.send(UiEvent::Download{DownloadStatus::Started{1'620'000'000}});
  h.send(UiEvent::Download{DownloadStatus::Progress{32768}});
  h.frame();
  EXPECT_EQ(h.app->download_total_bytes, 1'620'000'000u);
  EXPECT_EQ(h.app->download_fraction, 32768);
  EXPECT_EQ(h.app->download_status, DownloadStatus(DownloadStatus::Progress{32768}));
  h.send(UiEvent::Download{DownloadStatus::Error{"downloader died"}});
  h.frame();
  EXPECT_EQ(h.app->download_status, DownloadStatus(DownloadStatus::Error{"downloader died"}));
  EXPECT_EQ(h.app->download_total_bytes, 1'620'000'000u);
}

// ModelReady marks the files ready and keeps their paths. Because the default config does not
// preload, the model is not loaded.
TEST(ModelEvents, ReadyLoadedUnloadedAndTheLoadError) {
  AppHarness h(files_missing());
  h.send(UiEvent::ModelReady{talmoro::testing::test_model_paths("scripted")});
  h.frame();
  EXPECT_TRUE(h.app->model_files_ready);
  EXPECT_EQ(h.app->model_paths, talmoro::testing::test_model_paths("scripted"));
  EXPECT_EQ(h.app->status, "Ready");
  EXPECT_FALSE(h.app->model_loading); // no preload: no load

  const auto model = talmoro::testing::load_test_model("scripted");
  // model_loading is set by hand so the test can check that each ModelLoaded result clears it.
  h.app->model_loading = true;
  h.send(UiEvent::ModelLoaded{model});
  h.frame();
  EXPECT_FALSE(h.app->model_loading);
  EXPECT_EQ(h.app->model, model);
  EXPECT_EQ(h.app->status, "Ready (model loaded)");

  ::testing::internal::CaptureStderr();
  // CaptureStderr above catches the line the app prints for a failed load. A failed load keeps the
  // model loaded before it.
  h.app->model_loading = true;
  h.send(UiEvent::ModelLoaded{std::unexpected(std::string("loader died"))});
  h.frame();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Model load error: loader died\n");
  EXPECT_FALSE(h.app->model_loading);
  EXPECT_EQ(h.app->status, "Load error: loader died");
  EXPECT_EQ(h.app->model, model);

  // ModelUnloaded drops the window's model.
  h.send(UiEvent::ModelUnloaded{});
  h.frame();
  EXPECT_FALSE(h.app->model);
}

// Each step sets rec_state, then applies one transcript event. Settled text is appended and
// pending text replaced. The status is "Ready" when idle, and "Recording..." in the running and
// starting states the steps use.
TEST(TranscriptEvents, SettledTextPendingTextAndStatus) {
  AppHarness h;
  struct Step {
    UiEvent event;
    RecState state;
    std::string transcript;
    std::string pending;
    std::string status;
  };
  std::vector<Step> steps;
  // The leading ideographic space, no-break space and plain space are trimmed while the transcript
  // is empty, giving "hello". The next step's " world" keeps its space, giving "hello world".
  steps.push_back({transcript("\u3000\u00A0 hello", " wor"), kCont, "hello", " wor", "Recording..."});
  steps.push_back({transcript(" world", ""), kCont, "hello world", "", "Recording..."});
  steps.push_back({transcript("", " and"), kIdle, "hello world", " and", "Ready"});
  steps.push_back({transcript(" more", ""), kStartingPtt, "hello world more", "", "Recording..."});
  for (auto& step : steps) {
    h.app->rec_state = step.state;
    h.send(std::move(step.event));
    h.frame();
    EXPECT_EQ(h.app->transcript, step.transcript);
    EXPECT_EQ(h.app->pending_text, step.pending);
    EXPECT_EQ(h.app->status, step.status);
  }

  ::testing::internal::CaptureStderr();
  // A failed pass prints the error, shows it in the status and leaves the settled transcript as it
  // was.
  h.send(UiEvent::Transcript{std::unexpected(whisper::EngineError::tensor("shape mismatch"))});
  h.frame();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Transcription error: Tensor/model error: shape mismatch\n");
  EXPECT_EQ(h.app->status, "Transcription error: Tensor/model error: shape mismatch");
  EXPECT_EQ(h.app->transcript, "hello world more");
}

// TranscriptionDone clears transcribing and the pending text. A non-empty transcript is copied
// once; an empty one is not, whether copied before or not. The status becomes "Ready" only when
// idle and otherwise stays "Recording...".
TEST(TranscriptEvents, TranscriptionDoneCopiesAFinishedTranscript) {
  struct Case {
    std::string transcript;
    RecState state;
    bool copied_before;
    bool copies;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"hello", kIdle, false, true, "Ready"},
      {"hello", kCont, false, true, "Recording..."},
      {"", kIdle, false, false, "Ready"},
      {"", kIdle, true, false, "Ready"},
      {"", kStartingCont, false, false, "Recording..."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    AppHarness h;
    h.app->transcript = c.transcript;
    h.app->pending_text = "pending";
    h.app->transcribing = true;
    h.app->copied_to_clipboard = c.copied_before;
    h.app->rec_state = c.state;
    h.app->status = "Recording...";
    h.send(UiEvent::TranscriptionDone{});
    h.frame();
    EXPECT_FALSE(h.app->transcribing);
    EXPECT_EQ(h.app->pending_text, "");
    EXPECT_EQ(h.window.clipboard,
              c.copies ? std::vector<std::string>{c.transcript} : std::vector<std::string>{})
        << "case " << i;
    EXPECT_EQ(h.app->copied_to_clipboard, c.copies || c.copied_before) << "case " << i;
    EXPECT_EQ(h.app->status, c.status) << "case " << i;
  }
}

TEST(DeviceList, AnsweredWithPrepareDeviceWhenNewOrFirst) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::size_t selected_before;
    std::vector<Names> lists;
    std::vector<std::string> commands;
    std::size_t selected;
  };
  // The first list is always answered and later ones only when changed: {"A","B (Default)"} sends
  // Prepare:A, the same list nothing, {"A"} Prepare:A again. A configured name matches an entry
  // with or without " (Default)"; when it is missing, the index kept from before picks the entry,
  // or no name when that index is past the list's end.
  const std::vector<Case> cases = {
      {"the first list is answered even when equal",
       std::nullopt,
       0,
       {{"(Refreshing...)"}, {"(Refreshing...)"}},
       {"Prepare:(Refreshing...)"},
       0},
      {"a changed list is answered, an equal later one is not",
       std::nullopt,
       0,
       {{"A", "B (Default)"}, {"A", "B (Default)"}, {"A"}},
       {"Prepare:A", "Prepare:A"},
       0},
      {"the configured device is found by its plain name",
       "B",
       0,
       {{"A (Default)", "B", "C"}},
       {"Prepare:B"},
       1},
      {"the configured default device is found with its suffix",
       "C",
       0,
       {{"A", "B", "C (Default)"}},
       {"Prepare:C (Default)"},
       2},
      {"a shrunken list without the device prepares the default device",
       "C",
       0,
       {{"A", "B", "C"}, {"A"}},
       {"Prepare:C", "Prepare:"},
       2},
      {"a configured device that is missing keeps the index", "Z", 1, {{"A", "B"}}, {"Prepare:B"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the device name is configured; the second and third fields are left empty and false.
    AppHarness h(configured(AppConfig{c.configured, std::nullopt, false}));
    h.app->selected_input_device = c.selected_before;
    for (const auto& list : c.lists) {
      h.send(UiEvent::Audio{audio::AudioEvent::Devices{list}});
      h.frame();
    }
    EXPECT_EQ(h.sent_audio(), c.commands);
    EXPECT_EQ(h.app->selected_input_device, c.selected);
    EXPECT_TRUE(h.app->devices_received);
  }
}

// After a first list {"A","B"} prepares B, a list arriving during a recording only replaces the
// list and the selection. The Prepare it calls for waits for the recording's end, because
// preparing would cut off the recording's audio.
TEST(DeviceList, DuringARecordingOnlyTheListChangesUntilTheRecordingEnds) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    RecState state;
    Names during;                  // the list that arrives during the recording
    std::optional<UiEvent> ending; // how it ends; none: the user stops it
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"a changed list is prepared after Stop",
       kCont,
       {"A", "B (Default)"},
       std::nullopt,
       {"Stop", "Prepare:B (Default)"}},
      {"also when the recording has not started yet",
       kStartingPtt,
       {"B", "A"},
       std::nullopt,
       {"Stop", "Prepare:B"}},
      {"an unchanged list prepares nothing", kPtt, {"A", "B"}, std::nullopt, {"Stop"}},
      {"after an audio error", kCont, {"B"}, UiEvent::Audio{audio::AudioEvent::Error{"gone"}}, {"Prepare:B"}},
      {"after the device was lost",
       kCont,
       {"B"},
       UiEvent::Audio{audio::AudioEvent::DeviceLost{}},
       {"Prepare:B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(configured(AppConfig{"B", std::nullopt, false}));
    h.send(UiEvent::Audio{audio::AudioEvent::Devices{{"A", "B"}}});
    h.frame();
    ASSERT_EQ(h.sent_audio(), std::vector<std::string>{"Prepare:B"});

    h.app->rec_state = c.state;
    h.send(UiEvent::Audio{audio::AudioEvent::Devices{c.during}});
    h.frame();
    EXPECT_EQ(h.app->input_devices, c.during);
    // The selection follows "B" by name, so {"B","A"} selects index 0 and "B (Default)" still
    // counts as B.
    EXPECT_EQ(h.app->input_devices.at(h.app->selected_input_device).substr(0, 1), "B");
    EXPECT_TRUE(h.sent_audio().empty()) << "preparing a device would end the recording's audio";
    EXPECT_EQ(h.app->rec_state, c.state);

    // The user's stop sends Stop before Prepare. After an audio error or a lost device, capture
    // has already ended, so only Prepare is sent.
    if (c.ending)
      h.send(*c.ending);
    else
      h.app->stop_recording();
    h.frame();
    EXPECT_EQ(h.sent_audio(), c.after);
    // A second frame sends nothing: the delayed Prepare goes out once.
    h.frame();
    EXPECT_TRUE(h.sent_audio().empty()) << "prepared once";
  }
}

// Only kPtt and kCont are ended by a lost device: they go idle with the reason shown. A starting
// or idle state keeps its state and status.
TEST(AudioEvents, DeviceLostEndsARunningRecordingAndItsReasonOutlastsTheTranscription) {
  const std::string reason = "Recording stopped: input device disconnected";
  for (const RecState& state : {kPtt, kCont, kStartingCont, kIdle}) {
    const bool recording = state == kPtt || state == kCont;
    SCOPED_TRACE(recording ? "recording" : "not recording");
    AppHarness h;
    h.app->rec_state = state;
    h.app->transcribing = true;
    h.app->transcript = "hello";
    h.app->status = "Recording...";
    h.send(UiEvent::Audio{audio::AudioEvent::DeviceLost{}});
    h.frame();
    EXPECT_EQ(h.app->rec_state, recording ? kIdle : state);
    EXPECT_EQ(h.app->status, recording ? reason : "Recording...");
    EXPECT_TRUE(h.sent_audio().empty()) << "the capture side has ended it already";
    if (!recording) continue;

    // The last pass of the transcription and its end leave the reason in place.
    h.send(transcript(" world", ""));
    h.send(UiEvent::TranscriptionDone{});
    h.frame();
    EXPECT_EQ(h.window.clipboard, std::vector<std::string>{"hello world"});
    EXPECT_EQ(h.app->status, reason);

    // The next recording shows its own state, and "Ready" after it.
    h.app->start_recording(kCont);
    h.app->stop_recording();
    h.send(UiEvent::TranscriptionDone{});
    h.frame();
    EXPECT_EQ(h.app->status, "Ready");
  }
}

} // namespace
