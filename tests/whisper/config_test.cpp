#include "whisper/config.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace talmoro::whisper {
namespace {

constexpr const char* kFields = R"("num_mel_bins": 128, "max_source_positions": 1500, "d_model": 32,
    "encoder_attention_heads": 4, "encoder_layers": 2, "vocab_size": 51866, "max_target_positions": 448,
    "decoder_attention_heads": 4, "decoder_layers": 2)";

TEST(ConfigParse, RefusesDeepNestingWithoutOverflowingTheStack) {
  // Printing or copying these values for an error text would overflow the stack.
  const std::string deep = std::string(80'000, '[') + "1" + std::string(80'000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"number field", std::string("{") + kFields + R"(, "d_model": )" + deep + "}"},
      {"suppressed token", std::string("{") + kFields + R"(, "suppress_tokens": [1, )" + deep + "]}"},
      {"unknown field", std::string("{") + kFields + R"(, "extra": )" + deep + "}"},
  };
  for (const auto& [name, text] : cases) {
    auto config = Config::parse(text);
    ASSERT_FALSE(config) << name;
    EXPECT_EQ(config.error(), "the JSON text is nested too deeply") << name;
  }
  // The nesting of real files, a list of pairs in a list, is fine.
  auto config =
      Config::parse(std::string("{") + kFields +
                    R"(, "forced_decoder_ids": [[1, null], [2, 50360]], "suppress_tokens": [1, 2]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->suppress_tokens, (std::vector<std::uint32_t>{1, 2}));
}

// The reader's time grows with the file, not with its square: a file of many keys
// whose values are objects reads at once.
TEST(ConfigParse, ReadsAFileOfManyKeys) {
  std::string text = std::string("{") + kFields;
  for (int i = 0; i < 200'000; ++i)
    text += ",\"k" + std::to_string(i) + "\":{}";
  auto config = Config::parse(text + R"(, "suppress_tokens": [7]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->d_model, 32u);
  EXPECT_EQ(config->suppress_tokens, std::vector<std::uint32_t>{7});
}

} // namespace
} // namespace talmoro::whisper
