// The streaming transcription's receive loop and passes, over an abstract model so
// that the pass logic can run against a stand-in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "runtime/channel.h"
#include "samples/sample_chunk.h"
#include "whisper/engine_error.h"
#include "whisper/stream_output.h"
#include "whisper/transcribe.h"

namespace talmoro::whisper {

// One update of a stream: the texts of a usable pass, or the error of a failed one.
using TranscriptUpdate = std::expected<TranscriptText, EngineError>;

// The model side of a pass. Each call takes the model's lock for its whole length.
class PassModel {
public:
  virtual ~PassModel() = default;
  // Encodes the window and decodes it with `prompt` as earlier text; a leading echo
  // of `echo`, settled text whose speech the window still holds, is no new text.
  virtual std::expected<DecodeResult, EngineError> transcribe(std::span<const float> window,
                                                              std::span<const std::uint32_t> prompt,
                                                              std::span<const std::uint32_t> echo) = 0;
  // Runs `work` with the model's token decoding at hand.
  virtual void with_decoder(const std::function<void(const TokenDecoder&)>& work) = 0;
};

// Transcribes the recording on `samples` until its channel closes, sending an
// update after every usable pass. Before audio leaves the full window, a pass over
// just that audio settles all of its words, and the window then starts where they
// end, so that every word settles once however long the recording. Returns early,
// dropping the unsent update, when `updates` has no receiver any more.
void run_stream_loop(runtime::Receiver<samples::SampleChunk>& samples,
                     const runtime::Sender<TranscriptUpdate>& updates, PassModel& model);

} // namespace talmoro::whisper
