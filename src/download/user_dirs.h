// Where the user's folders are: the environment and the home (profile) folder.
#pragma once

#include <filesystem>
#include <optional>

namespace talmoro::download {

// The value of the environment variable `name` as a path; none when it is unset or
// empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home folder (the profile folder on Windows); none when it cannot be
// determined.
std::optional<std::filesystem::path> home_dir();

} // namespace talmoro::download
