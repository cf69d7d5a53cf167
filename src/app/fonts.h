// The fonts of the window: one proportional font at the few sizes the panel uses,
// with the Record and Stop symbols (U+23FA, U+23F9) merged in from a symbol font,
// since common text fonts lack them.
#pragma once

#include <filesystem>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace talmoro::app {

// The pixel sizes of the panel's texts.
inline constexpr float kBodyFontSize = 13.0f;
inline constexpr float kHeadingFontSize = 18.0f;

// The fonts of every size; the atlas owns them. `body` is the toolkit's
// default font.
struct FontSet {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* size20 = nullptr;
  ImFont* size16 = nullptr;
  ImFont* size14 = nullptr;
};

// Where the two fonts are looked for; the first usable file of each list is taken.
struct FontFiles {
  std::vector<std::filesystem::path> text;
  std::vector<std::filesystem::path> symbols;
};

// This system's usual places: DejaVu Sans and Symbola on Linux, Segoe UI and Segoe
// UI Symbol on Windows.
FontFiles system_font_files();

// Adds the panel's fonts to `atlas` (which then owns their data) and builds it. A
// font file that is missing, unreadable or not a font is passed over: without a
// text font every size is the toolkit's built-in font, and without a symbol font
// the two symbols are missing. Never fails.
FontSet load_fonts(ImFontAtlas& atlas, const FontFiles& files);

} // namespace talmoro::app
