// Reads the text of "tokenizer.json" in one pass. The vocabulary and the merges
// (about 50,000 entries each in a real file) are taken as they stream past; only the
// small rest of the document becomes a JSON tree. Building a tree of the whole file
// takes several times longer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talmoro::tokenizer {

struct TokenizerFile {
  // The document without "model" → "vocab" and "model" → "merges".
  nlohmann::json rest;
  bool has_vocab = false;
  // Each token text with its id, in file order; none where the value is no id.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> vocab;
  // Decoding never merges, so of the merges only their shape is kept: how many there
  // are, and the 1-based place of the first that is not a pair of tokens.
  bool has_merges = false;
  std::size_t merge_count = 0;
  std::optional<std::size_t> first_bad_merge;
};

// The error is the JSON reader's message, or says which part has the wrong shape.
std::expected<TokenizerFile, std::string> read_tokenizer_file(std::string_view text);

} // namespace talmoro::tokenizer
