/*
 * Loads a Whisper model on a blocking thread and then relays transcription updates over one
 * message channel. Status messages mark the steps: a loading text, then either an error, after
 * which both channels are released, or Finalizing, after which every stream update goes on as a
 * Transcript until the stream ends or a send fails. spawn_load_and_stream_task wraps this in a
 * spawned task with a bounded channel and hands back its receiving end. The overload taking a
 * loader lets WhisperModel::load be replaced.
 */
#include "whisper/engine_task.h"

#include <string>

namespace talmoro::whisper {

namespace {

using download::DownloadStatus;

// A status nobody takes is dropped; the load goes on all the same.
void report(const runtime::Sender<EngineMessage>& messages, DownloadStatus status) {
  (void)messages.send(EngineMessage::Status{std::move(status)});
}

} // namespace

void run_load_and_stream(runtime::Runtime& runtime, download::ModelPaths paths,
                         std::optional<std::uint64_t> gpu_ordinal,
                         runtime::Receiver<samples::SampleChunk> samples,
                         runtime::Sender<EngineMessage> messages) {
  run_load_and_stream(runtime, &WhisperModel::load, std::move(paths), gpu_ordinal, std::move(samples),
                      std::move(messages));
}

void run_load_and_stream(runtime::Runtime& runtime, const ModelLoader& load, download::ModelPaths paths,
                         std::optional<std::uint64_t> gpu_ordinal,
                         runtime::Receiver<samples::SampleChunk> samples,
                         runtime::Sender<EngineMessage> messages) {
  report(messages, DownloadStatus::Text{"Loading model..."});

  auto loading = runtime.spawn_blocking([load, paths = std::move(paths), gpu_ordinal]() mutable {
    const download::ModelPaths owned = std::move(paths); // released on this thread once the load returns
    return load(owned, gpu_ordinal);
  });
  auto outcome = loading.wait();

  // The load can fail at two levels: the blocking task yields an error string, or the loader
  // returns its own error, turned into text by message().
  std::optional<std::string> failure;
  if (!outcome)
    failure = std::move(outcome.error());
  else if (!*outcome)
    failure = outcome->error().message();
  if (failure) {
    report(messages, DownloadStatus::Error{std::move(*failure)});
    // Releasing the sender right after the error status ends the receiver's stream; the samples
    // are dropped unread.
    messages.reset();
    samples.reset();
    return;
  }

  SharedModel model = std::move(**outcome);
  report(messages, DownloadStatus::Finalizing{});
  auto updates = spawn_stream_task(runtime, model, std::move(samples));
  while (auto update = updates.recv()) {
    // A failed send means no one is receiving, so the loop stops and the stream is released.
    if (!messages.send(EngineMessage::Transcript{std::move(*update)})) break;
  }
  updates.reset();
  model.reset();
  messages.reset();
}

runtime::Receiver<EngineMessage> spawn_load_and_stream_task(runtime::Runtime& runtime,
                                                            download::ModelPaths paths,
                                                            std::optional<std::uint64_t> gpu_ordinal,
                                                            runtime::Receiver<samples::SampleChunk> samples) {
  auto [messages_tx, messages_rx] = runtime::bounded<EngineMessage>(kEngineChannelCapacity);
  // runtime is captured by reference, so it must outlive the spawned task.
  runtime.spawn([&runtime, paths = std::move(paths), gpu_ordinal, samples = std::move(samples),
                 messages = std::move(messages_tx)]() mutable {
    run_load_and_stream(runtime, std::move(paths), gpu_ordinal, std::move(samples), std::move(messages));
  });
  return std::move(messages_rx);
}

} // namespace talmoro::whisper
