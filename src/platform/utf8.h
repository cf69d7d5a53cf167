#pragma once

#include <string>
#include <string_view>

namespace talmoro::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code points of `bytes`, read as utf8_lossy reads them.
std::u32string utf8_to_utf32(std::string_view bytes);

// `text` in UTF-8; a value that is no scalar value (a surrogate, or past U+10FFFF)
// becomes U+FFFD.
std::string utf32_to_utf8(std::u32string_view text);

} // namespace talmoro::platform
