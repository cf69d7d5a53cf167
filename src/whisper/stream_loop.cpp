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

  // One pass over the window, after a cut when the new audio does not fit; false
  // when an update found no receiver.
  bool pass() {
    if (audio_.full() && !cut()) return false;
    audio_.take();
    log_pass(audio_.live_seconds());
    auto result = model_.transcribe(audio_.prepare(), tokens_.prompt(), tokens_.in_window());
    if (!result) return send(std::unexpected(std::move(result.error()))) && keep_pending_words();
    if (degenerate(*result)) return keep_pending_words();
    TranscriptText texts;
    model_.with_decoder(
        [&](const TokenDecoder& decode) { texts = tokens_.settle(result->tokens, channel_closed_, decode); });
    return send(std::move(texts));
  }

  // Lets the oldest audio leave the full window: a pass over the held audio up to its
  // quietest point settles all of its words, and the window then starts there.
  // Sliding instead would drop audio whose words may not have settled yet, and leave
  // later passes to hear words again that have. False when an update found no
  // receiver.
  bool cut() {
    const std::size_t at = audio_.quietest_cut();
    platform::diag("[stream] cut at {:.2f}s of {:.1f}s", static_cast<double>(at) / kSampleRate,
                   audio_.live_seconds());
    log_pass(static_cast<double>(at) / kSampleRate);
    auto result = model_.transcribe(audio_.prepare(at), tokens_.prompt(), tokens_.in_window());
    if (!result || degenerate(*result)) {
      if (!result && !send(std::unexpected(std::move(result.error())))) return false;
      // Nothing better than the pending words describes the audio that leaves: they
      // settle, and all of the audio they cover goes.
      audio_.drop_front(audio_.held());
      const bool sent = settle_pending_words();
      tokens_.restart_window();
      return sent;
    }
    TranscriptText texts;
    model_.with_decoder(
        [&](const TokenDecoder& decode) { texts = tokens_.settle_cut(result->tokens, decode); });
    audio_.drop_front(at);
    return send(std::move(texts));
  }

  void log_pass(double seconds) const {
    platform::diag("[stream] transcribing {:.1f}s (settled={} unsettled={})", seconds,
                   tokens_.settled().size(), tokens_.pending().size());
  }

  static bool degenerate(const DecodeResult& result) {
    if (!is_degenerate(result.tokens, result.ended_by_eot)) return false;
    platform::diag("[stream] degenerate output ({} tokens, eot={}) \u2014 skipping", result.tokens.size(),
                   result.ended_by_eot);
    return true;
  }

  // After a final pass without usable output no later pass can settle the pending
  // words, so they settle as they stand: text the user saw must not be lost. False
  // when the update found no receiver.
  bool keep_pending_words() { return !channel_closed_ || settle_pending_words(); }

  bool settle_pending_words() {
    if (tokens_.pending().empty()) return true;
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
