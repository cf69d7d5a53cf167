// The installed fonts, found through the system (fontconfig on Linux): text in the
// scripts of the model's languages gains its glyphs from them as it is shown.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "fonts_fixture.h"

namespace talmoro::app {
namespace {

using SystemFonts = testing::FontAtlasTest;

// Text in the scripts of several of the model's languages: Vietnamese (a letter
// the text font has but the atlas starts without), Chinese, Japanese, Korean,
// Hebrew, Arabic, Devanagari and Thai.
constexpr const char* kScripts = "Tiếng Việt 中文 ひらがな 한국어 עברית العربية हिन्दी ภาษาไทย";
constexpr ImWchar kScriptLetters[] = {0x1EBF, 0x4E2D, 0x3072, 0xD55C, 0x05E2, 0x0639, 0x0939, 0x0E20};

TEST_F(SystemFonts, TextOfOtherScriptsGainsItsGlyphsInTheTextFontsBeforeTheNextFrame) {
  const FontFiles files = system_font_files();
  if (!installed(files.text)) GTEST_SKIP() << "the system fonts are not installed";
  for (ImWchar c : kScriptLetters)
    if (files.fallback(c).empty() && c != 0x1EBF) GTEST_SKIP() << "no installed font has U+" << std::hex << c;
  int builds = 0;
  const FontSet fonts = load_fonts(atlas(), files, [&] { ++builds; });
  for (ImWchar c : kScriptLetters)
    ASSERT_EQ(fonts.body->FindGlyphNoFallback(c), nullptr) << "the atlas starts with U+" << std::hex << c;

  fonts.glyphs->want(kScripts);
  EXPECT_TRUE(fonts.glyphs->load_wanted());
  EXPECT_EQ(builds, 1);
  ASSERT_TRUE(atlas().IsBuilt());
  for (ImWchar c : kScriptLetters) {
    EXPECT_NE(fonts.body->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    EXPECT_NE(fonts.size14->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    EXPECT_EQ(fonts.heading->FindGlyphNoFallback(c), nullptr) << "the fixed labels' fonts take no new glyphs";
  }
  // A glyph of another script is drawn about as large as a Latin letter.
  const ImFontGlyph* han = fonts.body->FindGlyphNoFallback(0x4E2D);
  const ImFontGlyph* latin = fonts.body->FindGlyphNoFallback('W');
  EXPECT_GT(han->AdvanceX, 0.8f * latin->AdvanceX);
  EXPECT_LT(han->AdvanceX, 1.6f * latin->AdvanceX);

  // Characters already there, or already looked for, cost nothing more.
  fonts.glyphs->want(kScripts);
  EXPECT_FALSE(fonts.glyphs->load_wanted());
  EXPECT_EQ(builds, 1);
}

} // namespace
} // namespace talmoro::app
