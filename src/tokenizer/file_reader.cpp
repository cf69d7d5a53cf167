#include "tokenizer/file_reader.h"

#include <fmt/format.h>

#include "platform/json_reader.h"

namespace talmoro::tokenizer {
namespace {

// Real files nest a few levels. Checking, printing or copying a JSON value recurses
// once per level, so a hostile file nested tens of thousands deep would overflow the
// stack; anything deeper than this is refused while reading.
constexpr std::size_t kMaxDepth = 64;

// The document is built by the JSON reader underneath, but for the vocabulary and
// the merges, which are taken here as they stream past.
class Reader : public platform::JsonReader {
public:
  explicit Reader(TokenizerFile& out) : JsonReader(kMaxDepth, RepeatedKeys::LastWins), out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return mode_ == Mode::Tree ? JsonReader::null() : not_in_tree(); }
  bool boolean(bool v) override { return mode_ == Mode::Tree ? JsonReader::boolean(v) : not_in_tree(); }
  bool number_integer(number_integer_t v) override {
    return mode_ == Mode::Tree ? JsonReader::number_integer(v) : not_in_tree();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == Mode::Vocab) return vocab_entry(v);
    return mode_ == Mode::Tree ? JsonReader::number_unsigned(v) : not_in_tree();
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return mode_ == Mode::Tree ? JsonReader::number_float(v, text) : not_in_tree();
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
    case Mode::Tree: return JsonReader::string(v);
    }
    return true;
  }

  bool key(string_t& k) override {
    if (mode_ != Mode::Vocab) return JsonReader::key(k);
    vocab_key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t elements) override {
    if (mode_ != Mode::Tree) return not_in_tree();
    if (next_value_at({"model", "vocab"})) {
      out_.has_vocab = true;
      mode_ = Mode::Vocab;
      return true;
    }
    return JsonReader::start_object(elements);
  }

  bool end_object() override {
    if (mode_ != Mode::Vocab) return JsonReader::end_object();
    mode_ = Mode::Tree;
    return true;
  }

  bool start_array(std::size_t elements) override {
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
    if (next_value_at({"model", "merges"})) {
      out_.has_merges = true;
      mode_ = Mode::Merges;
      return true;
    }
    return JsonReader::start_array(elements);
  }

  bool end_array() override {
    switch (mode_) {
    case Mode::MergePair:
      merge(pair_ok_ && pair_parts_ == 2);
      mode_ = Mode::Merges;
      return true;
    case Mode::Merges: mode_ = Mode::Tree; return true;
    default: return JsonReader::end_array();
    }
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

  // A value that is no id in the vocabulary, or no token inside the merges.
  bool not_in_tree() { return mode_ == Mode::Vocab ? vocab_entry(std::nullopt) : not_a_pair(); }

  bool vocab_entry(std::optional<std::uint64_t> id) {
    if (!id) return fail(fmt::format("token \"{}\" has no valid id", vocab_key_));
    out_.vocab.emplace_back(std::move(vocab_key_), id);
    return true;
  }

  TokenizerFile& out_;
  std::string error_;
  Mode mode_ = Mode::Tree;
  std::string vocab_key_;
  std::size_t pair_parts_ = 0;
  bool pair_ok_ = true;
};

} // namespace

std::expected<TokenizerFile, std::string> read_tokenizer_file(std::string_view text) {
  TokenizerFile file;
  Reader reader(file);
  if (reader.read(text) && reader.error().empty()) {
    file.rest = std::move(reader.document());
    return file;
  }
  if (!reader.error().empty()) return std::unexpected(reader.error());
  switch (reader.stop()) {
  case Reader::Stop::TooDeep: return std::unexpected("the tokenizer file is nested too deeply");
  case Reader::Stop::Syntax:
    return std::unexpected(fmt::format("the tokenizer file is not valid JSON: {}", reader.syntax_error()));
  default: return std::unexpected("the tokenizer file is not valid JSON");
  }
}

} // namespace talmoro::tokenizer
