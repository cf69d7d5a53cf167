#include "app/fonts.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <imgui.h>

// Only to check a font file before the atlas reads it: the atlas treats a file it
// cannot parse as a programming error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wconversion"
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace talmoro::app {

namespace {

constexpr ImWchar kStopSymbol = 0x23F9;
constexpr ImWchar kRecordSymbol = 0x23FA;

// Latin, Greek, Cyrillic and the common punctuation: what a transcript is likely to
// hold beyond ASCII (curly quotes, dashes, accented letters).
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F, // Basic Latin, Latin-1 Supplement, Latin Extended-A and -B
    0x0370, 0x03FF, // Greek
    0x0400, 0x04FF, // Cyrillic
    0x2000, 0x206F, // General Punctuation
    0x20A0, 0x20CF, // Currency Symbols
    0x2100, 0x214F, // Letterlike Symbols
    0xFFFD, 0xFFFD, // the replacement character
    0,
};
constexpr ImWchar kSymbolRanges[] = {kStopSymbol, kRecordSymbol, 0};

// A font file's bytes, checked to be a font that has `must_have` (when given).
struct FontBytes {
  std::string bytes;
};

std::optional<FontBytes> read_font(const fs::path& path, ImWchar must_have) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  if (bytes.empty()) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int offset = stbtt_GetFontOffsetForIndex(data, 0);
  if (offset < 0) return std::nullopt;
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, data, offset)) return std::nullopt;
  if (must_have != 0 && stbtt_FindGlyphIndex(&info, must_have) == 0) return std::nullopt;
  return FontBytes{std::move(bytes)};
}

std::optional<FontBytes> first_usable(const std::vector<fs::path>& paths, ImWchar must_have) {
  for (const auto& path : paths) {
    if (auto font = read_font(path, must_have)) return font;
  }
  return std::nullopt;
}

// Hands `font` to the atlas: the first size owns a copy made with the toolkit's
// allocator, the other sizes read the same bytes.
class AtlasFont {
public:
  AtlasFont(ImFontAtlas& atlas, std::optional<FontBytes> font) : atlas_(atlas) {
    if (!font) return;
    size_ = static_cast<int>(font->bytes.size());
    data_ = IM_ALLOC(font->bytes.size());
    std::memcpy(data_, font->bytes.data(), font->bytes.size());
  }
  ~AtlasFont() {
    if (data_ && !owned_) IM_FREE(data_);
  }
  AtlasFont(const AtlasFont&) = delete;
  AtlasFont& operator=(const AtlasFont&) = delete;

  bool present() const { return data_ != nullptr; }

  ImFont* add(ImFontConfig config, float size, const ImWchar* ranges) {
    config.FontDataOwnedByAtlas = !owned_;
    owned_ = true;
    return atlas_.AddFontFromMemoryTTF(data_, size_, size, &config, ranges);
  }

private:
  ImFontAtlas& atlas_;
  void* data_ = nullptr;
  int size_ = 0;
  bool owned_ = false;
};

} // namespace

FontSet load_fonts(ImFontAtlas& atlas, const FontFiles& files) {
  AtlasFont text(atlas, first_usable(files.text, 0));
  AtlasFont symbols(atlas, first_usable(files.symbols, kRecordSymbol));

  auto add_size = [&](float size) -> ImFont* {
    ImFont* font = nullptr;
    if (text.present()) {
      font = text.add(ImFontConfig(), size, kTextRanges);
    } else {
      ImFontConfig config;
      config.SizePixels = size;
      font = atlas.AddFontDefault(&config);
    }
    if (symbols.present()) {
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.PixelSnapH = true;
      symbols.add(merge, size, kSymbolRanges);
    }
    return font;
  };

  FontSet fonts;
  // The first font added is the toolkit's default one.
  fonts.body = add_size(kBodyFontSize);
  fonts.heading = add_size(kHeadingFontSize);
  fonts.size20 = add_size(20.0f);
  fonts.size16 = add_size(16.0f);
  fonts.size14 = add_size(14.0f);
  atlas.Build();
  return fonts;
}

} // namespace talmoro::app
