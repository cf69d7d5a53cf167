#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace talmoro::platform {

namespace {

// The sequence that starts at `i`: how long it should be (0 for a byte that starts
// none) and how many of its bytes are well-formed. The narrowed ranges of the
// second byte exclude overlong forms, surrogates and values past U+10FFFF.
struct Sequence {
  std::size_t length = 0;
  std::size_t valid = 1;
  bool well_formed() const { return length != 0 && valid == length; }
};

Sequence scan(const std::uint8_t* data, std::size_t size, std::size_t i) {
  const std::uint8_t b = data[i];
  Sequence s;
  if (b < 0x80) return {1, 1};
  std::uint8_t low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    s.length = 2;
  else if (b == 0xE0)
    s.length = 3, low = 0xA0;
  else if (b == 0xED)
    s.length = 3, high = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF)
    s.length = 3;
  else if (b == 0xF0)
    s.length = 4, low = 0x90;
  else if (b == 0xF4)
    s.length = 4, high = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3)
    s.length = 4;
  if (s.length == 0) return s;
  while (s.valid < s.length && i + s.valid < size) {
    const std::uint8_t c = data[i + s.valid];
    const bool ok = s.valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++s.valid;
  }
  return s;
}

// Calls `well_formed(at, length)` for each well-formed sequence and `ill_formed()`
// for each maximal ill-formed one, in order. The well-formed start of a cut-off
// sequence counts as one error; the byte that broke it is looked at afresh.
template <typename WellFormed, typename IllFormed>
void walk(std::string_view bytes, WellFormed well_formed, IllFormed ill_formed) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = scan(data, bytes.size(), i);
    if (s.well_formed())
      well_formed(i, s.length);
    else
      ill_formed();
    i += s.valid;
  }
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = scan(data, bytes.size(), i);
    if (!s.well_formed()) return false;
    i += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  walk(
      bytes, [&](std::size_t at, std::size_t length) { out.append(bytes.substr(at, length)); },
      [&] { out += replacement; });
  return out;
}

std::u32string utf8_to_utf32(std::string_view bytes) {
  static constexpr std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::u32string out;
  out.reserve(bytes.size());
  walk(
      bytes,
      [&](std::size_t at, std::size_t length) {
        char32_t c = static_cast<std::uint8_t>(bytes[at]) & lead_bits[length];
        for (std::size_t k = 1; k < length; ++k)
          c = (c << 6) | (static_cast<std::uint8_t>(bytes[at + k]) & 0x3F);
        out += c;
      },
      [&] { out += U'\uFFFD'; });
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

} // namespace talmoro::platform
