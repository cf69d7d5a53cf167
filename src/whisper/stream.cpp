#include "whisper/stream.h"

#include <utility>

#include "whisper/transcribe.h"

namespace talmoro::whisper {

namespace {

// A pass's model work on the shared model: the lock is held for the encoder and the
// decoder together, and again for the tokenizer while a result settles, never while
// the task waits on a channel.
class SharedPassModel final : public PassModel {
public:
  explicit SharedPassModel(const SharedModel& model) : model_(*model) {}

  std::expected<DecodeResult, EngineError> transcribe(std::span<const float> window,
                                                      std::span<const std::uint32_t> prompt,
                                                      std::span<const std::uint32_t> echo) override {
    auto locked = model_.lock();
    auto features = encode_chunk(*locked, window);
    if (!features) return std::unexpected(std::move(features.error()));
    return decode(*locked, *features, prompt, echo);
  }

  void with_decoder(const std::function<void(const TokenDecoder&)>& work) override {
    auto locked = model_.lock();
    const TokenDecoder decode = [&](std::span<const std::uint32_t> ids) -> std::optional<std::string> {
      return locked->tokenizer.decode(ids, true);
    };
    work(decode);
  }

private:
  runtime::AsyncMutex<WhisperModel>& model_;
};

// What the task holds, released in the order of the members from the last up: the
// sample receiver, then the model, and the update sender last, so that the close of
// the update channel means the model reference is gone too.
struct StreamTask {
  runtime::Sender<TranscriptUpdate> updates;
  SharedModel model;
  runtime::Receiver<samples::SampleChunk> samples;
};

} // namespace

void run_transcription_stream(runtime::Receiver<samples::SampleChunk> samples, SharedModel model,
                              runtime::Sender<TranscriptUpdate> updates) {
  StreamTask task{std::move(updates), std::move(model), std::move(samples)};
  SharedPassModel pass_model(task.model);
  run_stream_loop(task.samples, task.updates, pass_model);
}

runtime::Receiver<TranscriptUpdate> spawn_stream_task(runtime::Runtime& runtime, SharedModel model,
                                                      runtime::Receiver<samples::SampleChunk> samples) {
  auto [updates_tx, updates_rx] = runtime::bounded<TranscriptUpdate>(kTranscriptChannelCapacity);
  runtime.spawn(
      [model = std::move(model), samples = std::move(samples), updates = std::move(updates_tx)]() mutable {
        run_transcription_stream(std::move(samples), std::move(model), std::move(updates));
      });
  return std::move(updates_rx);
}

} // namespace talmoro::whisper
