// UTF-8 text: ill-formed bytes read as U+FFFD, one per maximal ill-formed sequence,
// whether the text stays UTF-8 or becomes code points.
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace talmoro::platform {
namespace {

TEST(Utf8, IllFormedSequencesBecomeOneReplacementCharacterEach) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"a\u00E9\u4E2D\U0001F600"},
      {"\xE4\xB8", U"\uFFFD"}, // cut off
      {"\xE4\xB8"
       "a",
       U"\uFFFDa"},                            // broken by a byte that starts afresh
      {"\xC0\xAF", U"\uFFFD\uFFFD"},           // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"}, // a surrogate
      {"\xFF", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_utf32(c.bytes), c.chars);
    EXPECT_EQ(utf8_lossy(c.bytes), utf32_to_utf8(c.chars));
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
  EXPECT_EQ(utf32_to_utf8(U"\xD800"
                          U"\x110000"),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace talmoro::platform
