// One transcription pass: the encoder over a window of samples, then greedy
// decoding with a prompt of earlier text. Both run on a model whose lock the
// caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tensor/tensor.h"
#include "whisper/engine_error.h"
#include "whisper/model.h"

namespace talmoro::whisper {

// At most this many tokens are generated in one pass.
inline constexpr std::size_t kMaxDecodeSteps = 224;

struct DecodeResult {
  std::vector<std::uint32_t> tokens; // ids below end-of-text, without a leading echo of settled text
  bool ended_by_eot = false;         // false when decoding stopped at the step limit
  bool operator==(const DecodeResult&) const = default;
};

// The audio features of `samples` (mono, 16000 Hz), on the model's device.
std::expected<tensor::Tensor, EngineError> encode_chunk(WhisperModel& model, std::span<const float> samples);

// Greedy decoding of the audio features with `prev_tokens` (earlier settled text)
// as prompt. The model often repeats, before the new text, settled text whose speech
// the audio still holds: a leading echo of `echo` is removed, by default of the
// prompt's start, for audio that begins where the prompt does.
std::expected<DecodeResult, EngineError>
decode(WhisperModel& model, const tensor::Tensor& audio_features, std::span<const std::uint32_t> prev_tokens,
       std::optional<std::span<const std::uint32_t>> echo = std::nullopt);

} // namespace talmoro::whisper
