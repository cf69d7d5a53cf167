// The byte-level alphabet: each of the 256 byte values is one visible character, so
// BPE can work on text of any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmoro::tokenizer {

// The bytes a token stands for, or none when it holds a character outside the
// byte-level alphabet. `token` is UTF-8.
std::optional<std::string> byte_level_to_bytes(std::string_view token);

// The regular expression with which the byte-level pre-tokenizer splits text.
inline constexpr std::string_view kByteLevelSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

} // namespace talmoro::tokenizer
