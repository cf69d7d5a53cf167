// A Dear ImGui context whose font atlas the fonts are loaded into.
#pragma once

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

namespace talmoro::testing {

class FontAtlasTest : public ::testing::Test {
protected:
  void SetUp() override { ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(); }
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }

  // Whether any of the files is there.
  static bool installed(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths)
      if (std::filesystem::exists(path)) return true;
    return false;
  }
};

} // namespace talmoro::testing
