/*
 * Reads environment variables through the wide-character API and finds the profile folder as a
 * known folder.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "download/user_dirs.h"

namespace talmoro::download {

std::optional<std::filesystem::path> env_path(const char* name) {
  // Each byte of the name becomes one wide character, so the name is read as ASCII.
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed <= 1) return std::nullopt; // unset, or empty
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
  // This call returns the length without the terminator: for "C:\x" the first call asked for 5 and
  // this one returns 4. A value that grew between the calls gives none.
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  PWSTR folder = nullptr;
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder && *folder)
    result = std::filesystem::path(folder);
  // The folder string is freed on every path, a failed call included.
  CoTaskMemFree(folder);
  return result;
}

} // namespace talmoro::download
