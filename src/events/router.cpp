#include "events/router.h"

#include <string>
#include <utility>

#include "events/event_router.h"

namespace talmoro::events {

namespace {

constexpr const char* kDownloaderDiedText = "downloader died";
constexpr const char* kLoaderDiedText = "loader died";

// Only fails when the window's receiver is gone; the event, with its payload, is
// then dropped here and the router carries on.
void send(EventRouter& router, UiEvent event) { (void)router.ui_events.try_send(std::move(event)); }

UiEvent engine_event(whisper::EngineMessage message) {
  if (auto* transcript = std::get_if<whisper::EngineMessage::Transcript>(&message.value))
    return UiEvent::Transcript{std::move(transcript->update)};
  return UiEvent::Download{std::move(std::get<whisper::EngineMessage::Status>(message.value).status)};
}

// A closed stream or engine channel is the normal end of a transcription.
void end_stream(EventRouter& router) {
  router.stream.reset();
  send(router, UiEvent::TranscriptionDone{});
}
void end_engine(EventRouter& router) {
  router.engine.reset();
  send(router, UiEvent::TranscriptionDone{});
  send(router, UiEvent::ModelUnloaded{});
}

struct OutcomeHandler {
  EventRouter& router;

  bool operator()(audio::AudioEvent&& event) const {
    send(router, UiEvent::Audio{std::move(event)});
    return true;
  }
  bool operator()(tray::TrayCommand&& command) const {
    send(router, UiEvent::Tray{command});
    return true;
  }
  bool operator()(download::DownloadStatus&& status) const {
    send(router, UiEvent::Download{std::move(status)});
    return true;
  }
  bool operator()(DownloadFinished&& finished) const {
    // Nothing installs another download result: the source stays absent for good.
    router.download_result.reset();
    if (!finished.result)
      send(router, UiEvent::Download{download::DownloadStatus::Error{kDownloaderDiedText}});
    else if (*finished.result)
      send(router, UiEvent::ModelReady{std::move(**finished.result)});
    else
      send(router, UiEvent::Download{download::DownloadStatus::Error{std::move(finished.result->error())}});
    return true;
  }
  bool operator()(LoadFinished&& finished) const {
    router.model_load_result.reset();
    send(router, UiEvent::ModelLoaded{finished.result ? std::move(*finished.result)
                                                      : std::unexpected(std::string(kLoaderDiedText))});
    return true;
  }
  bool operator()(StreamOutcome&& outcome) const {
    if (outcome.update)
      send(router, UiEvent::Transcript{std::move(*outcome.update)});
    else
      end_stream(router);
    return true;
  }
  bool operator()(EngineOutcome&& outcome) const {
    if (outcome.message)
      send(router, engine_event(std::move(*outcome.message)));
    else
      end_engine(router);
    return true;
  }
  // A receiver that is replaced is released first: its channel closes, whatever is
  // still queued on it is dropped unread, and its end is never reported.
  bool operator()(UiCommand&& command) const {
    if (auto* attach = std::get_if<UiCommand::AttachStream>(&command.value)) {
      router.stream.reset();
      router.stream.emplace(std::move(attach->receiver));
    } else if (auto* attach = std::get_if<UiCommand::AttachEngine>(&command.value)) {
      router.engine.reset();
      router.engine.emplace(std::move(attach->receiver));
    } else {
      router.model_load_result.reset();
      router.model_load_result.emplace(
          std::move(std::get<UiCommand::AttachModelLoad>(command.value).receiver));
    }
    return false;
  }
};

// Takes, without waiting, what is already queued on the channels that carry bursts,
// so that a burst costs one cycle. The one-shots and the commands are left to the
// wait.
void drain(EventRouter& router) {
  while (auto event = router.audio_events.try_recv())
    send(router, UiEvent::Audio{std::move(*event)});
  while (auto command = router.tray_commands.try_recv())
    send(router, UiEvent::Tray{*command});
  while (auto status = router.download_status.try_recv())
    send(router, UiEvent::Download{std::move(*status)});
  while (router.stream) {
    auto update = router.stream->try_recv();
    if (update) {
      send(router, UiEvent::Transcript{std::move(*update)});
    } else {
      if (update.error() == runtime::RecvError::Closed) end_stream(router);
      break;
    }
  }
  while (router.engine) {
    auto message = router.engine->try_recv();
    if (message) {
      send(router, engine_event(std::move(*message)));
    } else {
      if (message.error() == runtime::RecvError::Closed) end_engine(router);
      break;
    }
  }
}

} // namespace

bool handle_outcome(EventRouter& router, Outcome&& outcome) {
  return std::visit(OutcomeHandler{router}, std::move(outcome));
}

void run_cycle(EventRouter& router) {
  if (!handle_outcome(router, wait_for_outcome(router))) return;
  drain(router);
  router.context.request_repaint();
}

void run_event_router(runtime::Receiver<audio::AudioEvent> audio_events,
                      runtime::Receiver<tray::TrayCommand> tray_commands,
                      runtime::Receiver<download::DownloadStatus> download_status,
                      runtime::OneshotReceiver<download::DownloadResult> download_result,
                      runtime::OneshotReceiver<ModelLoadResult> model_load_result,
                      runtime::Receiver<UiCommand> commands, runtime::Sender<UiEvent> ui_events,
                      GuiContext context) {
  EventRouter router{
      .audio_events = std::move(audio_events),
      .tray_commands = std::move(tray_commands),
      .download_status = std::move(download_status),
      .commands = std::move(commands),
      .ui_events = std::move(ui_events),
      .context = std::move(context),
      .download_result = std::move(download_result),
      .model_load_result = std::move(model_load_result),
      .stream = std::nullopt,
      .engine = std::nullopt,
  };
  // No end of its own: the runtime's shut-down cancels the wait, and unwinding
  // releases the state.
  for (;;)
    run_cycle(router);
}

} // namespace talmoro::events
