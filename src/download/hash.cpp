/*
 * Holds the parts of Hasher that both platforms share: rendering a digest as hex, and the text for
 * a failed hash.
 */
#include "download/hash.h"

namespace talmoro::download {

std::string hex_digits(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first, then low, so the byte 0xA7 becomes "a7".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string hash_failure_text(HashKind kind) {
  return kind == HashKind::Sha1 ? "the SHA-1 of the body could not be computed"
                                : "the SHA-256 of the body could not be computed";
}

} // namespace talmoro::download
