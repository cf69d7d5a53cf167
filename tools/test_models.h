// The models that tests and benchmarks run: each is a folder holding
// "config.json", "tokenizer.json" (the test tokenizer) and "model.safetensors".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace talmoro::tools {

struct ModelShape {
  std::uint64_t d_model;
  std::uint64_t encoder_layers, decoder_layers;
  std::uint64_t encoder_heads, decoder_heads;
};

// Small random weights: 128 mel bins, 1500 audio and 448 text positions, the test
// vocabulary of 51,866 tokens, F16.
inline constexpr ModelShape kTinyShape{32, 2, 2, 4, 4};
// The shapes of "openai/whisper-large-v3-turbo", for benchmarks.
inline constexpr ModelShape kFullShape{1280, 32, 4, 20, 20};

std::expected<void, std::string> write_random_model(const std::filesystem::path& dir, const ModelShape& shape,
                                                    std::uint64_t seed);

// A model whose greedy output is `script` (token texts of the test tokenizer, or
// "<0xHH>" for the token of the byte HH, so that any UTF-8 text can be written),
// whatever the audio and the prompt: every token of the script follows the one
// before it, and the first follows "<|notimestamps|>". A script that does not end
// with "<|endoftext|>" starts over after its last token, so decoding never ends. No
// token may appear twice, and a script holds at most 31 tokens.
std::expected<void, std::string> write_scripted_model(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& script);

} // namespace talmoro::tools
