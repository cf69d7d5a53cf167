#include "app/soft_wrap.h"

#include <algorithm>

#include <imgui.h>

#include "platform/utf8.h"

namespace talmoro::app {

namespace {

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The blanks at which the toolkit's word wrap breaks a line, and their length at
// byte `at` of `text` (0 when there is none).
std::size_t blank_at(std::string_view text, std::size_t at) {
  if (text[at] == ' ' || text[at] == '\t') return 1;
  if (text.substr(at, 3) == "\xE3\x80\x80") return 3; // U+3000 IDEOGRAPHIC SPACE
  return 0;
}

std::size_t inserted_before(const std::vector<SoftBreak>& breaks, std::size_t pos) {
  std::size_t count = 0;
  for (const SoftBreak& b : breaks) {
    if (b.at >= pos) break;
    if (!b.replaces_space) ++count;
  }
  return count;
}

} // namespace

WrappedText wrap_for_editing(std::string_view text, const ImFont& font, float width) {
  const std::u32string chars = platform::utf8_to_utf32(text);
  // The text re-encoded, so that byte offsets and characters correspond one to one.
  const std::string bytes = platform::utf32_to_utf8(chars);
  std::vector<std::size_t> char_at(bytes.size() + 1, 0);
  for (std::size_t i = 0, at = 0; i < chars.size(); at += utf8_length(chars[i]), ++i)
    char_at[at] = i;
  char_at[bytes.size()] = chars.size();

  std::vector<std::size_t> replaced, inserted; // character indices in `chars`
  const char* const base = bytes.data();
  for (std::size_t line = 0; line <= bytes.size();) {
    std::size_t line_end = bytes.find('\n', line);
    if (line_end == std::string::npos) line_end = bytes.size();
    for (std::size_t s = line; s < line_end;) {
      auto wrap =
          static_cast<std::size_t>(font.CalcWordWrapPositionA(1.0f, base + s, base + line_end, width) - base);
      if (wrap <= s) wrap = s + utf8_length(chars[char_at[s]]); // at least one character per line
      if (wrap >= line_end) break;
      std::size_t next = wrap;
      std::size_t last_blank = 0;
      while (next < line_end) {
        const std::size_t blank = blank_at(bytes, next);
        if (blank == 0) break;
        last_blank = next;
        next += blank;
      }
      if (next >= line_end) break; // only blanks follow: they end the line
      if (next > wrap && bytes[last_blank] == ' ')
        replaced.push_back(char_at[last_blank]);
      else
        inserted.push_back(char_at[next]);
      s = next;
    }
    line = line_end + 1;
  }

  WrappedText out;
  out.shown.reserve(chars.size() + inserted.size());
  auto r = replaced.begin();
  auto n = inserted.begin();
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (n != inserted.end() && *n == i) {
      out.breaks.push_back({out.shown.size(), false});
      out.shown += U'\n';
      ++n;
    }
    if (r != replaced.end() && *r == i) {
      out.breaks.push_back({out.shown.size(), true});
      out.shown += U'\n';
      ++r;
      continue;
    }
    out.shown += chars[i];
  }
  return out;
}

std::optional<std::vector<SoftBreak>> find_soft_breaks(std::u32string_view shown, std::u32string_view text) {
  std::vector<SoftBreak> breaks;
  std::size_t j = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (j < text.size() && shown[i] == as_held(text[j])) {
      ++j;
    } else if (shown[i] != U'\n') {
      return std::nullopt;
    } else if (j < text.size() && text[j] == U' ') {
      breaks.push_back({i, true});
      ++j;
    } else {
      breaks.push_back({i, false});
    }
  }
  if (j != text.size()) return std::nullopt;
  return breaks;
}

std::size_t shown_to_text(const std::vector<SoftBreak>& breaks, std::size_t pos) {
  return pos - inserted_before(breaks, pos);
}

std::size_t text_to_shown(const std::vector<SoftBreak>& breaks, std::size_t pos) {
  std::size_t count = 0;
  for (const SoftBreak& b : breaks) {
    if (b.replaces_space) continue;
    // The break stands before the transcript's character at b.at - count.
    if (b.at - count > pos) break;
    ++count;
  }
  return pos + count;
}

std::u32string text_of_range(std::u32string_view text, const std::vector<SoftBreak>& breaks,
                             std::size_t begin, std::size_t end) {
  const std::size_t from = std::min(shown_to_text(breaks, begin), text.size());
  const std::size_t to = std::clamp(shown_to_text(breaks, end), from, text.size());
  return std::u32string(text.substr(from, to - from));
}

EditedText apply_edit(const Edit& edit) {
  const std::u32string_view before = edit.before.shown;
  const std::u32string_view after = edit.after;
  const std::vector<SoftBreak>& breaks = edit.before.breaks;

  // The edit starts where the selection (or the cursor) was, or where the cursor is
  // now (after a Backspace), whichever is first: text that equals its neighbour is
  // then placed where it was typed, not before a soft break next to it.
  const std::size_t limit = std::min({before.size(), after.size(), edit.edit_start, edit.cursor_after});
  std::size_t start = 0;
  while (start < limit && as_held(before[start]) == after[start])
    ++start;
  std::size_t tail = 0;
  while (tail < before.size() - start && tail < after.size() - start &&
         as_held(before[before.size() - 1 - tail]) == after[after.size() - 1 - tail])
    ++tail;

  EditedText out;
  out.breaks_ = breaks;
  out.start_ = start;
  out.removed_ = before.size() - start - tail;
  out.inserted_ = after.size() - start - tail;
  out.text_start_ = shown_to_text(breaks, start);
  out.text_end_ = shown_to_text(breaks, start + out.removed_);

  const bool took_inserted_break =
      out.inserted_ == 0 && out.removed_ == 1 &&
      std::ranges::any_of(breaks, [&](const SoftBreak& b) { return b.at == start && !b.replaces_space; });
  if (took_inserted_break) {
    // The break stood before the transcript's character at text_start_.
    const bool backspace = edit.cursor_before > start;
    out.text = edit.text;
    if (backspace && out.text_start_ > 0) {
      out.joined_ = out.text_start_ - 1;
    } else if (!backspace && out.text_start_ < edit.text.size()) {
      out.joined_ = out.text_start_;
    } else {
      out.cursor = out.position(edit.cursor_after); // nothing before or after it to join
      return out;
    }
    out.text.erase(*out.joined_, 1);
    out.cursor = *out.joined_;
    return out;
  }

  out.text.reserve(edit.text.size() + out.inserted_);
  out.text.append(edit.text.substr(0, out.text_start_));
  out.text.append(after.substr(start, out.inserted_));
  out.text.append(edit.text.substr(out.text_end_));
  out.cursor = out.position(edit.cursor_after);
  return out;
}

std::size_t EditedText::position(std::size_t shown_pos) const {
  if (joined_) {
    const std::size_t before = shown_to_text(breaks_, shown_pos <= start_ ? shown_pos : shown_pos + 1);
    return before > *joined_ ? before - 1 : before;
  }
  if (shown_pos <= start_) return std::min(shown_to_text(breaks_, shown_pos), text.size());
  if (shown_pos < start_ + inserted_) return text_start_ + (shown_pos - start_);
  const std::size_t before = shown_to_text(breaks_, shown_pos - inserted_ + removed_);
  return std::min(before - (text_end_ - text_start_) + inserted_, text.size());
}

} // namespace talmoro::app
