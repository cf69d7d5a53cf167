#include <cstring>

#include <fontconfig/fontconfig.h>

#include "app/fonts.h"

namespace talmoro::app {

namespace {

// The installed face that fontconfig matches for `c`, as a sans-serif text face of
// the user's language: none when no face has the character, or when the match is a
// colour or bitmap font, which the atlas cannot draw.
std::vector<FontFace> fontconfig_faces(char32_t c) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return {};

  std::vector<FontFace> faces;
  FcChar8* file = nullptr;
  FcChar8* format = nullptr;
  FcCharSet* has = nullptr;
  FcBool colour = FcFalse;
  int index = 0;
  const bool drawable = FcPatternGetString(match, FC_FONTFORMAT, 0, &format) == FcResultMatch &&
                        (std::strcmp(reinterpret_cast<const char*>(format), "TrueType") == 0 ||
                         std::strcmp(reinterpret_cast<const char*>(format), "CFF") == 0) &&
                        !(FcPatternGetBool(match, FC_COLOR, 0, &colour) == FcResultMatch && colour);
  if (drawable && FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
      FcCharSetHasChar(has, c) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // The upper bits name an instance of a variable font; the face is the lower.
    faces.push_back({reinterpret_cast<const char*>(file), index & 0xFFFF});
  }
  FcPatternDestroy(match);
  return faces;
}

} // namespace

FontFiles system_font_files() {
  FontFiles files;
  // Debian's fonts-dejavu-core and fonts-symbola, then other distributions' places.
  files.text = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
                "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"};
  files.symbols = {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                   "/usr/share/fonts/truetype/ancient-scripts/Symbola.ttf",
                   "/usr/share/fonts/TTF/Symbola.ttf", "/usr/share/fonts/gdouros-symbola/Symbola.ttf"};
  // Fontconfig knows every installed font and the characters each has (from its
  // cache), and the user's choices among them.
  files.fallback = fontconfig_faces;
  return files;
}

} // namespace talmoro::app
