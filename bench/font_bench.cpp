// The window's fonts: what they cost at start-up and as text of other scripts
// arrives.
//   - the window shell from start to its first frame (GLFW, the OpenGL context, the
//     fonts and one frame), on the display in DISPLAY, the median of several runs;
//   - the font atlas after start-up: its texture's size and the bytes it takes;
//   - the same after the glyphs of text in several scripts have been loaded, and
//     the time each load of new glyphs and build of the atlas took.
// Usage: build/release/bench/font_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/fonts.h"
#include "app/window_shell.h"

namespace app = talmoro::app;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_atlas(const char* when) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const long long texels = static_cast<long long>(atlas.TexWidth) * atlas.TexHeight;
  std::printf("atlas %s: %d x %d texels, %d glyphs at size %.0f; %.2f MB as RGBA on the GPU\n", when,
              atlas.TexWidth, atlas.TexHeight, atlas.Fonts.empty() ? 0 : atlas.Fonts[0]->Glyphs.Size,
              atlas.Fonts.empty() ? 0.0f : atlas.Fonts[0]->FontSize, static_cast<double>(texels) * 4 / 1e6);
}

// Closes the window at its first frame, noting when that frame came.
class FirstFrame final : public app::WindowApp {
public:
  explicit FirstFrame(Clock::time_point& at) : at_(at) {}
  void update(app::Frame& frame) override {
    ImGui::Begin("bench");
    ImGui::TextUnformatted("Talmoro");
    ImGui::End();
    if (done_) return;
    done_ = true;
    at_ = Clock::now();
    frame.close();
  }

private:
  Clock::time_point& at_;
  bool done_ = false;
};

} // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

  // The fonts alone, in a context without a window.
  {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      ImGui::CreateContext();
      const auto start = Clock::now();
      app::load_fonts(*ImGui::GetIO().Fonts, app::system_font_files());
      times.push_back(ms(Clock::now() - start));
      if (i + 1 == runs) print_atlas("after start-up");
      ImGui::DestroyContext();
    }
    std::printf("fonts loaded in %.1f ms (median of %d)\n", median(times), runs);
  }

  // Text of other scripts as it arrives: a sentence in each of several scripts,
  // then 500 more Chinese characters, each load followed by a build of the atlas.
  {
    ImGui::CreateContext();
    const app::FontSet fonts = app::load_fonts(*ImGui::GetIO().Fonts, app::system_font_files());
    auto load = [&](const std::string& text, const char* what) {
      const auto start = Clock::now();
      fonts.glyphs->want(text);
      fonts.glyphs->load_wanted();
      std::printf("%s: glyphs loaded and atlas built in %.1f ms\n", what, ms(Clock::now() - start));
    };
    load("Tiếng Việt, 中文, ひらがな, 한국어, עברית, العربية, हिन्दी, ภาษาไทย", "a sentence in 8 scripts");
    print_atlas("with 8 scripts");
    std::string han;
    for (unsigned c = 0x4E00; c < 0x4E00 + 500; ++c) {
      han += static_cast<char>(0xE0 | (c >> 12));
      han += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      han += static_cast<char>(0x80 | (c & 0x3F));
    }
    load(han, "500 more Chinese characters");
    print_atlas("with them");
    load("一丁丂七", "4 characters already there");
    ImGui::DestroyContext();
  }

  if (!std::getenv("DISPLAY")) {
    std::printf("no DISPLAY: the window shell is not measured\n");
    return 0;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    Clock::time_point first = start;
    app::WindowOptions options;
    options.title = "font_bench";
    options.width = 500;
    options.height = 400;
    const auto outcome = app::run_window(
        options, [&](const app::CreationContext&) { return std::make_unique<FirstFrame>(first); });
    if (!outcome) {
      std::fprintf(stderr, "font_bench: %s\n", outcome.error().c_str());
      return 1;
    }
    times.push_back(ms(first - start));
  }
  std::printf("window shell start to first frame: %.1f ms (median of %d)\n", median(times), runs);
  return 0;
}
