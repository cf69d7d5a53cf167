#include "tokenizer/file_reader.h"

#include <fmt/format.h>

namespace talmoro::tokenizer {
namespace {

using nlohmann::json;

// Real files nest a few levels. Checking, printing or copying a JSON value recurses
// once per level, so a hostile file nested tens of thousands deep would overflow the
// stack; anything deeper than this is refused while reading.
constexpr std::size_t kMaxDepth = 64;

class Reader : public nlohmann::json_sax<json> {
public:
  explicit Reader(TokenizerFile& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return value(json()); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override {
    if (mode_ == Mode::Vocab) return vocab_entry(std::nullopt);
    return value(json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == Mode::Vocab) return vocab_entry(v);
    return value(json(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (mode_ == Mode::Vocab) return vocab_entry(std::nullopt);
    return value(json(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON text"); }

  bool string(string_t& v) override {
    switch (mode_) {
    case Mode::Vocab: return vocab_entry(std::nullopt);
    case Mode::Merges: {
      // "left right": two tokens with exactly one space between them.
      const auto space = v.find(' ');
      merge(space != 0 && space != std::string::npos && space + 1 < v.size() &&
            v.find(' ', space + 1) == std::string::npos);
      return true;
    }
    case Mode::MergePair:
      if (v.empty()) pair_ok_ = false;
      ++pair_parts_;
      return true;
    case Mode::Tree: return value(json(std::move(v)));
    }
    return true;
  }

  bool key(string_t& k) override {
    if (mode_ == Mode::Vocab)
      vocab_key_ = std::move(k);
    else
      keys_.back() = std::move(k);
    return true;
  }

  bool start_object(std::size_t) override {
    if (mode_ == Mode::Vocab) return vocab_entry(std::nullopt);
    if (mode_ != Mode::Tree) return not_a_pair();
    if (at_model_member("vocab")) {
      out_.has_vocab = true;
      mode_ = Mode::Vocab;
      return true;
    }
    return open(json::object());
  }

  bool end_object() override {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Tree;
      return true;
    }
    return close();
  }

  bool start_array(std::size_t) override {
    switch (mode_) {
    case Mode::Vocab: return vocab_entry(std::nullopt);
    case Mode::Merges:
      mode_ = Mode::MergePair;
      pair_parts_ = 0;
      pair_ok_ = true;
      return true;
    case Mode::MergePair: return not_a_pair();
    case Mode::Tree: break;
    }
    if (at_model_member("merges")) {
      out_.has_merges = true;
      mode_ = Mode::Merges;
      return true;
    }
    return open(json::array());
  }

  bool end_array() override {
    switch (mode_) {
    case Mode::MergePair:
      merge(pair_ok_ && pair_parts_ == 2);
      mode_ = Mode::Merges;
      return true;
    case Mode::Merges: mode_ = Mode::Tree; return true;
    default: return close();
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(fmt::format("the tokenizer file is not valid JSON: {}", e.what()));
  }

private:
  enum class Mode { Tree, Vocab, Merges, MergePair };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  void merge(bool is_pair) {
    ++out_.merge_count;
    if (!is_pair && !out_.first_bad_merge) out_.first_bad_merge = out_.merge_count;
  }

  // Anything but text inside a merge: no pair, and not worth walking further.
  bool not_a_pair() { return fail(fmt::format("merge {} is not a pair of tokens", out_.merge_count + 1)); }

  bool vocab_entry(std::optional<std::uint64_t> id) {
    if (!id) return fail(fmt::format("token \"{}\" has no valid id", vocab_key_));
    out_.vocab.emplace_back(std::move(vocab_key_), id);
    return true;
  }

  // True when the next value is `name` inside the top-level "model" object.
  bool at_model_member(std::string_view name) const {
    return stack_.size() == 2 && stack_[1]->is_object() && keys_[0] == "model" && keys_[1] == name &&
           stack_[0]->is_object();
  }

  // Puts `v` where the document is at and returns its new place.
  json* place(json&& v) {
    if (stack_.empty()) {
      out_.rest = std::move(v);
      return &out_.rest;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[keys_.back()];
    slot = std::move(v);
    return &slot;
  }

  bool value(json&& v) {
    if (mode_ == Mode::Vocab) return vocab_entry(std::nullopt);
    if (mode_ != Mode::Tree) return not_a_pair();
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) return fail("the tokenizer file is nested too deeply");
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  TokenizerFile& out_;
  std::string error_;
  Mode mode_ = Mode::Tree;
  std::vector<json*> stack_;      // the open containers of the tree, outermost first
  std::vector<std::string> keys_; // the current key of each open container
  std::string vocab_key_;
  std::size_t pair_parts_ = 0;
  bool pair_ok_ = true;
};

} // namespace

std::expected<TokenizerFile, std::string> read_tokenizer_file(std::string_view text) {
  TokenizerFile file;
  Reader reader(file);
  if (!json::sax_parse(text, &reader) || !reader.error().empty())
    return std::unexpected(reader.error().empty() ? std::string("the tokenizer file is not valid JSON")
                                                  : reader.error());
  return file;
}

} // namespace talmoro::tokenizer
