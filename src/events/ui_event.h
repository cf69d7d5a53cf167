// What the event router hands the window, and what the window hands the router.
// Every payload is moved from its producer through the router to its consumer.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/audio_messages.h"
#include "download/download_status.h"
#include "download/model_paths.h"
#include "runtime/channel.h"
#include "tray/tray.h"
#include "whisper/engine_task.h"
#include "whisper/model.h"
#include "whisper/stream.h"

namespace talmoro::events {

// The outcome of one model load: the shared model, or the error's text.
using ModelLoadResult = std::expected<whisper::SharedModel, std::string>;

struct UiEvent {
  struct Tray {
    tray::TrayCommand command;
  };
  struct Audio {
    audio::AudioEvent event;
  };
  struct Download {
    download::DownloadStatus status;
  };
  struct ModelReady {
    download::ModelPaths paths;
  };
  struct ModelLoaded {
    ModelLoadResult result;
  };
  struct Transcript {
    whisper::TranscriptUpdate update;
  };
  struct TranscriptionDone {};
  struct ModelUnloaded {};

  std::variant<Tray, Audio, Download, ModelReady, ModelLoaded, Transcript, TranscriptionDone, ModelUnloaded>
      value;

  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> UiEvent(V&& v) : value(std::forward<V>(v)) {}
};

struct UiCommand {
  struct AttachStream {
    runtime::Receiver<whisper::TranscriptUpdate> receiver;
  };
  struct AttachEngine {
    runtime::Receiver<whisper::EngineMessage> receiver;
  };
  struct AttachModelLoad {
    runtime::OneshotReceiver<ModelLoadResult> receiver;
  };

  std::variant<AttachStream, AttachEngine, AttachModelLoad> value;

  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> UiCommand(V&& v) : value(std::forward<V>(v)) {}
};

} // namespace talmoro::events
