// Soft line breaks of the transcript editor, in the toolkit's built-in font (every
// character as wide as the next): the lines a text wraps into at a given width, and
// edits of the wrapped text mapped back to the transcript.
#include "app/soft_wrap.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app_fixture.h"
#include "platform/utf8.h"

namespace talmoro::app {
namespace {

using platform::utf32_to_utf8;
using platform::utf8_to_utf32;

class SoftWrap : public ::testing::Test {
protected:
  const ImFont& font() const { return *ImGui::GetFont(); }
  // The width of `n` characters, with a little to spare.
  float chars(int n) const {
    return static_cast<float>(n) * font().CalcTextSizeA(font().FontSize, FLT_MAX, 0.0f, "x").x + 0.5f;
  }
  WrappedText wrap(const std::string& text, int width) const {
    return wrap_for_editing(text, font(), chars(width));
  }

  testing::HeadlessImGui imgui;
  struct Frame {
    Frame() { ImGui::NewFrame(); }
    ~Frame() { ImGui::EndFrame(); }
  } frame;
};

// The transcript back from its wrapped form.
std::string unwrapped(const WrappedText& w) {
  std::u32string text;
  auto b = w.breaks.begin();
  for (std::size_t i = 0; i < w.shown.size(); ++i) {
    if (b != w.breaks.end() && b->at == i) {
      if ((b++)->replaces_space) text += U' ';
      continue;
    }
    text += w.shown[i];
  }
  return utf32_to_utf8(text);
}

TEST_F(SoftWrap, TextWrapsIntoLinesNoWiderThanTheWidth) {
  struct Case {
    std::string text;
    int width; // in characters
    std::string shown;
  };
  const Case cases[] = {
      {"the quick brown fox", 11, "the quick\nbrown fox"},
      {"the quick brown fox", 40, "the quick brown fox"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},                        // a word longer than a line is cut
      {"ab  cd", 3, "ab \ncd"},                                   // the last blank of a run breaks
      {"one two\nthree four", 7, "one two\nthree\nfour"},         // line feeds stay as they are
      {"four    ", 4, "four    "},                                // trailing blanks break nothing
      {"a\xF0\x9F\x98\x80 bc de", 5, "a\xF0\x9F\x98\x80 bc\nde"}, // one character past U+FFFF
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    const WrappedText w = wrap(c.text, c.width);
    EXPECT_EQ(utf32_to_utf8(w.shown), c.shown) << c.text;
    EXPECT_EQ(unwrapped(w), c.text);
    const std::string shown = utf32_to_utf8(w.shown);
    for (std::size_t start = 0; start <= shown.size();) {
      std::size_t end = shown.find('\n', start);
      if (end == std::string::npos) end = shown.size();
      std::string line = shown.substr(start, end - start);
      line.erase(line.find_last_not_of(' ') + 1);
      EXPECT_LE(font().CalcTextSizeA(font().FontSize, FLT_MAX, 0.0f, line.c_str()).x, chars(c.width)) << line;
      start = end + 1;
    }
  }
}

TEST_F(SoftWrap, SoftBreaksAreFoundAgainInTheTextTheEditorHolds) {
  const std::string text = "a\xF0\x9F\x98\x80 bcdefgh ij\nkl mn";
  const WrappedText w = wrap(text, 4);
  ASSERT_FALSE(w.breaks.empty());
  std::u32string held = w.shown;
  std::ranges::transform(held, held.begin(), as_held);
  EXPECT_EQ(find_soft_breaks(held, utf8_to_utf32(text)), w.breaks);
  // A text that is not a wrapped form of the transcript has none.
  EXPECT_EQ(find_soft_breaks(U"a\uFFFD bcdX", utf8_to_utf32(text)), std::nullopt);
  EXPECT_EQ(find_soft_breaks(U"a\uFFFD", utf8_to_utf32(text)), std::nullopt);
}

TEST_F(SoftWrap, ACopyOfTheShownTextHoldsTheTranscriptsText) {
  const std::u32string text = U"hello world again abcdefghij";
  const WrappedText w = wrap(utf32_to_utf8(text), 11);
  ASSERT_EQ(w.shown, U"hello world\nagain\nabcdefghij");
  EXPECT_EQ(text_of_range(text, w.breaks, 0, w.shown.size()), text);
  EXPECT_EQ(text_of_range(text, w.breaks, 6, 14), U"world ag");
  const WrappedText cut = wrap("abcdefghij", 4);
  EXPECT_EQ(text_of_range(U"abcdefghij", cut.breaks, 2, 8), U"cdefg"); // "cd\nefg"
}

// One frame of the toolkit's editor: what it held, where the cursor was, and what
// the keys did to it.
struct EditCase {
  const char* name;
  std::string text;
  int width;
  std::size_t cursor;          // in the shown text
  std::size_t selection_start; // == cursor when nothing is selected
  std::size_t erase_before;    // Backspace (1), or the selection's length
  std::size_t erase_after;     // Delete
  std::u32string typed;
  std::string edited;
  std::size_t edited_cursor; // in the transcript
};

TEST_F(SoftWrap, EditsOfTheShownTextChangeTheTranscriptWhereTheyWereMade) {
  // "hello world again" at 11 characters shows "hello world\nagain"; "abcdefghij"
  // at 4 shows "abcd\nefgh\nij".
  const EditCase cases[] = {
      {"typing in a line", "hello world again", 11, 2, 2, 0, 0, U"X", "heXllo world again", 3},
      {"typing at the start of a wrapped line", "hello world again", 11, 12, 12, 0, 0, U"X",
       "hello world Xagain", 13},
      {"typing a word onto the next line", "hello world again", 11, 11, 11, 0, 0, U"s", "hello worlds again",
       12},
      {"Enter after a soft break", "hello world again", 11, 12, 12, 0, 0, U"\n", "hello world \nagain", 13},
      {"Backspace after a soft break in place of a space", "hello world again", 11, 12, 12, 1, 0, U"",
       "hello worldagain", 11},
      {"Backspace after a break inside a word", "abcdefghij", 4, 5, 5, 1, 0, U"", "abcefghij", 3},
      {"Delete before a break inside a word", "abcdefghij", 4, 4, 4, 0, 1, U"", "abcdfghij", 4},
      {"typing over a selection across a soft break", "hello world again", 11, 14, 6, 8, 0, U"Y",
       "hello Yain", 7},
      {"pasting lines", "hello world again", 11, 5, 5, 0, 0, U",\nand", "hello,\nand world again", 10},
      {"an edit after a character past U+FFFF", "\xF0\x9F\x98\x80 hello world", 11, 7, 7, 0, 0, U"X",
       "\xF0\x9F\x98\x80 helloX world", 8},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u32string text = utf8_to_utf32(c.text);
    const WrappedText before = wrap(c.text, c.width);
    // The editor holds characters past U+FFFF as U+FFFD.
    std::u32string after = before.shown;
    std::ranges::transform(after, after.begin(), as_held);
    const std::size_t start =
        std::min(c.cursor, c.selection_start) - (c.selection_start == c.cursor ? c.erase_before : 0);
    const std::size_t erased =
        c.selection_start == c.cursor ? c.erase_before + c.erase_after : c.erase_before;
    after.replace(start, erased, c.typed);
    const Edit edit{text,     before, std::min(c.cursor, c.selection_start),
                    c.cursor, after,  start + c.typed.size()};
    const EditedText edited = apply_edit(edit);
    EXPECT_EQ(utf32_to_utf8(edited.text), c.edited);
    EXPECT_EQ(edited.cursor, c.edited_cursor);
  }
}

TEST_F(SoftWrap, TranscriptPositionsAtAnInsertedBreakShowAtTheStartOfTheNextLine) {
  const WrappedText w = wrap("abcdefghij", 4); // "abcd\nefgh\nij"
  EXPECT_EQ(text_to_shown(w.breaks, 3), 3u);
  EXPECT_EQ(text_to_shown(w.breaks, 4), 5u);
  EXPECT_EQ(text_to_shown(w.breaks, 10), 12u);
  EXPECT_EQ(shown_to_text(w.breaks, 4), 4u);
  EXPECT_EQ(shown_to_text(w.breaks, 5), 4u);
  EXPECT_EQ(shown_to_text(w.breaks, 12), 10u);
  const WrappedText spaced = wrap("hello world again", 11); // "hello world\nagain"
  EXPECT_EQ(text_to_shown(spaced.breaks, 12), 12u);
  EXPECT_EQ(shown_to_text(spaced.breaks, 12), 12u);
}

} // namespace
} // namespace talmoro::app
