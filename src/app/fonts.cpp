#include "app/fonts.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <type_traits>

#include <imgui.h>
#include <imgui_internal.h>

static_assert(std::is_same_v<ImWchar, unsigned short>, "the toolkit's characters are 16 bits wide");

#include "tensor/mapped_file.h"

// To check a font file before the atlas reads it (the atlas treats a file it cannot
// parse as a programming error) and to ask a face for a character.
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

namespace talmoro::app {

namespace {

constexpr ImWchar kStopSymbol = 0x23F9;
constexpr ImWchar kRecordSymbol = 0x23FA;

// What every size has from the start: printable ASCII, Latin-1 and the replacement
// character. Every other character comes when a text shows it.
constexpr ImWchar kFirstRanges[] = {0x0020, 0x007E, 0x00A0, 0x00FF, 0xFFFD, 0xFFFD, 0};
constexpr ImWchar kSymbolRanges[] = {kStopSymbol, kRecordSymbol, 0};

// `first` (zero-terminated ranges) and the characters of `added`, as ranges.
std::vector<ImWchar> ranges_of(const std::vector<ImWchar>& first, const std::set<ImWchar>& added) {
  std::set<ImWchar> all(added);
  for (std::size_t i = 0; i + 1 < first.size() && first[i] != 0; i += 2)
    for (unsigned c = first[i]; c <= first[i + 1]; ++c)
      all.insert(static_cast<ImWchar>(c));
  std::vector<ImWchar> ranges;
  for (ImWchar c : all) {
    if (!ranges.empty() && ranges.back() + 1 == c)
      ranges.back() = c;
    else
      ranges.insert(ranges.end(), {c, c});
  }
  ranges.push_back(0);
  return ranges;
}

// The pixel size at which `face` draws its em as large as `reference` does at
// `size`: fonts of other scripts often have taller ascents and descents, which
// would otherwise shrink their letters.
float matching_size(const stbtt_fontinfo& face, const stbtt_fontinfo* reference, float size) {
  if (!reference) return size;
  const float em =
      stbtt_ScaleForPixelHeight(reference, size) / stbtt_ScaleForMappingEmToPixels(reference, 1.0f);
  return em * stbtt_ScaleForMappingEmToPixels(&face, 1.0f) / stbtt_ScaleForPixelHeight(&face, 1.0f);
}

} // namespace

struct TextGlyphs::Face {
  FontFace source;
  std::unique_ptr<tensor::MappedFile> file;
  stbtt_fontinfo info{};
  std::vector<ImWchar> first{0}; // what every size takes from it from the start
  std::set<ImWchar> added;       // what the text fonts took from it since
  std::vector<ImWchar> text_ranges{0};
  std::vector<int> text_configs; // the atlas's configurations that read text_ranges
  bool changed = false;

