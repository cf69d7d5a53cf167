// A byte-level BPE tokenizer read from the model hub's "tokenizer.json": the id of a
// token text, and ids back to text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talmoro::tokenizer {

class Tokenizer {
public:
  // Reads and checks the file; the error is a text that says what is wrong with it.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  // The same from the file's contents.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  // The id of a token text; added tokens take precedence over the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Joins the tokens of `ids` and turns their byte-level characters back into bytes;
  // bytes that are not UTF-8 become U+FFFD. Ids without a token are left out, and so
  // are special tokens when `skip_special` is set. Never fails: every id either has a
  // token or is left out, and any byte sequence has a lossy UTF-8 form.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special) const;

  // One more than the largest id that has a token.
  std::uint32_t vocab_size() const { return vocab_size_; }

private:
  // Not noexcept on purpose: the standard library then keeps each key's hash in its
  // node, which makes lookups in a 50,000-token table several times faster.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Token {
    std::uint32_t id;
    bool special;
    std::string text;
  };
  const Token* find_token(std::uint32_t id) const;

  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> model_ids_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> added_ids_;
  std::vector<Token> tokens_; // by id, one per id
  std::uint32_t vocab_size_ = 0;
};

} // namespace talmoro::tokenizer
