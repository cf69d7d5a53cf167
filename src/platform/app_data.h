// The user's roaming application-data folder, where the settings live.
#pragma once

#include <filesystem>
#include <optional>

namespace talmoro::platform {

// The value of APPDATA as a path (an empty value gives an empty path). Without
// APPDATA, or when its value is not valid Unicode, there is none on Windows; on
// Linux, where APPDATA is normally unset, the folder is then $XDG_CONFIG_HOME, else
// ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();

} // namespace talmoro::platform
