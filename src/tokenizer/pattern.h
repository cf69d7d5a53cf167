// Regular expressions of "tokenizer.json", compiled with Oniguruma, the engine whose
// syntax the format's patterns are written in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talmoro::tokenizer {

// Compiles `pattern` to check it; the error is Oniguruma's own message.
std::expected<void, std::string> check_pattern(std::string_view pattern);

} // namespace talmoro::tokenizer
