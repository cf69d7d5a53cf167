// The per-frame hook: window visibility, the router's events, the Space key and the
// panel.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/dictation_app.h"
#include "app/main_panel.h"
#include "app/panel_decisions.h"
#include "platform/diagnostics.h"
#include "whisper/engine_task.h"
#include "whisper/stream.h"

namespace talmoro::app {

namespace {

using namespace std::chrono_literals;

// A press held longer than this is push-to-talk; shorter is a tap.
constexpr auto kHoldThreshold = 200ms;
// Two taps whose releases are closer than this start a continuous recording.
constexpr auto kDoubleTapWindow = 300ms;
// While Space is down, frames keep coming at least this often so that the hold
// threshold is noticed without other input.
constexpr auto kSpaceFrameInterval = 200ms;

template <typename... Fs> struct Overload : Fs... { using Fs::operator()...; };

// Why the last recording ended by itself. It stays on the status line through the
// end of that recording's transcription, until something else is shown.
constexpr std::string_view kDeviceLostStatus = "Recording stopped: input device disconnected";

// The status of an idle window once a transcription has news: "Ready", unless the
// line tells why the recording ended.
std::string idle_status(const std::string& current) {
  return current == kDeviceLostStatus ? current : std::string("Ready");
}

// The status of a recording window once a transcription has news: "Recording...",
// unless the line tells that this recording has lost audio, which a user must get
// the time to read.
std::string recording_status(const std::string& current) {
  return current == audio::kAudioDroppedText ? current : std::string("Recording...");
}

} // namespace

void DictationApp::update(Frame& frame) {
  if (frame.close_requested() && !quitting) {
    frame.cancel_close();
    frame.hide_window(window);
  }
  if (frame.minimized().value_or(false)) frame.hide_window(window);

  while (auto event = ui_events.try_recv())
    apply_event(std::move(*event), frame);

  run_space_key(frame);
  const DrawnPanel drawn = draw_main_panel(*this);

  // A device list that changed during a recording is prepared once it has ended,
  // however it ended in this frame.
  if (prepare_after_recording && rec_state.is_idle()) {
    prepare_after_recording = false;
    prepare_selected_input_device();
  }

  if (space_pressed_at) frame.request_frame_within(kSpaceFrameInterval);
  if (drawn.animates) frame.request_animation_frame();
}

void DictationApp::apply_event(events::UiEvent event, Frame& frame) {
  using E = events::UiEvent;
  std::visit(Overload{
                 [&](E::Tray& e) {
                   if (e.command == tray::TrayCommand::Exit) {
                     quitting = true;
                     frame.close();
                   } else if (model_files_ready && rec_state.is_idle() && !model_loading) {
                     start_recording(RecState::RecordingContinuous{});
                   }
                 },
                 [&](E::Audio& e) {
                   using A = audio::AudioEvent;
                   std::visit(Overload{
                                  [](A::Prepared&) {},
                                  [](A::Stopped&) {},
                                  [&](A::Started&) { on_audio_started(); },
                                  [&](A::Error& error) {
                                    // The capture side ends a failed start's resampler itself
                                    // before its next Start, so no Stop is needed here.
                                    audio_chunks.reset();
                                    rec_state = RecState::Idle{};
                                    status = "Audio error: " + error.message;
                                  },
                                  [&](A::Devices& devices) { on_device_list(std::move(devices.names)); },
                                  [&](A::Dropped&) { status = audio::kAudioDroppedText; },
                                  [&](A::DeviceLost&) {
                                    // Only a recording that has started can lose its device;
                                    // any other state is already past it.
                                    if (!rec_state.is_recording()) return;
                                    audio_chunks.reset();
                                    rec_state = RecState::Idle{};
                                    status = kDeviceLostStatus;
                                  },
                              },
                              e.event.value);
                 },
                 [&](E::Download& e) {
                   using S = download::DownloadStatus;
                   if (const auto* started = std::get_if<S::Started>(&e.status.value))
                     download_total_bytes = started->total;
                   if (const auto* progress = std::get_if<S::Progress>(&e.status.value))
                     download_fraction = progress->fraction;
                   download_status = std::move(e.status);
                 },
                 [&](E::ModelReady& e) {
                   model_paths = std::move(e.paths);
                   model_files_ready = true;
                   status = "Ready";
                   if (preload) start_model_load();
                 },
                 [&](E::ModelLoaded& e) {
                   model_loading = false;
                   if (e.result) {
                     model = std::move(*e.result);
                     status = "Ready (model loaded)";
                   } else {
                     platform::diag("Model load error: {}", e.result.error());
                     status = "Load error: " + e.result.error();
                   }
                 },
                 [&](E::Transcript& e) {
                   if (!e.update) {
                     const std::string text = e.update.error().message();
                     platform::diag("Transcription error: {}", text);
                     status = "Transcription error: " + text;
                     return;
                   }
                   const std::string& delta = e.update->settled_delta;
                   if (!delta.empty())
                     transcript += transcript.empty() ? trim_leading_white_space(delta) : delta;
                   pending_text = std::move(e.update->pending);
                   status = rec_state.is_idle() ? idle_status(status) : recording_status(status);
                 },
                 [&](E::TranscriptionDone&) { on_transcription_done(frame); },
                 [&](E::ModelUnloaded&) { model.reset(); },
             },
             event.value);
}

void DictationApp::on_audio_started() {
  if (auto samples = std::exchange(audio_chunks, {})) {
    std::optional<TranscriptionReceiver> started;
    if (model)
      started = whisper::spawn_stream_task(*runtime, *model, std::move(samples));
    else if (model_paths)
      started = whisper::spawn_load_and_stream_task(*runtime, *model_paths, selected_gpu_ordinal(),
                                                    std::move(samples));
    // With neither, the recording's samples are discarded with the receiver.
    if (started) {
      // The task runs at once and takes the samples; while the previous
      // transcription finishes, its results wait their turn.
      if (transcribing)
        queued_transcriptions.push_back(std::move(*started));
      else
        show_transcription(std::move(*started), transcript_owed_to_previous);
      transcribing = true;
    }
  }
  if (const auto* starting = std::get_if<RecState::Starting>(&rec_state.value)) {
    if (starting->mode == RecordingMode::PushToTalk)
      rec_state = RecState::RecordingPushToTalk{};
    else
      rec_state = RecState::RecordingContinuous{};
    status = "Recording...";
  }
}

void DictationApp::on_transcription_done(Frame& frame) {
  transcribing = false;
  pending_text.clear();
  if (!transcript.empty()) {
    frame.copy_to_clipboard(transcript);
    copied_to_clipboard = true;
  }
  if (!queued_transcriptions.empty()) {
    // The next recording's text starts now, on an empty transcript.
    TranscriptionReceiver next = std::move(queued_transcriptions.front());
    queued_transcriptions.pop_front();
    show_transcription(std::move(next), true);
    transcribing = true;
  }
  if (rec_state.is_idle()) status = idle_status(status);
}

void DictationApp::show_transcription(TranscriptionReceiver receiver, bool fresh_transcript) {
  if (fresh_transcript) {
    transcript.clear();
    copied_to_clipboard = false;
  }
  // A router that has gone drops the receiver, and with it the transcription.
  std::visit(Overload{
                 [&](runtime::Receiver<whisper::TranscriptUpdate>& updates) {
                   (void)ui_commands.send(events::UiCommand::AttachStream{std::move(updates)});
                 },
                 [&](runtime::Receiver<whisper::EngineMessage>& messages) {
                   (void)ui_commands.send(events::UiCommand::AttachEngine{std::move(messages)});
                 },
             },
             receiver);
}

void DictationApp::on_device_list(std::vector<std::string> names) {
  if (names == input_devices) {
    if (devices_received) return;
  } else {
    input_devices = std::move(names);
    if (config.last_device && !input_devices.empty()) {
      if (auto found = find_device(input_devices, *config.last_device)) selected_input_device = *found;
    }
  }
  devices_received = true;
  // The combo box shows the new list at once. The capture side ends the recording
  // itself if its own device is the one that went.
  prepare_input_device();
}

void DictationApp::prepare_input_device() {
  // Preparing a device ends the audio of a recording that runs: the device waits
  // until the recording has ended.
  if (!rec_state.is_idle()) {
    prepare_after_recording = true;
    return;
  }
  prepare_selected_input_device();
}

void DictationApp::prepare_selected_input_device() {
  if (!audio) return;
  std::optional<std::string> name;
  if (selected_input_device < input_devices.size()) name = input_devices[selected_input_device];
  audio->send(audio::AudioCommand::PrepareDevice{std::move(name)});
}

void DictationApp::run_space_key(Frame& frame) {
  if (!(model_files_ready || transcribing) || transcript_has_focus) return;

  const auto now = frame.now();
  const bool down = frame.space_down();
  const auto held_longer_than_threshold = [&] {
    return space_pressed_at && now - *space_pressed_at > kHoldThreshold;
  };

  if (down) {
    if (!space_was_down) space_pressed_at = now;
    if (rec_state.is_idle() && model_files_ready && !model_loading && held_longer_than_threshold())
      start_recording(RecState::RecordingPushToTalk{});
  } else if (space_was_down) {
    if (rec_state.is_continuous()) {
      stop_recording();
    } else if (held_longer_than_threshold()) {
      // Also from Idle: a long press that started nothing still sends Stop.
      stop_recording();
    } else if (last_space_release && now - *last_space_release < kDoubleTapWindow && model_files_ready &&
               rec_state.is_idle() && !model_loading) {
      start_recording(RecState::RecordingContinuous{});
    }
    last_space_release = now;
    space_pressed_at.reset();
  }
  space_was_down = down;
}

} // namespace talmoro::app
