#pragma once

#include <string>
#include <string_view>

namespace talmoro::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace talmoro::platform
