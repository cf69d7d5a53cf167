/*
 * Turns a Windows error code into the system's UTF-8 message text.
 */
#include <windows.h>

#include <fmt/format.h>

#include "platform/system_message.h"

namespace talmoro::platform {

std::string system_message(unsigned long code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast; it is released
  // with LocalFree.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text) {
    // The first call measures the UTF-8 size, the second converts.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), bytes, nullptr, nullptr);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
      result.pop_back();
  }
  LocalFree(text);
  // Empty when the system has no message or nothing remained.
  return result.empty() ? fmt::format("system error {}", code) : result;
}

} // namespace talmoro::platform
