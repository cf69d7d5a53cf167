// The window's fonts: the symbols of the Record and Stop buttons come from the
// symbol font, and missing font files leave the toolkit's own font, never a failure.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "temp_dir.h"

#include <fstream>

namespace talmoro::app {
namespace {

class Fonts : public ::testing::Test {
protected:
  void SetUp() override { ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(); }
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }
};

TEST_F(Fonts, EverySizeHasTheTextAndTheRecordAndStopSymbols) {
  const FontFiles files = system_font_files();
  for (const auto* list : {&files.text, &files.symbols}) {
    bool found = false;
    for (const auto& path : *list)
      found = found || std::filesystem::exists(path);
    if (!found) GTEST_SKIP() << "the system fonts are not installed";
  }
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
    for (ImWchar c : {ImWchar('R'), ImWchar(0x23F9), ImWchar(0x23FA), ImWchar(0x2019)})
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c << " at size " << size;
  }
  EXPECT_EQ(atlas().Fonts[0], fonts.body) << "the body font is the default one";
}

TEST_F(Fonts, MissingOrBrokenFilesFallBackToTheBuiltInFont) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "broken.ttf") << "not a font at all";
  const FontFiles files{{dir.path() / "missing.ttf", dir.path() / "broken.ttf"}, {dir.path() / "broken.ttf"}};
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_TRUE(atlas().IsBuilt());
  for (ImFont* font : {fonts.body, fonts.heading, fonts.size20, fonts.size16, fonts.size14}) {
    ASSERT_NE(font, nullptr);
    EXPECT_NE(font->FindGlyphNoFallback('R'), nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(0x23FA), nullptr);
  }
}

TEST_F(Fonts, ASymbolFontWithoutTheSymbolsIsPassedOver) {
  const FontFiles system = system_font_files();
  // The text font lacks the two symbols, so as the only symbol font it is skipped.
  const FontFiles files{system.text, system.text};
  const FontSet fonts = load_fonts(atlas(), files);
  ASSERT_NE(fonts.size20, nullptr);
  EXPECT_EQ(fonts.size20->FindGlyphNoFallback(0x23FA), nullptr);
}

} // namespace
} // namespace talmoro::app
