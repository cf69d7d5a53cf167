#include <windows.h>

#include <string>

#include "platform/app_data.h"

namespace talmoro::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (needed == 0) {
    // Set but empty counts as set: the settings path is then relative.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::filesystem::path();
  }
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"APPDATA", value.data(), needed);
  value.resize(got);
  // A lone surrogate is not valid Unicode.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const wchar_t c = value[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return std::filesystem::path(value);
}

} // namespace talmoro::platform
