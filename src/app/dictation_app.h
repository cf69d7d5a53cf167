// The window application: everything the window shows and every handle it needs,
// the recording state, and the operations that start and stop a recording and load
// the model. Owned by the window loop and used on the UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/frame.h"
#include "app/panel_fonts.h"
#include "app/settings.h"
#include "audio/audio_handle.h"
#include "audio/audio_messages.h"
#include "download/download_status.h"
#include "download/model_paths.h"
#include "events/ui_event.h"
#include "platform/native_window.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "tray/tray.h"
#include "whisper/engine_task.h"
#include "whisper/gpu_discovery.h"
#include "whisper/model.h"
#include "whisper/stream.h"

namespace talmoro::app {

enum class RecordingMode : std::uint8_t { PushToTalk, Continuous };

struct RecState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // Start was sent; the capture has not reported Started yet.
  struct Starting {
    RecordingMode mode = RecordingMode::PushToTalk;
    bool operator==(const Starting&) const = default;
  };
  // Ends when Space is released.
  struct RecordingPushToTalk {
    bool operator==(const RecordingPushToTalk&) const = default;
  };
  // Ends at the next release of Space or the Stop button.
  struct RecordingContinuous {
    bool operator==(const RecordingContinuous&) const = default;
  };

  std::variant<Idle, Starting, RecordingPushToTalk, RecordingContinuous> value;

  RecState() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> RecState(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const RecState&) const = default;

  bool is_idle() const { return std::holds_alternative<Idle>(value); }
  bool is_starting() const { return std::holds_alternative<Starting>(value); }
  bool is_recording() const {
    return std::holds_alternative<RecordingPushToTalk>(value) ||
           std::holds_alternative<RecordingContinuous>(value);
  }
  // Continuous: started by a double tap, the tray or the Record button.
  bool is_continuous() const {
    const auto* starting = std::get_if<Starting>(&value);
    return std::holds_alternative<RecordingContinuous>(value) ||
           (starting && starting->mode == RecordingMode::Continuous);
  }
};

// The window's command link to the capture thread. Releasing it sends Shutdown. It
// wraps the capture thread's AudioHandle, or, for tests, a bare command sender whose
// receiver the test reads.
class AudioLink {
public:
  explicit AudioLink(audio::AudioHandle handle);
  explicit AudioLink(runtime::Sender<audio::AudioCommand> commands);
  AudioLink(AudioLink&&) noexcept = default;
  // Replacing a link would have to shut the old capture thread down first; nothing
  // needs that, so it is not offered.
  AudioLink& operator=(AudioLink&&) = delete;
  ~AudioLink();

  // A capture thread that has ended is ignored.
  void send(audio::AudioCommand command) const;
  void stop() const { send(audio::AudioCommand::Stop{}); }

private:
  const runtime::Sender<audio::AudioCommand>& sender() const;

  std::optional<audio::AudioHandle> handle_;
  runtime::Sender<audio::AudioCommand> commands_;
};

// The results of one recording's transcription: a streaming task's updates, or an
// engine task's messages.
using TranscriptionReceiver =
    std::variant<runtime::Receiver<whisper::TranscriptUpdate>, runtime::Receiver<whisper::EngineMessage>>;

// The inference choices: one Gpu per listed GPU, in list order, then Cpu.
std::vector<InferenceDevice> inference_device_options(const std::vector<whisper::GpuInfo>& gpus);

// The choice the settings ask for, falling back to the first option (the GPU with
// the most memory, else the CPU) when the configured one is not offered.
std::size_t initial_inference_device(const std::vector<InferenceDevice>& options, const AppConfig& config);

class DictationApp {
public:
  // What start-up hands over; every other field starts at its first value.
  struct Parts {
    std::unique_ptr<runtime::Runtime> runtime;
    std::optional<AudioLink> audio;
    runtime::Receiver<events::UiEvent> ui_events;
    runtime::Sender<events::UiCommand> ui_commands;
    std::vector<whisper::GpuInfo> gpus;
    AppConfig config;
    runtime::OneshotSender<events::ModelLoadResult> initial_load_sender;
    std::optional<tray::TrayIcon> tray;
    platform::WindowHandle window;
    bool model_files_ready = false;
    PanelFonts fonts;
  };

