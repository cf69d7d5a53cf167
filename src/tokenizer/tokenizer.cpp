/*
 * Loads a tokenizer description from JSON text and turns token ids back into text. from_json takes
 * the vocabulary, the merge status and the rest of the document from read_tokenizer_file. It
 * checks every pipeline component with the check_ helpers, whose failures are thrown as LoadError
 * and returned as the error text. It then fills two text-to-id maps and a list of tokens sorted by
 * id, with one entry per id. token_to_id reads the maps, and decode looks each id up in the sorted
 * list through find_token before turning byte-level characters back into bytes.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/regular_file.h"
#include "platform/utf8.h"
#include "tokenizer/byte_level.h"
#include "tokenizer/file_reader.h"
#include "tokenizer/pattern.h"

namespace talmoro::tokenizer {
namespace {

using nlohmann::json;

// What is wrong with the file; caught at the top of the load and returned as text.
struct LoadError {
  std::string text;
};

// Every caller of fail shown here runs inside from_json's try block, so the first failed check
// ends the load with its message.
[[noreturn]] void fail(std::string text) { throw LoadError{std::move(text)}; }

// Gives nullptr both for a missing key and for a value that is not an object, so callers can chain
// lookups such as member(*pattern, "Regex") without checking the type first.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string type_of(const json& component, std::string_view what) {
  const json* type = member(component, "type");
  if (!type || !type->is_string()) fail(fmt::format("the {} has no type", what));
  return type->get<std::string>();
}

void check_regex(std::string_view pattern, std::string_view what) {
  if (auto ok = check_pattern(pattern); !ok)
    fail(fmt::format("invalid {} pattern \"{}\": {}", what, pattern, ok.error()));
}

// A pattern is {"Regex": "..."} or {"String": "..."}; the latter matches literally.
void check_pattern_member(const json& component, std::string_view what) {
  const json* pattern = member(component, "pattern");
  // Regex is tried first. A String pattern needs no compiling, so it passes as soon as it is a
  // string. A pattern with neither as a string, or no pattern at all, fails.
  if (const json* regex = pattern ? member(*pattern, "Regex") : nullptr; regex && regex->is_string()) {
    check_regex(regex->get_ref<const std::string&>(), what);
    return;
  }
  if (const json* literal = pattern ? member(*pattern, "String") : nullptr; literal && literal->is_string())
    return;
  fail(fmt::format("the {} has no pattern", what));
}

const json& list_member(const json& component, std::string_view key, std::string_view what) {
  const json* list = member(component, key);
  if (!list || !list->is_array()) fail(fmt::format("the {} sequence has no \"{}\" list", what, key));
  return *list;
}

// Decoding never normalises or splits text, but a file whose patterns do not compile
// or whose steps this tokenizer does not know is refused, rather than half-read.
void check_normalizer(const json& normalizer) {
  // An absent component reaches here as JSON null and is allowed.
  if (normalizer.is_null()) return;
  const std::string type = type_of(normalizer, "normalizer");
  if (type == "Sequence") {
    // Steps are checked recursively, so nested sequences are accepted. The first bad step ends the
    // load.
    for (const json& step : list_member(normalizer, "normalizers", "normalizer"))
      check_normalizer(step);
  } else if (type == "Replace") {
    check_pattern_member(normalizer, "normalizer");
  } else {
    fail(fmt::format("unsupported normalizer type: {}", type));
  }
}

void check_pre_tokenizer(const json& pre_tokenizer) {
  if (pre_tokenizer.is_null()) return;
  const std::string type = type_of(pre_tokenizer, "pre-tokenizer");
  if (type == "Sequence") {
    for (const json& step : list_member(pre_tokenizer, "pretokenizers", "pre-tokenizer"))
      check_pre_tokenizer(step);
  } else if (type == "ByteLevel") {
    const json* use_regex = member(pre_tokenizer, "use_regex");
    // A missing or null use_regex counts as true, and only then is the built-in split pattern
    // compiled as a check. false, or any non-boolean value, skips it.
    if (!use_regex || use_regex->is_null() || (use_regex->is_boolean() && use_regex->get<bool>()))
      check_regex(kByteLevelSplitPattern, "pre-tokenizer");
  } else if (type == "Split") {
    check_pattern_member(pre_tokenizer, "pre-tokenizer");
  } else {
    fail(fmt::format("unsupported pre-tokenizer type: {}", type));
  }
}

void check_post_processor(const json& post_processor) {
  if (post_processor.is_null()) return;
  // These only add tokens around encoded text; decoding does not use them.
  const std::string type = type_of(post_processor, "post-processor");
  if (type == "Sequence") {
    for (const json& step : list_member(post_processor, "processors", "post-processor"))
      check_post_processor(step);
  } else if (type != "ByteLevel" && type != "TemplateProcessing" && type != "RobertaProcessing" &&
             type != "BertProcessing") {
    fail(fmt::format("unsupported post-processor type: {}", type));
  }
}

void check_decoder(const json* decoder) {
  // Unlike the other components, the decoder is required. Only the byte-level one is accepted,
  // because decode reverses byte-level text.
  if (!decoder || decoder->is_null()) fail("the tokenizer has no decoder");
  const std::string type = type_of(*decoder, "decoder");
  if (type != "ByteLevel") fail(fmt::format("unsupported decoder type: {}", type));
}

std::uint32_t token_id(std::optional<std::uint64_t> value, std::string_view token) {
  // The vocabulary's size, one more than its largest id, must fit 32 bits too.
  if (!value || *value >= UINT32_MAX) fail(fmt::format("token \"{}\" has no valid id", token));
  // Example: the largest accepted id is 4294967294, whose vocab_size of 4294967295 still fits.
  // 4294967295 itself is refused.
  return static_cast<std::uint32_t>(*value);
}

// Whisper's "tokenizer.json" takes about 2.5 MB; a file of more than ten times that
// is not one.
constexpr std::uint64_t kMaxTokenizerBytes = 32 << 20;

} // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxTokenizerBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_json(*text);
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto file = read_tokenizer_file(text);
  if (!file) return std::unexpected(file.error());
  const json& doc = file->rest;
  Tokenizer t;
  try {
    if (!doc.is_object()) fail("the tokenizer file is not a JSON object");

    const json* model = member(doc, "model");
    if (!model) fail("the tokenizer has no model");
    if (const std::string type = type_of(*model, "model"); type != "BPE")
      fail(fmt::format("unsupported model type: {}", type));
    // A default-constructed json is null, so each absent component is checked as null and passes.
    const json none;
    const json* normalizer = member(doc, "normalizer");
    const json* pre_tokenizer = member(doc, "pre_tokenizer");
    const json* post_processor = member(doc, "post_processor");
    check_normalizer(normalizer ? *normalizer : none);
    check_pre_tokenizer(pre_tokenizer ? *pre_tokenizer : none);
    check_post_processor(post_processor ? *post_processor : none);
    check_decoder(member(doc, "decoder"));

    if (!file->has_vocab) fail("the BPE model has no vocabulary");
    t.model_ids_.reserve(file->vocab.size());
    const json* added = member(doc, "added_tokens");
    t.tokens_.reserve(file->vocab.size() + (added && added->is_array() ? added->size() : 0));
    for (auto& [token, id_value] : file->vocab) {
      const std::uint32_t id = token_id(id_value, token);
      // The text is copied into tokens_ before it is moved into model_ids_, so these two steps
      // must keep this order.
      t.tokens_.push_back(Token{id, false, token});
      t.model_ids_[std::move(token)] = id;
      // Example: ids 3 and 50 give a vocab_size of 51 in any order. The ids in between have no
      // token, and find_token gives nullptr for them.
      t.vocab_size_ = std::max(t.vocab_size_, id + 1);
    }

    if (const json* merges = member(*model, "merges"); merges && !merges->is_null())
      fail("the BPE model's merges are not a list");
    // The reader records the first merge entry it could not read as a pair, and the load is
    // refused with that entry named.
    if (file->first_bad_merge) fail(fmt::format("merge {} is not a pair of tokens", *file->first_bad_merge));

    if (added && !added->is_null()) {
      if (!added->is_array()) fail("the added tokens are not a list");
      for (const json& entry : *added) {
        const json* content = member(entry, "content");
        if (!content || !content->is_string()) fail("an added token has no content");
        const std::string& token = content->get_ref<const std::string&>();
        const json* id_value = member(entry, "id");
        // An id that is missing, negative or not an integer becomes nullopt and fails in token_id.
        const std::uint32_t id = token_id(id_value && id_value->is_number_unsigned()
                                              ? std::optional(id_value->get<std::uint64_t>())
                                              : std::nullopt,
                                          token);
        const json* special = member(entry, "special");
        // When content repeats, added_ids_ keeps the last entry's id. Both entries stay in tokens_
        // until the deduplication below.
        t.added_ids_[token] = id;
        // special is true only for a boolean true. A missing or non-boolean value counts as false.
        t.tokens_.push_back(Token{id, special && special->is_boolean() && special->get<bool>(), token});
        t.vocab_size_ = std::max(t.vocab_size_, id + 1);
      }
    }
  } catch (const LoadError& e) {
    return std::unexpected(e.text);
  }
  // Where two tokens share an id the later one counts, so added tokens override the
  // vocabulary.
  std::stable_sort(t.tokens_.begin(), t.tokens_.end(),
                   [](const Token& a, const Token& b) { return a.id < b.id; });
  // Walking backwards, unique keeps the first of each run it meets, which is the last one in
  // forward order, and packs the survivors at the back. Example: 5 (vocabulary), 5 (added), 7 read
  // backwards as 7, 5 added, 5 vocabulary. The kept 7 and 5 added end up at the tail, base()
  // points at the first of them, and erase drops the front.
  auto last_of_each = std::unique(t.tokens_.rbegin(), t.tokens_.rend(),
                                  [](const Token& a, const Token& b) { return a.id == b.id; });
  t.tokens_.erase(t.tokens_.begin(), last_of_each.base());
  return t;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = added_ids_.find(token); it != added_ids_.end()) return it->second;
  if (auto it = model_ids_.find(token); it != model_ids_.end()) return it->second;
  return std::nullopt;
}

const Tokenizer::Token* Tokenizer::find_token(std::uint32_t id) const {
  // The binary search relies on tokens_ being sorted by id with one entry per id, which is how
  // from_json leaves it. An id in a gap or past the end gives nullptr.
  auto it = std::lower_bound(tokens_.begin(), tokens_.end(), id,
                             [](const Token& t, std::uint32_t v) { return t.id < v; });
  return it != tokens_.end() && it->id == id ? &*it : nullptr;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  std::string bytes;
  for (const std::uint32_t id : ids) {
    const Token* token = find_token(id);
    if (!token || (skip_special && token->special)) continue;
    // A token with characters outside the byte-level alphabet stands for its own text.
    if (auto token_bytes = byte_level_to_bytes(token->text))
      bytes += *token_bytes;
    else
      bytes += token->text;
  }
  // Bytes are turned into UTF-8 once, over the whole joined string. A character whose bytes are
  // split across tokens therefore still decodes whole.
  return platform::utf8_lossy(bytes);
}

} // namespace talmoro::tokenizer
