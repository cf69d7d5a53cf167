// The window calls over user32.
#include <windows.h>

#include <string>

#include "platform/native_window.h"

namespace talmoro::platform {
namespace {

HWND to_hwnd(WindowHandle handle) { return reinterpret_cast<HWND>(handle.value); }

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

} // namespace

WindowHandle find_window(std::string_view title) {
  const std::wstring wide = widen(title);
  return WindowHandle{reinterpret_cast<std::uintptr_t>(FindWindowW(nullptr, wide.c_str()))};
}

// user32 ignores a null or stale handle, so the handle is passed on unchecked.
void show_window(WindowHandle window, ShowCommand command) {
  ShowWindow(to_hwnd(window), static_cast<int>(command));
}

void set_foreground_window(WindowHandle window) { SetForegroundWindow(to_hwnd(window)); }

bool is_window_visible(WindowHandle window) { return IsWindowVisible(to_hwnd(window)) != FALSE; }

} // namespace talmoro::platform
