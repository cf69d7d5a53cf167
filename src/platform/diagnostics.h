// Diagnostic lines on standard error. Each call writes one whole line under a lock,
// so the lines of different threads never mix.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace talmoro::platform {

// Writes `line` and a line break to standard error.
void diag_line(std::string_view line);

template <typename... Args> void diag(fmt::format_string<Args...> format, Args&&... args) {
  diag_line(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace talmoro::platform
