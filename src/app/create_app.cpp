/*
 * Builds the dictation application at start-up: it makes the runtime, lists the CUDA GPUs, loads
 * the settings and looks for a cached model, then makes the channels that join the download task,
 * the capture thread, the tray, the event router and the window. With a cached model the download
 * result is answered at once; without one a download task is spawned. The router task takes the
 * receiving ends of the background activities, and the window application gets the remaining ends
 * through its Parts.
 */
#include "app/create_app.h"

#include <utility>

#include "download/model_download.h"
#include "events/router.h"
#include "whisper/gpu_discovery.h"

namespace talmoro::app {

namespace {

// The most download status updates the bounded channel holds at once between the download task and
// the router.
constexpr std::size_t kDownloadStatusCapacity = 64;

} // namespace

WindowOptions window_options() {
  WindowOptions options;
  options.title = std::string(kWindowTitle);
  options.width = 500;
  options.height = 400;
  return options;
}

platform::WindowHandle find_own_window(std::string_view title, const CreationContext& context) {
  if (context.native_window) return context.native_window;
  return platform::find_window(title);
}

std::unique_ptr<DictationApp> create_app(const CreationContext& context) {
  // Each task runs on a thread of its own; making the runtime starts none yet.
  auto rt = std::make_unique<runtime::Runtime>();

  std::vector<whisper::GpuInfo> gpus = whisper::list_cuda_gpus();
  AppConfig config = load_config();

  std::optional<download::ModelPaths> cached = download::find_cached_model(download::kModelId);
  const bool model_files_ready = cached.has_value();

  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(kDownloadStatusCapacity);
  auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
  auto [load_tx, load_rx] = runtime::oneshot<events::ModelLoadResult>();

  // The status sender stays with start-up until the application is built when no
  // download runs; releasing it then closes the status channel for the router.
  std::optional<runtime::Sender<download::DownloadStatus>> idle_status_sender;
  if (!cached) {
    runtime::Runtime& runtime = *rt;
    // The task takes the runtime by reference: moving the unique_ptr into the application later
    // keeps the same object, so the reference stays valid.
    rt->spawn([&runtime, result = std::move(result_tx), status = std::move(status_tx)]() mutable {
      download::run_model_download(runtime, std::move(result), std::move(status));
    });
  } else {
    (void)result_tx.send(download::DownloadResult(*cached));
    idle_status_sender = std::move(status_tx);
  }

  auto [audio_tx, audio_rx] = runtime::unbounded<audio::AudioEvent>();
  audio::AudioHandle audio = audio::AudioHandle::spawn(std::move(audio_tx));

  auto [tray_tx, tray_rx] = runtime::unbounded<tray::TrayCommand>();
  auto [ui_event_tx, ui_event_rx] = runtime::unbounded<events::UiEvent>();
  auto [ui_command_tx, ui_command_rx] = runtime::unbounded<events::UiCommand>();

  rt->spawn([audio_events = std::move(audio_rx), tray_commands = std::move(tray_rx),
             download_status = std::move(status_rx), download_result = std::move(result_rx),
             model_load_result = std::move(load_rx), commands = std::move(ui_command_rx),
             ui_events = std::move(ui_event_tx), gui = context.gui_context]() mutable {
    // The router receives audio events, tray commands, download status and result, the model load
    // result and UI commands, and sends UI events back to the window.
    events::run_event_router(std::move(audio_events), std::move(tray_commands), std::move(download_status),
                             std::move(download_result), std::move(model_load_result), std::move(commands),
                             std::move(ui_events), std::move(gui));
  });

  // Looked up before the tray is made, because the tray needs this handle.
  const platform::WindowHandle window = find_own_window(kWindowTitle, context);
  tray::TrayIcon tray = tray::create_tray(window, std::move(tray_tx));

  DictationApp::Parts parts{
      .runtime = std::move(rt),
      .audio = AudioLink(std::move(audio)),
      .ui_events = std::move(ui_event_rx),
      .ui_commands = std::move(ui_command_tx),
      .gpus = std::move(gpus),
      .config = std::move(config),
      .initial_load_sender = std::move(load_tx),
      .tray = std::move(tray),
      .window = window,
      .model_files_ready = model_files_ready,
      .fonts =
          PanelFonts{
              .heading = context.fonts.heading,
              .button = context.fonts.size20,
              .state = context.fonts.size16,
              .transcript = context.fonts.size14,
              .want_glyphs = [glyphs = context.fonts.glyphs](std::string_view text) { glyphs->want(text); },
          },
  };
  // The Fonts member's glyph request captures the shell's glyph holder, so that holder must
  // outlive the application.
  auto app = std::make_unique<DictationApp>(std::move(parts));
  idle_status_sender.reset();
  return app;
}

} // namespace talmoro::app
