// The tokenizer over the Whisper-shaped test vocabulary: lookups, decoding, and
// reading from disk.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/system_message.h"
#else
#include <cerrno>
#include <cstring>
#endif

#include "platform/regular_file.h"
#include "temp_dir.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer_fixture.h"

namespace talmoro::tokenizer {
namespace {

// Loaded once through a function-local static. If loading throws, the static stays uninitialised
// and the next call tries again, so each test that needs it reports the loader's message.
const Tokenizer& whisper() {
  static const Tokenizer t = [] {
    auto loaded = Tokenizer::from_json(fixtures::whisper_test_tokenizer_json());
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }();
  return t;
}

// A missing token fails the current test and yields UINT32_MAX, an id with no token, which decode
// leaves out.
std::uint32_t id(std::string_view token) {
  auto found = whisper().token_to_id(token);
  EXPECT_TRUE(found) << token;
  return found.value_or(UINT32_MAX);
}

// The byte-level character that stands for byte `b`, written out independently of
// the library: printable Latin-1 stands for itself, the rest counts on from U+0100.
std::string byte_char(unsigned b) {
  // Latin-1 bytes that print keep their own code point. Space, the controls, 0x7F to 0xA0 and 0xAD
  // do not.
  auto printable = [](unsigned x) {
    return (x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || x >= 0xAE;
  };
  unsigned cp = b;
  // Any other byte counts on from 256 by the number of non-printable bytes below it. Space, 0x20,
  // has the 32 bytes 0x00 to 0x1F below it, so it becomes U+0120, the "Ġ" in the vocabulary.
  if (!printable(b)) {
    cp = 256;
    for (unsigned x = 0; x < b; ++x)
      cp += printable(x) ? 0 : 1;
  }
  std::string s;
  // 68 bytes are non-printable, so code points stay at or below 256 + 67 = 323 and fit in two
  // UTF-8 bytes. For example, U+0120 is encoded as C4 A0.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Gives each byte of the input its own byte-level token id, so any byte sequence can be fed to
// decode without encoding text first.
std::vector<std::uint32_t> byte_ids(std::string_view bytes) {
  std::vector<std::uint32_t> ids;
  for (unsigned char b : bytes)
    ids.push_back(id(byte_char(b)));
  return ids;
}

TEST(WhisperTestTokenizer, HasTheWhisperIdLayout) {
  EXPECT_EQ(whisper().vocab_size(), fixtures::kTestVocabSize);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"!", 0},
      {"Ġ", 220},
      {"Ġhello", 256},
      {"Ġworld", 257},
      {"<|endoftext|>", 50257},
      {"<|startoftranscript|>", 50258},
      {"<|en|>", 50259},
      {"<|zh|>", 50260},
      {"<|yue|>", 50358},
      {"<|translate|>", 50359},
      {"<|transcribe|>", 50360},
      {"<|startoflm|>", 50361},
      {"<|startofprev|>", 50362},
      {"<|nospeech|>", 50363},
      {"<|notimestamps|>", 50364},
      {"<|0.00|>", 50365},
      {"<|0.02|>", 50366},
      {"<|1.00|>", 50415},
      {"<|30.00|>", 51865},
  };
  for (const auto& [token, want] : expected)
    EXPECT_EQ(whisper().token_to_id(token), want) << token;
  // Every word and piece is a token of its own, and every id below the special
  // tokens has a token.
  for (auto word : fixtures::kWordTokens)
    EXPECT_TRUE(whisper().token_to_id(word)) << word;
  for (auto piece : fixtures::kWordPieces)
    EXPECT_TRUE(whisper().token_to_id(piece)) << piece;
  // Samples every 997th id below 50257, the first special id, rather than decoding every one.
  for (std::uint32_t i = 0; i < 50257; i += 997) {
    const std::uint32_t one[] = {i};
    EXPECT_FALSE(whisper().decode(one, true).empty()) << i;
  }
}

TEST(WhisperTestTokenizer, UnknownTextsHaveNoId) {
  // Lookup is exact: there is no empty token, "hello" needs its leading "Ġ", timestamps stop at
  // 30.00, and a trailing space does not match.
  for (std::string_view token : {"", "hello", "<|xx|>", "<|30.02|>", "Ġhello "})
    EXPECT_EQ(whisper().token_to_id(token), std::nullopt) << token;
}

TEST(Decode, JoinsTokensAndSkipsSpecialOnesWhenAsked) {
  const std::vector<std::uint32_t> ids = {id("<|startoftranscript|>"),
                                          id("<|en|>"),
                                          id("<|transcribe|>"),
                                          id("<|notimestamps|>"),
                                          id("ĠHello"),
                                          id("Ġworld"),
                                          id("."),
                                          id("Ġtest"),
                                          id("ing"),
                                          id("<|endoftext|>")};
  EXPECT_EQ(whisper().decode(ids, true), " Hello world. testing");
  EXPECT_EQ(whisper().decode(ids, false),
            "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello world. testing<|endoftext|>");
}

TEST(Decode, LeavesOutIdsWithoutAToken) {
  // 51866 is one past "<|30.00|>", the last id, and UINT32_MAX is far beyond it. Both are dropped
  // and the word still joins.
  const std::vector<std::uint32_t> ids = {id("Ġdict"), 51866, UINT32_MAX, id("ation")};
  EXPECT_EQ(whisper().decode(ids, false), " dictation");
  EXPECT_EQ(whisper().decode({}, true), "");
}

TEST(Decode, TurnsEveryByteBackAndReplacesBrokenUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a b\n\t\x01\x7F", "a b\n\t\x01\x7F"},
      {"\xC3\xA9\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3", bad}, // cut off at the end
      {"\xE2\x82"
       "A",
       bad + "A"}, // cut off, the breaking byte kept
      {"\xF0\x9F\x98"
       "x",
       bad + "x"},                                 // one replacement for the whole prefix
      {"\xFF\xFE", bad + bad},                     // never a lead byte
      {"\x80", bad},                               // continuation without lead
      {"\xC0\x80", bad + bad},                     // overlong
      {"\xED\xA0\x80", bad + bad + bad},           // surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad}, // past U+10FFFF
  };
  // Every byte arrives as a separate token, so decode must join the bytes before checking them as
  // UTF-8.
  for (const auto& c : cases)
    EXPECT_EQ(whisper().decode(byte_ids(c.bytes), true), c.text) << c.text;
}

TEST(FromFile, ReadsTheFileOrNamesWhyNot) {
  testing::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  // The temporary stream is flushed and closed at the end of this statement, before from_file
  // opens the file.
  std::ofstream(path) << fixtures::whisper_test_tokenizer_json();
  auto loaded = Tokenizer::from_file(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->token_to_id("<|notimestamps|>"), 50364u);

  // The reason is the system's own.
  const auto absent = dir.path() / "absent.json";
#ifdef _WIN32
  // The expected reason comes from the platform's own message for a missing file, so the test does
  // not depend on its wording or language.
  const std::string reason = platform::system_message(ERROR_FILE_NOT_FOUND);
#else
  const std::string reason = std::strerror(ENOENT);
#endif
  auto missing = Tokenizer::from_file(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open " + platform::path_text(absent) + ": " + reason);
}

} // namespace
} // namespace talmoro::tokenizer
