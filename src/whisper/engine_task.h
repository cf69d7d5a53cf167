// The engine task of a recording that starts while no model is loaded: it loads a
// model of its own, reports the load, runs the streaming transcription with it and
// relays every update. The model goes when the transcription ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "download/download_status.h"
#include "download/model_error.h"
#include "download/model_paths.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "whisper/model.h"
#include "whisper/stream.h"

namespace talmoro::whisper {

struct EngineMessage {
  // An update of the streaming transcription, relayed unchanged.
  struct Transcript {
    TranscriptUpdate update;
    bool operator==(const Transcript&) const = default;
  };
  // The load's progress: "Loading model...", then Finalizing or the load's Error.
  struct Status {
    download::DownloadStatus status;
    bool operator==(const Status&) const = default;
  };

  std::variant<Transcript, Status> value;

  EngineMessage() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> EngineMessage(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const EngineMessage&) const = default;
};

inline constexpr std::size_t kEngineChannelCapacity = 1;

// Starts the engine task on `runtime` and returns its messages. `gpu_ordinal` picks a
// CUDA device; none means the CPU. Nobody waits for the task.
runtime::Receiver<EngineMessage> spawn_load_and_stream_task(runtime::Runtime& runtime,
                                                            download::ModelPaths paths,
                                                            std::optional<std::uint64_t> gpu_ordinal,
                                                            runtime::Receiver<samples::SampleChunk> samples);

// The task's body; its only output is `messages`.
void run_load_and_stream(runtime::Runtime& runtime, download::ModelPaths paths,
                         std::optional<std::uint64_t> gpu_ordinal,
                         runtime::Receiver<samples::SampleChunk> samples,
                         runtime::Sender<EngineMessage> messages);

// How the task loads its model (WhisperModel::load); run on the blocking pool.
using ModelLoader = std::function<std::expected<SharedModel, download::ModelError>(
    const download::ModelPaths&, std::optional<std::uint64_t>)>;

// The same with another way to load, for tests that need to see or time the load.
void run_load_and_stream(runtime::Runtime& runtime, const ModelLoader& load, download::ModelPaths paths,
                         std::optional<std::uint64_t> gpu_ordinal,
                         runtime::Receiver<samples::SampleChunk> samples,
                         runtime::Sender<EngineMessage> messages);

} // namespace talmoro::whisper
