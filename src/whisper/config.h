// The Whisper network's configuration record, read from "config.json".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talmoro::whisper {

struct Config {
  std::uint64_t num_mel_bins = 0;
  std::uint64_t max_source_positions = 0;
  std::uint64_t d_model = 0;
  std::uint64_t encoder_attention_heads = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_target_positions = 0;
  std::uint64_t decoder_attention_heads = 0;
  std::uint64_t decoder_layers = 0;
  std::vector<std::uint32_t> suppress_tokens; // optional in the file; empty when absent

  // Parses the JSON text; every key but these ten is ignored. The error is the JSON
  // reader's text.
  static std::expected<Config, std::string> parse(std::string_view json_text);

  bool operator==(const Config&) const = default;
};

} // namespace talmoro::whisper
