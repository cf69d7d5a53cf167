#include "app/dictation_app.h"

#include <algorithm>
#include <utility>

#include "app/panel_decisions.h"

namespace talmoro::app {

AudioLink::AudioLink(audio::AudioHandle handle) : handle_(std::move(handle)) {}

AudioLink::AudioLink(runtime::Sender<audio::AudioCommand> commands) : commands_(std::move(commands)) {}

AudioLink::~AudioLink() {
  // The handle sends Shutdown itself when it goes; a bare sender does it here.
  if (commands_) (void)commands_.send(audio::AudioCommand::Shutdown{});
}

const runtime::Sender<audio::AudioCommand>& AudioLink::sender() const {
  return handle_ ? handle_->command_sender : commands_;
}

void AudioLink::send(audio::AudioCommand command) const { (void)sender().send(std::move(command)); }

std::vector<InferenceDevice> inference_device_options(const std::vector<whisper::GpuInfo>& gpus) {
  std::vector<InferenceDevice> options;
  options.reserve(gpus.size() + 1);
  for (const auto& gpu : gpus)
    options.emplace_back(InferenceDevice::Gpu{gpu.ordinal});
  options.emplace_back(InferenceDevice::Cpu{});
  return options;
}

std::size_t initial_inference_device(const std::vector<InferenceDevice>& options, const AppConfig& config) {
  if (!config.inference_device) return 0;
  const auto found = std::ranges::find(options, *config.inference_device);
  return found == options.end() ? 0 : static_cast<std::size_t>(found - options.begin());
}

DictationApp::DictationApp(Parts parts)
    : audio(std::move(parts.audio)), status(parts.model_files_ready ? "Ready" : "Downloading model..."),
      runtime(std::move(parts.runtime)), ui_events(std::move(parts.ui_events)),
      ui_commands(std::move(parts.ui_commands)),
      download_status(download::DownloadStatus::Text{"Initializing..."}), input_devices{std::string(
                                                                              kRefreshingDevices)},
      gpus(std::move(parts.gpus)), inference_devices(inference_device_options(gpus)),
      config(std::move(parts.config)), initial_load_sender(std::move(parts.initial_load_sender)),
      tray(std::move(parts.tray)), window(parts.window),
      selected_inference_device(initial_inference_device(inference_devices, config)), preload(config.preload),
      model_files_ready(parts.model_files_ready), fonts(parts.fonts) {}

DictationApp::~DictationApp() {
  // The shut-down order: nothing below may run before what stands above it. The
  // capture thread must get Shutdown before the runtime stops (the runtime's
  // shut-down waits for a model load, which can take seconds), and the tray icon
  // stays until everything else has gone.
  pending_text.clear();
  model.reset();
  audio.reset();
  audio_chunks.reset();
  queued_transcriptions.clear();
  status.clear();
  transcript.clear();
  runtime.reset();
  ui_events.reset();
  ui_commands.reset();
  input_devices.clear();
  gpus.clear();
  inference_devices.clear();
  model_paths.reset();
  config = {};
  initial_load_sender = {};
  tray.reset();
}

std::optional<std::uint64_t> DictationApp::selected_gpu_ordinal() const {
  if (selected_inference_device >= inference_devices.size()) return std::nullopt;
  const auto* gpu = inference_devices[selected_inference_device].gpu();
  return gpu ? std::optional(gpu->ordinal) : std::nullopt;
}

void DictationApp::start_recording(RecState target) {
  const RecordingMode mode = std::holds_alternative<RecState::RecordingPushToTalk>(target.value)
                                 ? RecordingMode::PushToTalk
                                 : RecordingMode::Continuous;
  if (audio) {
    auto [sender, receiver] = samples::sample_channel();
    audio->send(audio::AudioCommand::Start{std::move(sender)});
    audio_chunks = std::move(receiver);
  }
  // A transcription that still finishes keeps its text on screen until the text is
  // on the clipboard; emptying it now would lose what it settles from here on.
  transcript_owed_to_previous = transcribing;
  if (!transcribing) {
    transcript.clear();
    copied_to_clipboard = false;
  }
  rec_state = RecState::Starting{mode};
  status = "Starting...";
}

void DictationApp::stop_recording() {
  rec_state = RecState::Idle{};
  audio_chunks.reset();
  if (audio) audio->stop();
}

void DictationApp::start_model_load() {
  if (!model_paths || model_loading) return;
  model_loading = true;
  status = "Loading model...";
  download::ModelPaths paths = *model_paths;
  const auto device = selected_gpu_ordinal();

  runtime::OneshotSender<events::ModelLoadResult> sender;
  if (initial_load_sender) {
    sender = std::move(initial_load_sender);
  } else {
    auto [tx, rx] = runtime::oneshot<events::ModelLoadResult>();
    (void)ui_commands.send(events::UiCommand::AttachModelLoad{std::move(rx)});
    sender = std::move(tx);
  }
  runtime::Runtime& rt = *runtime;
  (void)rt.spawn([&rt, paths = std::move(paths), device, sender = std::move(sender)]() mutable {
    run_model_load(rt, std::move(paths), device, std::move(sender));
  });
}

void run_model_load(runtime::Runtime& runtime, download::ModelPaths paths,
                    std::optional<std::uint64_t> device,
                    runtime::OneshotSender<events::ModelLoadResult> sender) {
  auto loaded = runtime
                    .spawn_blocking([paths = std::move(paths), device]() -> events::ModelLoadResult {
                      auto model = whisper::WhisperModel::load(paths, device);
                      if (!model) return std::unexpected(model.error().message());
                      return std::move(*model);
                    })
                    .wait();
  // A load that threw or was cancelled carries the runtime's own text.
  events::ModelLoadResult result = loaded ? std::move(*loaded) : std::unexpected(std::move(loaded.error()));
  (void)sender.send(std::move(result)); // nobody listens any more: the model goes at once
}

} // namespace talmoro::app
