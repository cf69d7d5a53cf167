// The event router's state and the steps of its cycle, for the router itself and its
// tests.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "audio/audio_messages.h"
#include "download/download_status.h"
#include "download/model_download.h"
#include "events/gui_context.h"
#include "events/ui_event.h"
#include "runtime/channel.h"
#include "tray/tray.h"
#include "whisper/engine_task.h"
#include "whisper/stream.h"

namespace talmoro::events {

// Owned by the router task alone. The members are destroyed in the reverse of this
// order when the router ends: first the optional receivers, then the window's repaint
// handle and the window's channel, and last the four channels that are always
// installed. Keep that order when adding a member.
struct EventRouter {
  runtime::Receiver<audio::AudioEvent> audio_events;
  runtime::Receiver<tray::TrayCommand> tray_commands;
  runtime::Receiver<download::DownloadStatus> download_status;
  runtime::Receiver<UiCommand> commands;
  runtime::Sender<UiEvent> ui_events;
  GuiContext context;
  std::optional<runtime::OneshotReceiver<download::DownloadResult>> download_result;
  std::optional<runtime::OneshotReceiver<ModelLoadResult>> model_load_result;
  std::optional<runtime::Receiver<whisper::TranscriptUpdate>> stream;
  std::optional<runtime::Receiver<whisper::EngineMessage>> engine;
};

// The outcome of an optional receiver: its value, or its end (none: a one-shot's
// sender dropped without a value, or a channel found closed).
struct DownloadFinished {
  std::optional<download::DownloadResult> result;
};
struct LoadFinished {
  std::optional<ModelLoadResult> result;
};
struct StreamOutcome {
  std::optional<whisper::TranscriptUpdate> update;
};
struct EngineOutcome {
  std::optional<whisper::EngineMessage> message;
};

// What one wait took. The alternatives are in the order of the wait's sources, so
// an outcome's index is the number of the source it came from.
using Outcome = std::variant<audio::AudioEvent, tray::TrayCommand, download::DownloadStatus, DownloadFinished,
                             LoadFinished, StreamOutcome, EngineOutcome, UiCommand>;

inline constexpr std::size_t kSourceCount = std::variant_size_v<Outcome>;

// Waits until one of the sources has an outcome and takes it, leaving the others
// untouched. Closed channels that are always installed are passed over; absent
// receivers never have an outcome, so the wait never ends of its own accord. A
// cancellation point.
Outcome wait_for_outcome(EventRouter& router);

// Sends the events of one outcome, changing the state first. False for a command,
// which ends its cycle with no drain and no repaint request.
bool handle_outcome(EventRouter& router, Outcome&& outcome);

// One cycle: a wait, the events of its outcome, then (unless the outcome was a
// command) a drain and one repaint request.
void run_cycle(EventRouter& router);

} // namespace talmoro::events
