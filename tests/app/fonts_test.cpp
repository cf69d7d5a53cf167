// The window's fonts: the symbols of the Record and Stop buttons come from the
// symbol font, missing font files leave the toolkit's own font, never a failure,
// and characters the fonts lack gain their glyphs from the faces that have them.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "fonts_fixture.h"

#include "temp_dir.h"

#include <fstream>
#include <string>

namespace talmoro::app {
namespace {

using Fonts = testing::FontAtlasTest;

std::vector<ImFont*> all_sizes(const FontSet& fonts) {
  return {fonts.body, fonts.heading, fonts.size20, fonts.size16, fonts.size14};
}

TEST_F(Fonts, EverySizeHasTheTextAndTheRecordAndStopSymbols) {
  const FontFiles files = system_font_files();
  if (!installed(files.text) || !installed(files.symbols))
    GTEST_SKIP() << "the system fonts are not installed";
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_TRUE(atlas().IsBuilt());
  const std::pair<ImFont*, float> sizes[] = {{fonts.body, kBodyFontSize},
                                             {fonts.heading, kHeadingFontSize},
                                             {fonts.size20, 20.0f},
                                             {fonts.size16, 16.0f},
                                             {fonts.size14, 14.0f}};
  for (const auto& [font, size] : sizes) {
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, size);
    for (ImWchar c : {ImWchar('R'), ImWchar(0xE9), ImWchar(0x23F9), ImWchar(0x23FA), ImWchar(0xFFFD)})
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c << " at size " << size;
  }
  EXPECT_EQ(atlas().Fonts[0], fonts.body) << "the body font is the default one";
}

TEST_F(Fonts, MissingOrBrokenFilesFallBackToTheBuiltInFont) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "broken.ttf") << "not a font at all";
  const FontFiles files{
      {dir.path() / "missing.ttf", dir.path() / "broken.ttf"}, {dir.path() / "broken.ttf"}, {}};
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_TRUE(atlas().IsBuilt());
  for (ImFont* font : all_sizes(fonts)) {
    ASSERT_NE(font, nullptr);
    EXPECT_NE(font->FindGlyphNoFallback('R'), nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(0x23FA), nullptr);
  }
}

TEST_F(Fonts, ASymbolFontWithoutTheSymbolsIsPassedOver) {
  const FontFiles system = system_font_files();
  // The text font lacks the two symbols, so as the only symbol font it is skipped.
  const FontFiles files{system.text, system.text, {}};
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_NE(fonts.size20, nullptr);
  EXPECT_EQ(fonts.size20->FindGlyphNoFallback(0x23FA), nullptr);
}

TEST_F(Fonts, FallbackFacesAreTriedInOrderAndACharacterWithoutAFaceIsLookedForOnce) {
  const FontFiles system = system_font_files();
  if (!installed(system.text) || !installed(system.symbols))
    GTEST_SKIP() << "the system fonts are not installed";
  testing::TempDir dir;
  std::ofstream(dir.path() / "broken.ttf") << "not a font at all";
  std::vector<char32_t> asked;
  FontFiles files{
      system.text, {}, [&](char32_t c) {
        asked.push_back(c);
        std::vector<FontFace> faces = {{dir.path() / "missing.ttf", 0}, {dir.path() / "broken.ttf", 0}};
        for (const auto& path : system.symbols)
          faces.push_back({path, 0});
        return faces;
      }};
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_EQ(fonts.body->FindGlyphNoFallback(0x23FA), nullptr);

  // U+23FA is in the symbol font only: the missing and broken files before it are
  // passed over.
  fonts.glyphs->want("\u23FA");
  EXPECT_TRUE(fonts.glyphs->load_wanted());
  EXPECT_NE(fonts.body->FindGlyphNoFallback(0x23FA), nullptr);
  EXPECT_NE(fonts.size14->FindGlyphNoFallback(0x23FA), nullptr);
  EXPECT_EQ(asked, std::vector<char32_t>{0x23FA});

  // U+23F9 comes from the face already taken, without asking; no font has U+0378
  // (unassigned), which is looked for once.
  fonts.glyphs->want("\u0378\u23F9");
  EXPECT_TRUE(fonts.glyphs->load_wanted());
  EXPECT_NE(fonts.body->FindGlyphNoFallback(0x23F9), nullptr);
  EXPECT_EQ(fonts.body->FindGlyphNoFallback(0x0378), nullptr);
  fonts.glyphs->want("\u0378");
  EXPECT_FALSE(fonts.glyphs->load_wanted());
  EXPECT_EQ(asked, (std::vector<char32_t>{0x23FA, 0x0378}));
}

} // namespace
} // namespace talmoro::app
