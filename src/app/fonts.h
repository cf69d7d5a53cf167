// The fonts of the window: one proportional font at the few sizes the panel uses,
// with the Record and Stop symbols (U+23FA, U+23F9) merged in from a symbol font,
// since common text fonts lack them.
//
// The atlas starts with Latin letters only. The glyphs of any other character that
// the body and transcript texts show are added as the text first shows it, from the
// first installed font that has it, and the atlas is built again between two
// frames. So a transcript in any script draws as glyphs, while the atlas holds only
// the characters that were shown and start-up rasterises a few hundred glyphs.
#pragma once

#include <bitset>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace talmoro::app {

// The pixel sizes of the panel's texts.
inline constexpr float kBodyFontSize = 13.0f;
inline constexpr float kHeadingFontSize = 18.0f;

// One face of a font file: collections (".ttc") hold several.
struct FontFace {
  std::filesystem::path file;
  int index = 0;
};

// Where the fonts are looked for.
struct FontFiles {
  // The first usable file of each list is taken.
  std::vector<std::filesystem::path> text;
  std::vector<std::filesystem::path> symbols;
  // The faces that may have a character the fonts taken so far lack, best first.
  std::function<std::vector<FontFace>(char32_t)> fallback;
};

// This system's fonts: DejaVu Sans and Symbola on Linux, with the installed fonts
// that fontconfig finds for other characters; Segoe UI and Segoe UI Symbol on
// Windows, then the fonts Windows has for other scripts.
FontFiles system_font_files();

class TextGlyphs;

// The fonts of every size; the atlas owns them. `body` is the toolkit's default
// font. `glyphs` adds glyphs to the body and size-14 fonts as text needs them.
struct FontSet {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* size20 = nullptr;
  ImFont* size16 = nullptr;
  ImFont* size14 = nullptr;
  std::shared_ptr<TextGlyphs> glyphs;
};

// Adds the panel's fonts to `atlas` and builds it. A font file that is missing,
// unreadable or not a font is passed over: without a text font every size is the
// toolkit's built-in font, and without a symbol font the two symbols are missing.
// `rebuilt` is called after each later build of the atlas (the texture has to go to
// the GPU again). Never fails.
FontSet load_fonts(ImFontAtlas& atlas, FontFiles files, std::function<void()> rebuilt = {});

// The glyphs of the text fonts beyond their first characters. Used on the UI
// thread only; the mapped font files stay mapped as long as it lives.
class TextGlyphs {
public:
  ~TextGlyphs();
  TextGlyphs(const TextGlyphs&) = delete;
  TextGlyphs& operator=(const TextGlyphs&) = delete;

  // Notes the characters of `utf8` that the text fonts lack and that no font has
  // been looked for yet. Cheap when there are none.
  void want(std::string_view utf8);
  // Adds the glyphs of the noted characters from the first face that has each and
  // builds the atlas again; characters that no face has stay as they are. Only
  // between frames. True when the atlas changed.
  bool load_wanted();

private:
  friend FontSet load_fonts(ImFontAtlas&, FontFiles, std::function<void()>);
  struct Face;

  struct TextFont {
    ImFont* font;
    float size;
  };

  TextGlyphs(ImFontAtlas& atlas, FontFiles files, std::function<void()> rebuilt);
  Face* open_face(const FontFace& source);
  Face* face_for(char32_t c);
  int add_config(Face& face, ImFont* merge_into, float size, const unsigned short* ranges);

  ImFontAtlas& atlas_;
  std::vector<TextFont> text_fonts_;
  FontFiles files_;
  std::function<void()> rebuilt_;
  std::vector<std::unique_ptr<Face>> faces_; // in the order they were opened
  Face* text_face_ = nullptr;                // the one whose size the others match
  std::vector<FontFace> failed_;             // files that could not be read as fonts
  std::bitset<0x10000> settled_;             // characters present, or for which no face was found
  std::set<char32_t> wanted_;
};

} // namespace talmoro::app
