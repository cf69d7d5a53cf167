/*
 * Builds the text of a byte-level BPE tokenizer.json whose ids follow Whisper's layout, as a JSON
 * string. whisper_test_tokenizer_json starts from the 256 byte tokens and derives merges with bpe
 * until every test word and piece encodes to one token. It then appends those words, the
 * intermediate merge results and numbered fillers up to id 50256. Special tokens follow as added
 * tokens, and the result is checked against kTestVocabSize.
 */
#include "tokenizer_fixture.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talmoro::fixtures {
namespace {

// First special-token id; ordinary tokens fill ids 0 to 50256.
constexpr std::uint32_t kEndOfText = 50257;

// Emits the one-, two- or three-byte UTF-8 form; byte_tokens passes only code points below 0x800,
// e.g. 0x120 gives 0xC4 0xA0 ("Ġ").
std::string utf8_of(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The byte tokens in vocabulary order: printable bytes stand for themselves, the
// others are shifted to code points from U+0100 on, so every byte is one visible
// character.
std::vector<std::string> byte_tokens() {
  std::vector<std::uint32_t> bytes;
  std::vector<std::uint32_t> chars;
  auto printable = [](std::uint32_t b) {
    return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
  };
  // Bytes '!'..'~', 0xA1..0xAC and 0xAE..0xFF (188 in all) come first as themselves, so they take
  // ids 0 to 187.
  for (std::uint32_t b = 0; b < 256; ++b)
    if (printable(b)) bytes.push_back(b), chars.push_back(b);
  std::uint32_t shifted = 0;
  // The other 68 bytes map to U+0100..U+0143 in byte order; space is the 33rd of them, so it
  // becomes U+0120 "Ġ" at id 188+32=220.
  for (std::uint32_t b = 0; b < 256; ++b)
    if (!printable(b)) bytes.push_back(b), chars.push_back(256 + shifted++);
  std::vector<std::string> tokens;
  for (auto c : chars)
    tokens.push_back(utf8_of(c));
  return tokens;
}

// Splits a UTF-8 string into its characters.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Sequence length comes from the lead byte alone, and continuation bytes are not checked, so
    // the input must be valid UTF-8.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Byte-level BPE over one word: repeatedly merges the adjacent pair of lowest rank.
std::vector<std::string> bpe(std::string_view word,
                             const std::map<std::pair<std::string, std::string>, std::size_t>& ranks) {
  auto parts = characters(word);
  for (;;) {
    // best == parts.size() means no ranked pair has been found yet.
    std::size_t best = parts.size();
    std::size_t best_rank = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks.find({parts[i], parts[i + 1]});
      if (it != ranks.end() && it->second < best_rank) best = i, best_rank = it->second;
    }
    // No adjacent pair has a rank, so the split is final.
    if (best == parts.size()) return parts;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

// Formats hundredths of a second as seconds with two decimals, e.g. 1502 gives "<|15.02|>".
std::string timestamp_token(unsigned hundredths) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "<|%u.%02u|>", hundredths / 100, hundredths % 100);
  return buf;
}

nlohmann::json added_token(std::uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

} // namespace

std::string whisper_test_tokenizer_json() {
  std::vector<std::string> tokens = byte_tokens();

  // Merges are added word by word at the lowest priority, always joining the first
  // two pieces that BPE leaves, until the word is one token. Later merges rank below
  // every earlier one, so they never change how an earlier word is split.
  std::map<std::pair<std::string, std::string>, std::size_t> ranks;
  std::vector<std::pair<std::string, std::string>> merges;
  std::vector<std::string> created;
  std::vector<std::string> words(kWordTokens.begin(), kWordTokens.end());
  words.insert(words.end(), kWordPieces.begin(), kWordPieces.end());
  for (const auto& word : words) {
    // The new pair is always one bpe left unmerged, so it is not yet in ranks and each pass
    // removes one piece; with an empty table, "Ġto" goes Ġ|t|o, then Ġt|o, then Ġto, adding two
    // merges.
    for (auto parts = bpe(word, ranks); parts.size() > 1; parts = bpe(word, ranks)) {
      ranks.emplace(std::pair{parts[0], parts[1]}, merges.size());
      merges.emplace_back(parts[0], parts[1]);
      created.push_back(parts[0] + parts[1]);
    }
  }

  // Whole words first, then the pieces the merges pass through on the way.
  std::set<std::string> known(tokens.begin(), tokens.end());
  // known skips any text already present, such as a merge result equal to a byte token or to an
  // earlier word.
  for (const auto& list : {words, created})
    for (const auto& t : list)
      if (known.insert(t).second) tokens.push_back(t);
  while (tokens.size() < kEndOfText) {
    auto filler = "Ġtok" + std::to_string(tokens.size());
    // Fillers are named by the id they get; a clash with an earlier token throws.
    if (!known.insert(filler).second) throw std::logic_error("duplicate filler token " + filler);
    tokens.push_back(std::move(filler));
  }

  nlohmann::json vocab = nlohmann::json::object();
  // A token's id is its position in tokens.
  for (std::uint32_t id = 0; id < tokens.size(); ++id)
    vocab[tokens[id]] = id;
  nlohmann::json merge_list = nlohmann::json::array();
  for (const auto& [a, b] : merges)
    merge_list.push_back(a + " " + b);

  std::vector<std::string> specials = {"<|endoftext|>", "<|startoftranscript|>"};
  for (auto lang : kLanguages)
    specials.push_back("<|" + std::string(lang) + "|>");
  for (const char* t : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>"})
    specials.emplace_back(t);
  // Covers 0 to 30.00 s in 0.02 s steps: 1501 tokens, so 2 + 100 + 6 + 1501 = 1609 specials.
  for (unsigned h = 0; h <= 3000; h += 2)
    specials.push_back(timestamp_token(h));
  // 50257 + 1609 must equal 51866, which guards the id layout given in the header.
  if (kEndOfText + specials.size() != kTestVocabSize) throw std::logic_error("wrong vocabulary size");
  nlohmann::json added = nlohmann::json::array();
  for (std::uint32_t i = 0; i < specials.size(); ++i)
    added.push_back(added_token(kEndOfText + i, specials[i]));

  // The same ByteLevel settings serve as pre-tokenizer, post-processor and decoder.
  const nlohmann::json byte_level = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  nlohmann::json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", std::move(added)},
      {"normalizer", nullptr},
      {"pre_tokenizer", byte_level},
      {"post_processor", byte_level},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", std::move(vocab)},
        {"merges", std::move(merge_list)}}},
  };
  // Pretty-printed with an indent of two spaces.
  return doc.dump(2);
}

} // namespace talmoro::fixtures
