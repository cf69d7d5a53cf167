// Soft line breaks for the transcript editor. The toolkit's multi-line editor breaks
// lines only at line feeds, so the editor is handed a copy of the transcript in
// which a line too long for the editor's width is broken: a space where the line
// may break becomes a line feed, and a word too long for a line gets a line feed
// inserted into it. Those soft breaks exist only in the shown copy; every edit of
// the copy is mapped back to the transcript, which never holds one.
//
// Texts here are code points, one per character as the editor counts them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace talmoro::app {

// A line feed of the shown text that the transcript lacks, at index `at` of the
// shown text: in place of a space of the transcript, or inserted before a character
// of a word that does not fit on one line (never before a space or a line feed).
struct SoftBreak {
  std::size_t at = 0;
  bool replaces_space = false;
  bool operator==(const SoftBreak&) const = default;
};

struct WrappedText {
  std::u32string shown;
  std::vector<SoftBreak> breaks; // in increasing order of `at`
};

// The toolkit's editor holds 16-bit characters: a code point past U+FFFF is U+FFFD
// there.
constexpr char32_t as_held(char32_t c) { return c > 0xFFFF ? U'\uFFFD' : c; }

// Breaks each line of `text` into lines no wider than `width` pixels in `font` at
// its own size, where the toolkit's word wrap breaks them: after the last word
// that fits, or inside a word that no line can hold. The blanks at such a break
// stay at the end of the line, the last of them, when it is a space, replaced.
WrappedText wrap_for_editing(std::string_view text, const ImFont& font, float width);

// The soft breaks of `shown`, a wrapped form of `text` as the toolkit's editor
// holds it (code points past U+FFFF read as U+FFFD); none when `shown` is not a
// wrapped form of `text`.
std::optional<std::vector<SoftBreak>> find_soft_breaks(std::u32string_view shown, std::u32string_view text);

// Positions between characters. A position in the shown text maps to the
// transcript position of the character after it; a transcript position at an
// inserted break maps to the start of the line after the break.
std::size_t shown_to_text(const std::vector<SoftBreak>& breaks, std::size_t pos);
std::size_t text_to_shown(const std::vector<SoftBreak>& breaks, std::size_t pos);

// The part of `text` that [begin, end) of its wrapped form shows.
std::u32string text_of_range(std::u32string_view text, const std::vector<SoftBreak>& breaks,
                             std::size_t begin, std::size_t end);

// One frame of editing in the toolkit's editor: the shown text was `before` (the
// wrapped form of `text`) with the cursor at `cursor_before` and a selection
// starting at `edit_start` (the cursor when nothing was selected); it is now `after`
// (as the editor holds it) with the cursor at `cursor_after`.
struct Edit {
  std::u32string_view text;
  const WrappedText& before;
  std::size_t edit_start;
  std::size_t cursor_before;
  std::u32string_view after;
  std::size_t cursor_after;
};

// The transcript after the edit, its cursor, and where the positions of the shown
// text after the edit lie in it. The edit is the one stretch in which `before` and
// `after` differ; deleting only an inserted break (Backspace after it, Delete
// before it) deletes the transcript's character before or after it, since the break
// itself is not there.
class EditedText {
public:
  std::u32string text;
  std::size_t cursor = 0;

  std::size_t position(std::size_t shown_pos) const;

private:
  friend EditedText apply_edit(const Edit& edit);
  std::vector<SoftBreak> breaks_; // of the shown text before the edit
  std::size_t start_ = 0;         // where the edit starts in the shown text
  std::size_t inserted_ = 0;      // characters the edit put into the shown text
  std::size_t removed_ = 0;       // and took out of it
  std::size_t text_start_ = 0;    // the transcript's edited stretch before the edit
  std::size_t text_end_ = 0;
  std::optional<std::size_t> joined_; // the transcript's character that a deleted break took
};
EditedText apply_edit(const Edit& edit);

} // namespace talmoro::app
