// The stand-in models' vocabulary: token i is the word " w<i>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talmoro::whisper {

inline std::optional<std::string> numbered_words(std::span<const std::uint32_t> ids) {
  std::string text;
  for (auto id : ids)
    text += " w" + std::to_string(id);
  return text;
}

} // namespace talmoro::whisper
