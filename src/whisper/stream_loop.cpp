#include "whisper/stream_loop.h"

#include <utility>

#include "platform/diagnostics.h"
#include "whisper/stream_audio.h"

namespace talmoro::whisper {

namespace {

// Chunks taken from the channel in one go, at most.
constexpr std::size_t kMaxChunksPerReceive = 1024;

class Stream {
public:
  Stream(runtime::Receiver<samples::SampleChunk>& samples, const runtime::Sender<TranscriptUpdate>& updates,
         PassModel& model)
      : samples_(samples), updates_(updates), model_(model) {}

  void run() {
    for (;;) {
      if (channel_closed_ && audio_.queued() == 0) return;
      if (audio_.queued() < kPassMinSamples) {
        receive();
        if (audio_.queued() < kPassMinSamples && !channel_closed_) continue;
      }
      if (!pass()) return;
    }
  }

private:
  // Waits for the first chunk, then takes whatever else is queued. A channel found
  // closed with nothing taken marks the end of the recording.
  void receive() {
    auto first = samples_.recv();
    if (!first) {
      channel_closed_ = true;
      return;
    }
    audio_.receive(*first);
    for (std::size_t taken = 1; taken < kMaxChunksPerReceive; ++taken) {
      auto more = samples_.try_recv();
      if (!more) break;
      audio_.receive(*more);
    }
  }

  // One pass over the window; false when its update found no receiver.
  bool pass() {
    audio_.take();
    platform::diag("[stream] transcribing {:.1f}s (settled={} unsettled={})", audio_.live_seconds(),
                   tokens_.settled().size(), tokens_.pending().size());
    const auto prompt = tokens_.prompt();
    const auto window = audio_.prepare();

    auto result = model_.transcribe(window, prompt);
    if (!result) return send(std::unexpected(std::move(result.error()))) && keep_pending_words();
    if (is_degenerate(result->tokens, result->ended_by_eot)) {
      platform::diag("[stream] degenerate output ({} tokens, eot={}) \u2014 skipping", result->tokens.size(),
                     result->ended_by_eot);
      return keep_pending_words();
    }
    TranscriptText texts;
    model_.with_decoder(
        [&](const TokenDecoder& decode) { texts = tokens_.settle(result->tokens, channel_closed_, decode); });
    return send(std::move(texts));
  }

  // After a final pass without usable output no later pass can settle the pending
  // words, so they settle as they stand: text the user saw must not be lost. False
  // when the update found no receiver.
  bool keep_pending_words() {
    if (!channel_closed_ || tokens_.pending().empty()) return true;
    TranscriptText texts;
    model_.with_decoder([&](const TokenDecoder& decode) { texts = tokens_.settle_pending(decode); });
    return send(std::move(texts));
  }

  bool send(TranscriptUpdate update) { return updates_.send(std::move(update)).has_value(); }

  runtime::Receiver<samples::SampleChunk>& samples_;
  const runtime::Sender<TranscriptUpdate>& updates_;
  PassModel& model_;
  StreamAudio audio_;
  TokenState tokens_;
  bool channel_closed_ = false;
};

} // namespace

void run_stream_loop(runtime::Receiver<samples::SampleChunk>& samples,
                     const runtime::Sender<TranscriptUpdate>& updates, PassModel& model) {
  Stream(samples, updates, model).run();
}

} // namespace talmoro::whisper
