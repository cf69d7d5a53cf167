#include <cstdlib>

#include "app/fonts.h"

namespace talmoro::app {

FontFiles system_font_files() {
  const char* windir = std::getenv("WINDIR");
  const std::filesystem::path fonts =
      std::filesystem::path(windir && *windir ? windir : "C:\\Windows") / "Fonts";
  FontFiles files;
  files.text = {fonts / "segoeui.ttf", fonts / "arial.ttf"};
  files.symbols = {fonts / "seguisym.ttf"};
  return files;
}

} // namespace talmoro::app
