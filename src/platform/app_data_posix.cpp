/*
 * Finds the settings folder from APPDATA, then XDG_CONFIG_HOME, then HOME/.config. The first
 * variable found decides, and a value that is not valid UTF-8 gives none without falling through.
 */
#include <cstdlib>

#include "platform/app_data.h"
#include "platform/utf8.h"

namespace talmoro::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (const char* appdata = std::getenv("APPDATA")) {
    if (!is_valid_utf8(appdata)) return std::nullopt;
    return std::filesystem::path(appdata);
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (!is_valid_utf8(xdg)) return std::nullopt;
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    if (!is_valid_utf8(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

} // namespace talmoro::platform
