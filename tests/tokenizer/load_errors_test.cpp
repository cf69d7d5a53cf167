// What the loader accepts and refuses, on a small tokenizer edited case by case.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace talmoro::tokenizer {
namespace {

using nlohmann::json;

// A minimal BPE tokenizer with vocabulary ids 0 to 4 and added ids 5 and 6, so id 7 and above have
// no token. Each test edits a fresh copy of it.
json small_tokenizer() {
  return json::parse(R"({
    "version": "1.0",
    "added_tokens": [
      {"id": 5, "content": "<|x|>", "special": true},
      {"id": 6, "content": "<|0.00|>", "special": false}
    ],
    "normalizer": null,
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
    "post_processor": {"type": "TemplateProcessing", "single": []},
    "decoder": {"type": "ByteLevel"},
    "model": {
      "type": "BPE",
      "vocab": {"h": 0, "i": 1, "hi": 2, "Ġ": 3, "Ġhi": 4},
      "merges": ["h i", "Ġ hi"]
    }
  })");
}

TEST(Load, AcceptsTheFormatsVariants) {
  // Each variant is an edit to a fresh copy. None of them changes which ids exist, so every
  // variant must load and decode to the same text.
  const std::vector<std::pair<std::string, std::function<void(json&)>>> variants = {
      {"as written", [](json&) {}},
      {"merges as pairs",
       [](json& t) { t["model"]["merges"] = json::parse(R"([["h", "i"], ["Ġ", "hi"]])"); }},
      {"no merges", [](json& t) { t["model"].erase("merges"); }},
      {"patterns that compile",
       [](json& t) {
         // These patterns use a lookahead, Unicode property classes and an inline case flag, so
         // loading them shows the loader compiles real regex syntax, not only literal strings.
         t["normalizer"] = json::parse(R"json({"type": "Sequence", "normalizers": [
             {"type": "Replace", "pattern": {"Regex": "\\s+(?=\\p{Lu})"}, "content": " "},
             {"type": "Replace", "pattern": {"String": "("}, "content": ""}]})json");
         t["pre_tokenizer"] = json::parse(R"json({"type": "Sequence", "pretokenizers": [
             {"type": "Split", "pattern": {"Regex": "(?i:'s|'t)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"},
              "behavior": "Isolated", "invert": false},
             {"type": "ByteLevel", "use_regex": false}]})json");
       }},
  };
  for (const auto& [name, edit] : variants) {
    json doc = small_tokenizer();
    edit(doc);
    // The edited document goes back to text with dump(), because from_json takes the file's text.
    auto t = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(t) << name << ": " << t.error();
    // Traced: 4 is "Ġhi" and decodes to " hi". 5 is special and is skipped. 6 is an added token
    // not marked special, so it stays. 9 has no token and is left out.
    const std::uint32_t ids[] = {4, 5, 6, 9};
    EXPECT_EQ(t->decode(ids, true), " hi<|0.00|>") << name;
    EXPECT_EQ(t->token_to_id("<|x|>"), 5u) << name;
  }
}

// The pushed added token reuses id 2, so that id has two names: the vocabulary's "hi" and the
// special "<|hi|>".
TEST(Load, AddedTokensTakeOverTheIdsTheyShare) {
  json doc = small_tokenizer();
  doc["added_tokens"].push_back({{"id", 2}, {"content", "<|hi|>"}, {"special", true}});
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(t) << t.error();
  const std::uint32_t ids[] = {3, 2, 1};
  // With specials kept, id 2 decodes as the added token, not as "hi". With them skipped it
  // vanishes, leaving only the space from "Ġ" and the "i".
  EXPECT_EQ(t->decode(ids, false), " <|hi|>i");
  EXPECT_EQ(t->decode(ids, true), " i");
  // Both names still look up to 2, so the vocabulary entry is shadowed only when decoding.
  EXPECT_EQ(t->token_to_id("<|hi|>"), 2u);
  EXPECT_EQ(t->token_to_id("hi"), 2u);
}

TEST(Load, TheLargestIdThatFitsGivesTheLargestVocabulary) {
  json doc = small_tokenizer();
  // 4294967294 is one below the 32-bit maximum. The vocabulary size is the largest id plus one,
  // 4294967295, which still fits in 32 bits.
  doc["added_tokens"][0]["id"] = 4294967294;
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->vocab_size(), 4294967295u);
}

