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
  // Encodes the window and decodes it with `prompt` as earlier text.
  virtual std::expected<DecodeResult, EngineError> transcribe(std::span<const float> window,
                                                              std::span<const std::uint32_t> prompt) = 0;
  // Runs `work` with the model's token decoding at hand.
  virtual void with_decoder(const std::function<void(const TokenDecoder&)>& work) = 0;
};

// Transcribes the recording on `samples` until its channel closes, sending an
// update after every usable pass. Returns early, dropping the unsent update, when
// `updates` has no receiver any more.
void run_stream_loop(runtime::Receiver<samples::SampleChunk>& samples,
                     const runtime::Sender<TranscriptUpdate>& updates, PassModel& model);

} // namespace talmoro::whisper
