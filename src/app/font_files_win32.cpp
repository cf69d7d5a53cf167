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
  // The fonts Windows installs for the scripts Segoe UI lacks, the common choice
  // first where several serve one script.
  std::vector<FontFace> scripts;
  for (const char* name : {
           "msyh.ttc",     // Microsoft YaHei: Chinese, and the kana and Hangul it also has
           "YuGothR.ttc",  // Yu Gothic: Japanese
           "malgun.ttf",   // Malgun Gothic: Korean
           "Nirmala.ttc",  // Nirmala UI: the scripts of India and Sri Lanka (Windows 11)
           "Nirmala.ttf",  // (Windows 10)
           "LeelawUI.ttf", // Leelawadee UI: Thai, Lao
           "KhmerUI.ttf",  // Khmer UI
           "mmrtext.ttf",  // Myanmar Text
           "ebrima.ttf",   // Ebrima: Ethiopic and other African scripts
           "himalaya.ttf", // Microsoft Himalaya: Tibetan
           "seguihis.ttf", // Segoe UI Historic
           "seguisym.ttf", // Segoe UI Symbol
           "msjh.ttc",     // Microsoft JhengHei: traditional Chinese beyond YaHei
           "sylfaen.ttf",  // Sylfaen: Armenian and Georgian on older systems
       })
    scripts.push_back({fonts / name, 0});
  files.fallback = [scripts](char32_t) { return scripts; };
  return files;
}

} // namespace talmoro::app
