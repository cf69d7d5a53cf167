// The error of one transcription pass.
#pragma once

#include <string>

namespace talmoro::whisper {

struct EngineError {
  enum class Kind {
    Tokenizer, // the generated tokens could not be turned into text
    Tensor,    // a tensor or network operation failed
  };
  Kind kind;
  std::string inner;

  static EngineError tokenizer(std::string text) { return {Kind::Tokenizer, std::move(text)}; }
  static EngineError tensor(std::string text) { return {Kind::Tensor, std::move(text)}; }

  std::string message() const {
    return (kind == Kind::Tokenizer ? "Tokenizer decode error: " : "Tensor/model error: ") + inner;
  }
  bool operator==(const EngineError&) const = default;
};

} // namespace talmoro::whisper
