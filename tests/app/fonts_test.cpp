// The window's fonts: the symbols of the Record and Stop buttons come from the
// symbol font, missing font files leave the toolkit's own font, never a failure,
// and text of other scripts gains its glyphs as it is shown.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "temp_dir.h"

#include <fstream>
#include <string>

namespace talmoro::app {
namespace {

class Fonts : public ::testing::Test {
protected:
  void SetUp() override { ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(); }
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }

  static bool installed(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths)
      if (std::filesystem::exists(path)) return true;
    return false;
  }
};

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

// Text in the scripts of several of the model's languages: Vietnamese (a letter
// the text font has but the atlas starts without), Chinese, Japanese, Korean,
// Hebrew, Arabic, Devanagari and Thai.
constexpr const char* kScripts = "Tiếng Việt 中文 ひらがな 한국어 עברית العربية हिन्दी ภาษาไทย";
constexpr ImWchar kScriptLetters[] = {0x1EBF, 0x4E2D, 0x3072, 0xD55C, 0x05E2, 0x0639, 0x0939, 0x0E20};

TEST_F(Fonts, TextOfOtherScriptsGainsItsGlyphsInTheTextFontsBeforeTheNextFrame) {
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
