#include "tokenizer/byte_level.h"

#include <array>
#include <cstdint>

namespace talmoro::tokenizer {
namespace {

// Printable Latin-1 bytes stand for themselves; the others (controls, space, the
// soft hyphen) take the code points from U+0100 on, in byte order. So every
// character of the alphabet is below U+0144.
constexpr std::uint32_t kAlphabetEnd = 0x144;

constexpr bool printable(unsigned b) {
  return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
}

constexpr std::array<std::int16_t, kAlphabetEnd> make_char_to_byte() {
  std::array<std::int16_t, kAlphabetEnd> table{};
  for (auto& v : table)
    v = -1;
  unsigned shifted = 0;
  for (unsigned b = 0; b < 256; ++b)
    table[printable(b) ? b : 256 + shifted++] = static_cast<std::int16_t>(b);
  return table;
}

constexpr auto kCharToByte = make_char_to_byte();

} // namespace

std::optional<std::string> byte_level_to_bytes(std::string_view token) {
  std::string bytes;
  bytes.reserve(token.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(token.data());
  const auto* end = p + token.size();
  while (p < end) {
    // Every character of the alphabet takes one or two bytes in UTF-8.
    std::uint32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if ((*p & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      cp = (static_cast<std::uint32_t>(*p & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else {
      return std::nullopt;
    }
    if (cp >= kAlphabetEnd || kCharToByte[cp] < 0) return std::nullopt;
    bytes += static_cast<char>(kCharToByte[cp]);
  }
  return bytes;
}

} // namespace talmoro::tokenizer