  bool has(char32_t c) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
};

TextGlyphs::TextGlyphs(ImFontAtlas& atlas, FontFiles files, std::function<void()> rebuilt)
    : atlas_(atlas), files_(std::move(files)), rebuilt_(std::move(rebuilt)) {}

TextGlyphs::~TextGlyphs() = default;

TextGlyphs::Face* TextGlyphs::open_face(const FontFace& source) {
  auto same = [&](const FontFace& f) { return f.file == source.file && f.index == source.index; };
  for (auto& face : faces_)
    if (same(face->source)) return face.get();
  if (std::ranges::any_of(failed_, same)) return nullptr;

  auto face = std::make_unique<Face>();
  face->source = source;
  auto file = tensor::MappedFile::open(source.file);
  int offset = -1;
  if (file && (*file)->size() > 0) {
    face->file = std::move(*file);
    offset = stbtt_GetFontOffsetForIndex(face->file->data(), source.index);
  }
  if (offset < 0 || !stbtt_InitFont(&face->info, face->file->data(), offset)) {
    failed_.push_back(source);
    return nullptr;
  }
  faces_.push_back(std::move(face));
  return faces_.back().get();
}

TextGlyphs::Face* TextGlyphs::face_for(char32_t c) {
  for (auto& face : faces_)
    if (face->has(c)) return face.get();
  if (!files_.fallback) return nullptr;
  for (const FontFace& candidate : files_.fallback(c)) {
    Face* face = open_face(candidate);
    if (face && face->has(c)) return face;
  }
  return nullptr;
}

// Adds a size of `face` to the atlas: a font of its own, or merged into
// `merge_into`. The atlas reads the mapped file in place: it neither copies the
// bytes nor frees them.
int TextGlyphs::add_config(Face& face, ImFont* merge_into, float size, const ImWchar* ranges) {
  ImFontConfig config;
  config.FontData = const_cast<std::uint8_t*>(face.file->data());
  config.FontDataSize = static_cast<int>(face.file->size());
  config.FontDataOwnedByAtlas = true; // so that the atlas does not copy it
  config.FontNo = face.source.index;
  config.SizePixels = size;
  config.GlyphRanges = ranges;
  config.MergeMode = merge_into != nullptr;
  config.DstFont = merge_into;
  std::snprintf(config.Name, sizeof config.Name, "%s, %.0fpx", face.source.file.filename().string().c_str(),
                static_cast<double>(size));
  atlas_.AddFont(&config);
  atlas_.ConfigData.back().FontDataOwnedByAtlas = false;
  return atlas_.ConfigData.Size - 1;
}

void TextGlyphs::want(std::string_view utf8) {
  const char* s = utf8.data();
  const char* const end = s + utf8.size();
  const ImFont& body = *text_fonts_.front().font;
  while (s < end) {
    unsigned int c = static_cast<unsigned char>(*s);
    if (c < 0x80) {
      ++s; // printable ASCII is always there
      continue;
    }
    s += std::max(1, ImTextCharFromUtf8(&c, s, end));
    if (c > 0xFFFF || settled_.test(c)) continue;
    if (body.FindGlyphNoFallback(static_cast<ImWchar>(c))) {
      settled_.set(c);
      continue;
    }
    wanted_.insert(c);
  }
}

bool TextGlyphs::load_wanted() {
  if (wanted_.empty()) return false;
  bool changed = false;
  for (char32_t c : wanted_) {
    settled_.set(c);
    if (Face* face = face_for(c)) {
      face->added.insert(static_cast<ImWchar>(c));
      face->changed = changed = true;
    }
  }
  wanted_.clear();
  if (!changed) return false;

  const stbtt_fontinfo* reference = text_face_ ? &text_face_->info : nullptr;
  for (auto& face : faces_) {
    if (!face->changed) continue;
    face->changed = false;
    face->text_ranges = ranges_of(face->first, face->added);
    if (face->text_configs.empty()) {
      for (const TextFont& text : text_fonts_)
        face->text_configs.push_back(add_config(
            *face, text.font, matching_size(face->info, reference, text.size), face->text_ranges.data()));
    }
    for (int config : face->text_configs)
      atlas_.ConfigData[config].GlyphRanges = face->text_ranges.data();
  }
  atlas_.Build();
  if (rebuilt_) rebuilt_();
  return true;
}

FontSet load_fonts(ImFontAtlas& atlas, FontFiles files, std::function<void()> rebuilt) {
  std::shared_ptr<TextGlyphs> glyphs(new TextGlyphs(atlas, std::move(files), std::move(rebuilt)));
  using Face = TextGlyphs::Face;
  auto first_usable = [&](const std::vector<std::filesystem::path>& paths, ImWchar must_have) -> Face* {
    for (const auto& path : paths) {
      Face* face = glyphs->open_face({path, 0});
      if (face && (must_have == 0 || face->has(must_have))) return face;
    }
    return nullptr;
  };
  Face* text = first_usable(glyphs->files_.text, 0);
  Face* symbols = first_usable(glyphs->files_.symbols, kRecordSymbol);
  if (symbols == text) symbols = nullptr;
  glyphs->text_face_ = text;
  if (text) text->first.assign(std::begin(kFirstRanges), std::end(kFirstRanges));
  if (symbols) symbols->first.assign(std::begin(kSymbolRanges), std::end(kSymbolRanges));
  for (Face* face : {text, symbols})
    if (face) face->text_ranges = face->first;

  // The body and size-14 fonts take new characters; the others show fixed labels.
  auto add_size = [&](float size, bool text_size) -> ImFont* {
    ImFont* font = nullptr;
    if (text) {
      const int config =
          glyphs->add_config(*text, nullptr, size, text_size ? text->text_ranges.data() : kFirstRanges);
      font = atlas.ConfigData[config].DstFont;
      if (text_size) text->text_configs.push_back(config);
    } else {
      ImFontConfig config;
      config.SizePixels = size;
      font = atlas.AddFontDefault(&config);
    }
    if (symbols) {
      // Whole pixels keep the symbols of the Record and Stop buttons crisp.
      const int config =
          glyphs->add_config(*symbols, font, size, text_size ? symbols->text_ranges.data() : kSymbolRanges);
      atlas.ConfigData[config].PixelSnapH = true;
      if (text_size) symbols->text_configs.push_back(config);
    }
    if (text_size) glyphs->text_fonts_.push_back({font, size});
    return font;
  };

  FontSet fonts;
  // The first font added is the toolkit's default one.
  fonts.body = add_size(kBodyFontSize, true);
  fonts.heading = add_size(kHeadingFontSize, false);
  fonts.size20 = add_size(20.0f, false);
  fonts.size16 = add_size(16.0f, false);
  fonts.size14 = add_size(14.0f, true);
  atlas.Build();
  fonts.glyphs = std::move(glyphs);
  return fonts;
}

} // namespace talmoro::app
