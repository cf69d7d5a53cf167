// Whole recordings without a window: the application wired to the real event router
// as start-up wires it, the test playing the capture thread, and the scripted test
// model transcribing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "events/router.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::app;
using namespace talmoro::testing;

namespace {

class WholeRecording : public ::testing::Test {
protected:
  void start(bool preload) {
    auto [audio_tx, audio_rx] = runtime::unbounded<audio::AudioEvent>();
    auto [tray_tx, tray_rx] = runtime::unbounded<tray::TrayCommand>();
    auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
    auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
    auto [load_tx, load_rx] = runtime::oneshot<events::ModelLoadResult>();
    auto [events_tx, events_rx] = runtime::unbounded<events::UiEvent>();
    auto [commands_tx, commands_rx] = runtime::unbounded<events::UiCommand>();
    auto [capture_tx, capture_rx] = runtime::unbounded<audio::AudioCommand>();
    audio_events = std::move(audio_tx);
    tray_commands = std::move(tray_tx);
    capture_commands = std::move(capture_rx);
    // The model files are at hand: their paths go out at once, and no download
    // task holds the status sender.
    (void)result_tx.send(download::DownloadResult(test_model_paths("scripted")));
    status_tx.reset();

    DictationApp::Parts parts;
    parts.runtime = std::make_unique<runtime::Runtime>();
    parts.audio.emplace(std::move(capture_tx));
    parts.ui_events = std::move(events_rx);
    parts.ui_commands = std::move(commands_tx);
    parts.config.preload = preload;
    parts.initial_load_sender = std::move(load_tx);
    parts.model_files_ready = true;
    auto& rt = *parts.runtime;
    (void)rt.spawn([audio_rx = std::move(audio_rx), tray_rx = std::move(tray_rx),
                    status_rx = std::move(status_rx), result_rx = std::move(result_rx),
                    load_rx = std::move(load_rx), commands_rx = std::move(commands_rx),
                    events_tx = std::move(events_tx)]() mutable {
      events::run_event_router(std::move(audio_rx), std::move(tray_rx), std::move(status_rx),
                               std::move(result_rx), std::move(load_rx), std::move(commands_rx),
                               std::move(events_tx), events::GuiContext());
    });
    app = std::make_unique<DictationApp>(std::move(parts));
  }

  // One frame, with the capture thread's side of any command sent so far.
  void frame() {
    while (auto command = capture_commands.try_recv()) {
      if (auto* start = std::get_if<audio::AudioCommand::Start>(&command->value)) {
        samples = std::move(start->sample_sender);
        (void)audio_events.send(audio::AudioEvent::Started{16000});
      } else if (std::holds_alternative<audio::AudioCommand::Stop>(command->value)) {
        samples.reset(); // the recording's last chunk is out: its stream ends
        (void)audio_events.send(audio::AudioEvent::Stopped{});
      }
    }
    ImGui::NewFrame();
    app->update(window);
    ImGui::Render();
  }

  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20'000 && !done(); ++i) {
      frame();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  // A continuous recording as the tray starts it, with a second of samples.
  void start_and_speak() {
    (void)tray_commands.send(tray::TrayCommand::StartTranscribing);
    ASSERT_TRUE(frames_until([&] { return app->rec_state == RecState(RecState::RecordingContinuous{}); }));
    ASSERT_TRUE(samples.try_send(std::vector<float>(16'000, 0.1f)));
  }

  void record_one_second() {
    (void)tray_commands.send(tray::TrayCommand::StartTranscribing);
    ASSERT_TRUE(frames_until([&] { return app->rec_state == RecState(RecState::RecordingContinuous{}); }));
    EXPECT_TRUE(app->transcribing);
    ASSERT_TRUE(samples.try_send(std::vector<float>(16'000, 0.1f)));
    app->stop_recording();
    ASSERT_TRUE(frames_until([&] { return !app->transcribing; }));
  }

  HeadlessImGui imgui;
  FakeFrame window;
  runtime::Sender<audio::AudioEvent> audio_events;
  runtime::Sender<tray::TrayCommand> tray_commands;
  runtime::Receiver<audio::AudioCommand> capture_commands;
  runtime::Sender<samples::SampleChunk> samples;
  std::unique_ptr<DictationApp> app;
};

TEST_F(WholeRecording, WithTheModelHeldTheStreamingTaskTranscribes) {
  start(true);
  ASSERT_TRUE(frames_until([&] { return app->model.has_value(); })); // ModelReady, then the preload
  EXPECT_EQ(app->status, "Ready (model loaded)");
  record_one_second();
  EXPECT_EQ(app->transcript, "hello world");
  EXPECT_EQ(window.clipboard, std::vector<std::string>{"hello world"});
  EXPECT_TRUE(app->copied_to_clipboard);
  EXPECT_EQ(app->status, "Ready");
  EXPECT_TRUE(app->model.has_value()); // the window keeps its model
}

TEST_F(WholeRecording, WithOnlyThePathsTheEngineTaskLoadsTranscribesAndLetsGo) {
  start(false);
  ASSERT_TRUE(frames_until([&] { return app->model_paths.has_value(); }));
  record_one_second();
  EXPECT_EQ(app->transcript, "hello world");
  EXPECT_EQ(window.clipboard, std::vector<std::string>{"hello world"});
  EXPECT_TRUE(app->copied_to_clipboard);
  EXPECT_EQ(app->status, "Ready");
  EXPECT_FALSE(app->model.has_value());
  EXPECT_EQ(app->download_status, download::DownloadStatus(download::DownloadStatus::Finalizing{}));
}

// Record right after Stop: the previous recording's transcription is still running
// when the next one starts. Each recording's text must reach the clipboard whole,
// once, in the order of the recordings, and the new recording must still be
// transcribed.
TEST_F(WholeRecording, RecordingsStartedWhileThePreviousStillTranscribesEachReachTheClipboard) {
  {
    SCOPED_TRACE("streaming tasks sharing the window's model; three recordings, the last two "
                 "started while the first one's last pass waits for the model");
    start(true);
    ASSERT_TRUE(frames_until([&] { return app->model.has_value(); }));
    start_and_speak();
    auto held = (*app->model)->lock(); // every pass waits until this goes
    for (int next = 0; next < 2; ++next) {
      app->stop_recording();
      start_and_speak();
      EXPECT_TRUE(app->transcribing);
    }
    app->stop_recording();
    { auto released = std::move(held); }
    ASSERT_TRUE(frames_until([&] { return !app->transcribing; }));
    EXPECT_EQ(window.clipboard, std::vector<std::string>(3, "hello world"));
    EXPECT_EQ(app->transcript, "hello world");
  }
  window.clipboard.clear();
  app.reset();
  {
    SCOPED_TRACE("engine tasks, each loading its own model");
    start(false);
    ASSERT_TRUE(frames_until([&] { return app->model_paths.has_value(); }));
    start_and_speak();
    app->stop_recording();
    start_and_speak();
    // The first text reaches the clipboard while the second recording still runs.
    ASSERT_TRUE(frames_until([&] { return window.clipboard.size() == 1; }));
    EXPECT_EQ(window.clipboard[0], "hello world");
    app->stop_recording();
    ASSERT_TRUE(frames_until([&] { return !app->transcribing; }));
    EXPECT_EQ(window.clipboard, std::vector<std::string>(2, "hello world"));
  }
}

} // namespace