TEST(Load, RefusesWhatItCannotUseWithAReason) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error_part;
  };
  // Each case edits a fresh copy and names a fragment that must appear somewhere in the error
  // text, since the check matches a substring, not the whole message.
  const std::vector<Case> cases = {
      {"another model", [](json& t) { t["model"]["type"] = "WordPiece"; },
       "unsupported model type: WordPiece"},
      {"no model", [](json& t) { t.erase("model"); }, "no model"},
      {"another normaliser",
       [](json& t) {
         t["normalizer"] = {{"type", "NFKC"}};
       },
       "unsupported normalizer type: NFKC"},
      {"another pre-tokenizer inside a sequence",
       [](json& t) {
         t["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Metaspace"}}}}};
       },
       "unsupported pre-tokenizer type: Metaspace"},
      {"another decoder",
       [](json& t) {
         t["decoder"] = {{"type", "WordPiece"}};
       },
       "unsupported decoder type: WordPiece"},
      {"no decoder", [](json& t) { t.erase("decoder"); }, "no decoder"},
      {"another post-processor",
       [](json& t) {
         t["post_processor"] = {{"type", "Fancy"}};
       },
       "unsupported post-processor type: Fancy"},
      {"bad split pattern",
       [](json& t) {
         t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(ab"}}}};
       },
       "end pattern with unmatched parenthesis"},
      {"bad replace pattern",
       [](json& t) {
         t["normalizer"] = {{"type", "Sequence"},
                            {"normalizers", {{{"type", "Replace"}, {"pattern", {{"Regex", "[z-a]"}}}}}}};
       },
       "invalid normalizer pattern \"[z-a]\": "},
      {"not JSON", [](json& t) { t = "{\"model\": "; }, "not valid JSON"},
      {"merge of three tokens", [](json& t) { t["model"]["merges"].push_back("h i Ġ"); },
       "merge 3 is not a pair"},
      {"merge of one token",
       [](json& t) {
         // Merges are numbered from 1, and the expected error names entry 2, the one with a
         // trailing space.
         t["model"]["merges"] = {"h i", "hi ", "Ġ hi"};
       },
       "merge 2 is not a pair"},
      {"merge as a list of three",
       [](json& t) {
         // The first pair is well formed, so the refusal falls on the second, three-element list.
         t["model"]["merges"] = {{"h", "i"}, {"h", "i", "Ġ"}};
       },
       "merge 2 is not a pair"},
      {"negative id", [](json& t) { t["model"]["vocab"]["h"] = -1; }, "token \"h\" has no valid id"},
      {"id past 32 bits", [](json& t) { t["added_tokens"][0]["id"] = 4294967296; },
       "token \"<|x|>\" has no valid id"},
      // One more than these would not fit the vocabulary's size.
      {"added id at the 32-bit limit", [](json& t) { t["added_tokens"][0]["id"] = 4294967295; },
       "token \"<|x|>\" has no valid id"},
      {"vocabulary id at the 32-bit limit", [](json& t) { t["model"]["vocab"]["h"] = 4294967295; },
       "token \"h\" has no valid id"},
  };
  for (const auto& c : cases) {
    json doc = small_tokenizer();
    c.edit(doc);
    // The not-JSON case turns the document into a plain string. Its raw text is passed as is,
    // because dumping it would quote it into valid JSON.
    const std::string text = doc.is_string() ? doc.get<std::string>() : doc.dump();
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t) << c.name;
    // ASSERT_FALSE above stops this case before error() would be called on a successful load.
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << c.name << ": " << t.error();
  }
}

TEST(Load, RefusesDeepNestingWithoutOverflowingTheStack) {
  // The small tokenizer's text with `key` set to the raw JSON `value`.
  auto with = [](const std::string& key, const std::string& value) {
    // with() erases the key, then splices the raw value in ahead of the rest of the dump;
    // substr(1) drops the dump's opening brace. The deep text is therefore never parsed by the
    // test itself.
    json doc = small_tokenizer();
    doc.erase(key);
    return "{\"" + key + "\":" + value + "," + doc.dump().substr(1);
  };
  std::string sequences;
  // 60,000 Sequence normalisers nested around one Replace. Each level opens an object and an
  // array, which the matching "]}" loop below closes.
  for (int i = 0; i < 60'000; ++i)
    sequences += R"({"type":"Sequence","normalizers":[)";
  sequences += R"({"type":"Replace","pattern":{"String":"a"},"content":""})";
  for (int i = 0; i < 60'000; ++i)
    sequences += "]}";
  // 200,000 nested empty arrays. The first case puts them under a key the loader does not read, so
  // the refusal cannot depend on the key being used.
  const std::string plain = std::string(200'000, '[') + std::string(200'000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"plain nesting", with("extra", plain)},
      {"plain nesting as the normaliser", with("normalizer", plain)},
      {"nested normalisers", with("normalizer", sequences)},
      {"nested added token id", with("added_tokens", R"([{"id":)" + plain + R"(,"content":"<|y|>"}])")},
  };
  for (const auto& [name, text] : cases) {
    auto t = Tokenizer::from_json(text);
    // A successful load is mapped to an empty string, so it fails this exact-message check instead
    // of reaching error().
    EXPECT_EQ(t ? "" : t.error(), "the tokenizer file is nested too deeply") << name;
  }
  // Real files nest a few levels; a sequence of a dozen normalisers is still fine.
  std::string twelve;
  // Twelve levels built the same way must still load.
  for (int i = 0; i < 12; ++i)
    twelve += R"({"type":"Sequence","normalizers":[)";
  twelve += R"({"type":"Replace","pattern":{"String":"a"},"content":""})";
  for (int i = 0; i < 12; ++i)
    twelve += "]}";
  EXPECT_TRUE(Tokenizer::from_json(with("normalizer", twelve)));
}

} // namespace
} // namespace talmoro::tokenizer