  explicit DictationApp(Parts parts);
  DictationApp(const DictationApp&) = delete;
  DictationApp& operator=(const DictationApp&) = delete;
  // Takes the application down in the order of the owning fields below: the model
  // handle, the capture link (Shutdown), the runtime (every task cancelled, blocking
  // work finished), the router link and plain data, and the tray icon last.
  ~DictationApp();

  // One frame: called by the window loop between ImGui::NewFrame and ImGui::Render.
  void update(Frame& frame);

  // `target` is RecordingPushToTalk or RecordingContinuous. No checks of its own.
  void start_recording(RecState target);
  void stop_recording();
  // Opens the selected input device; during a recording, whose audio that would
  // end, once the recording has ended.
  void prepare_input_device();
  // Starts a load of the model on the selected inference device, unless there are no
  // paths yet or a load already runs.
  void start_model_load();

  // The CUDA ordinal of the selected inference choice; none for the CPU.
  std::optional<std::uint64_t> selected_gpu_ordinal() const;

  // Applies one event from the router.
  void apply_event(events::UiEvent event, Frame& frame);
  // The Space-key recording machine, run once per frame.
  void run_space_key(Frame& frame);

  // Owning fields, in the order of their release.
  std::string pending_text;
  std::optional<whisper::SharedModel> model;
  std::optional<AudioLink> audio;
  runtime::Receiver<samples::SampleChunk> audio_chunks; // empty when unset
  // Transcriptions whose tasks already run (so no speech of their recordings is
  // lost) while an earlier recording's transcription still finishes. Each is handed
  // to the router only once the one before it has ended: the router carries one
  // transcription at a time, and each recording's text reaches the transcript and
  // the clipboard whole, in the order of the recordings.
  std::deque<TranscriptionReceiver> queued_transcriptions;
  std::string status;
  std::string transcript;
  std::unique_ptr<runtime::Runtime> runtime;
  runtime::Receiver<events::UiEvent> ui_events;
  runtime::Sender<events::UiCommand> ui_commands;
  download::DownloadStatus download_status;
  std::vector<std::string> input_devices;
  std::vector<whisper::GpuInfo> gpus;
  std::vector<InferenceDevice> inference_devices;
  std::optional<download::ModelPaths> model_paths;
  AppConfig config;
  runtime::OneshotSender<events::ModelLoadResult> initial_load_sender;
  std::optional<tray::TrayIcon> tray;

  // Plain fields.
  platform::WindowHandle window;
  std::uint64_t download_total_bytes = 0;
  std::size_t selected_input_device = 0;
  std::size_t selected_inference_device = 0;
  std::uint16_t download_fraction = 0;
  std::optional<Frame::Clock::time_point> space_pressed_at;
  std::optional<Frame::Clock::time_point> last_space_release;
  bool space_was_down = false;
  bool transcribing = false;
  bool preload = false;
  bool model_files_ready = false;
  bool model_loading = false;
  bool copied_to_clipboard = false;
  bool transcript_has_focus = false;
  bool devices_received = false;
  // The device was to be prepared during a recording: prepare it once it has ended.
  bool prepare_after_recording = false;
  bool quitting = false;
  // start_recording left the transcript to the previous recording, whose
  // transcription was still running: it is emptied when this recording's text
  // starts to show.
  bool transcript_owed_to_previous = false;
  RecState rec_state;
  // The fonts the panel draws with (owned by Dear ImGui's atlas).
  PanelFonts fonts;

private:
  void on_audio_started();
  void on_transcription_done(Frame& frame);
  // Hands a running transcription to the router; with `fresh_transcript` the
  // transcript is emptied first, as the start of a recording does.
  void show_transcription(TranscriptionReceiver receiver, bool fresh_transcript);
  void on_device_list(std::vector<std::string> names);
  void prepare_selected_input_device();
};

// The model-load task: loads on the runtime's blocking pool and sends the model, the
// load error's text or the runtime's text for a load that did not finish.
void run_model_load(runtime::Runtime& runtime, download::ModelPaths paths,
                    std::optional<std::uint64_t> device,
                    runtime::OneshotSender<events::ModelLoadResult> sender);

} // namespace talmoro::app
