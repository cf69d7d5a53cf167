/*
 * Runs one model pass. `encode_chunk` turns samples into a log-mel spectrogram and then encoder
 * features. `decode` builds a prompt from earlier tokens and picks the highest-scoring token at
 * each step, until end-of-text or the step limit. `encode_chunk` resets the network caches, and
 * `decode` flushes them again on its first step, so later steps can reuse keys and values computed
 * for the same features. Tensor failures and out-of-memory errors come back as `EngineError`
 * values instead of escaping as exceptions.
 */
#include "whisper/transcribe.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "platform/diagnostics.h"
#include "whisper/mel.h"

namespace talmoro::whisper {
namespace {

// Tokens of the prompt besides the earlier text: "<|startofprev|>" and the three
// task tokens, with room for the 224 decoding steps in the decoder's positions.
constexpr std::size_t kPromptReserve = 4 + kMaxDecodeSteps;

// The text in double quotes, with quotes, backslashes and control characters
// escaped, so that a log line stays one line.
std::string quote_for_log(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += ch;
    }
  }
  return out + "\"";
}

} // namespace

std::expected<tensor::Tensor, EngineError> encode_chunk(WhisperModel& model, std::span<const float> samples) {
  platform::diag("[whisper] encode_chunk: {:.1f}s audio ({} samples)",
                 static_cast<double>(samples.size()) / 16000.0, samples.size());
  model.model.reset_caches();
  try {
    const std::size_t n_mels = model.config.num_mel_bins;
    // The filter bank must hold `kFftBins` weights for each of the `n_mels` bands; a smaller bank
    // is reported as an error instead of being read past its end.
    if (n_mels * kFftBins > model.mel_filters.size())
      return std::unexpected(
          EngineError::tensor(fmt::format("the mel filter bank has no {} bands", model.config.num_mel_bins)));
    std::vector<float> mel = log_mel_spectrogram(samples, model.mel_filters, n_mels);
    auto& backend = model.model.backend();
    const std::size_t frames = mel.size() / kMelBands;
    tensor::Tensor input = backend.from_vector(mel, {1, kMelBands, frames});
    // Assigning an empty vector releases the spectrogram's storage before the encoder runs.
    mel = {};
    // Frames beyond `kMaxEncoderFrames` are dropped.
    input = backend.narrow(input, 2, 0, std::min(frames, kMaxEncoderFrames));
    auto features = model.model.encode(input);
    if (!features) return std::unexpected(EngineError::tensor(features.error().message));
    return *features;
  } catch (const tensor::Failure& e) {
    return std::unexpected(EngineError::tensor(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::tensor("out of memory"));
  }
}

std::expected<DecodeResult, EngineError> decode(WhisperModel& model, const tensor::Tensor& audio_features,
                                                std::span<const std::uint32_t> prev_tokens,
                                                std::optional<std::span<const std::uint32_t>> echo) {
  // Earlier text gets the decoder positions that the task tokens and every decoding step leave
  // free. With 448 positions and a reserve of 228, up to 220 earlier tokens are kept, the most
  // recent ones. With 228 positions or fewer, no earlier text is kept.
  const std::size_t limit = model.config.max_target_positions > kPromptReserve
                                ? model.config.max_target_positions - kPromptReserve
                                : 0;
  auto kept = prev_tokens.last(std::min(prev_tokens.size(), limit));
  platform::diag("[whisper] decode: {} prev_tokens: {}", kept.size(),
                 quote_for_log(model.tokenizer.decode(kept, true)));

  std::vector<std::uint32_t> tokens;
  tokens.reserve(kept.size() + kPromptReserve);
  // The previous-text marker is added only when there is earlier text to follow it.
  if (!kept.empty()) {
    tokens.push_back(model.prev_token);
    tokens.insert(tokens.end(), kept.begin(), kept.end());
  }
  tokens.insert(tokens.end(), {model.sot_token, model.transcribe_token, model.no_timestamps_token});
  // Generated tokens start at `prompt_len`; everything before it is prompt.
  const std::size_t prompt_len = tokens.size();

  DecodeResult result;
  try {
    auto& backend = model.model.backend();
    for (std::size_t step = 0; step < kMaxDecodeSteps; ++step) {
      // The sequence grows by one token per step. Only step 0 flushes, so later steps reuse the
      // cached positions of the shared prefix.
      auto hidden = model.model.decode(tokens, audio_features, step == 0);
      if (!hidden) return std::unexpected(EngineError::tensor(hidden.error().message));
      auto logits = model.model.logits(*hidden);
      if (!logits) return std::unexpected(EngineError::tensor(logits.error().message));
      std::uint32_t next = backend.argmax(*logits, 0);
      // End-of-text is never appended. A loop that runs out of steps leaves `ended_by_eot` false,
      // and `is_degenerate` counts that as unusable.
      if (next == model.eot_token) {
        result.ended_by_eot = true;
        break;
      }
      tokens.push_back(next);
    }
  } catch (const tensor::Failure& e) {
    return std::unexpected(EngineError::tensor(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::tensor("out of memory"));
  }

  // Only text tokens count; timestamps and other special tokens sit at and above
  // end-of-text.
  for (std::size_t i = prompt_len; i < tokens.size(); ++i)
    if (tokens[i] < model.eot_token) result.tokens.push_back(tokens[i]);
  // The model often repeats settled text whose speech the audio still holds before
  // the new text.
  const auto heard = echo.value_or(kept);
  // Removes the longest prefix shared with `heard`. With output [5,6,7,8] and `heard` [5,6,9], the
  // result is [7,8]; if the first token differs, nothing is removed.
  result.tokens.erase(result.tokens.begin(), std::ranges::mismatch(result.tokens, heard).in1);

  platform::diag("[whisper] decoded: {}", model.tokenizer.decode(result.tokens, true));
  return result;
}

} // namespace talmoro::whisper
