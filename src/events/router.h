// The event router: the one task that turns everything that happens off the UI
// thread into UiEvents for the window, and asks the window for a frame after each
// batch.
#pragma once

#include "download/download_status.h"
#include "download/model_download.h"
#include "events/gui_context.h"
#include "events/ui_event.h"
#include "runtime/channel.h"

namespace talmoro::events {

// Runs for the rest of the run: it ends only when the runtime it runs on shuts down
// and cancels it at its wait.
void run_event_router(runtime::Receiver<audio::AudioEvent> audio_events,
                      runtime::Receiver<tray::TrayCommand> tray_commands,
                      runtime::Receiver<download::DownloadStatus> download_status,
                      runtime::OneshotReceiver<download::DownloadResult> download_result,
                      runtime::OneshotReceiver<ModelLoadResult> model_load_result,
                      runtime::Receiver<UiCommand> commands, runtime::Sender<UiEvent> ui_events,
                      GuiContext context);

} // namespace talmoro::events
