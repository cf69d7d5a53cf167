// The few calls the program makes on its own top-level window: find it by title,
// hide it, restore it, bring it to the foreground and ask whether it is shown.
//
// They are safe to call from any thread, and a null handle (a window that was not
// found) makes every call a no-op. Their results are advisory: a call on a window
// that has gone away does nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace talmoro::platform {

// An opaque handle on a native top-level window: the HWND on Windows, the X11
// window id on Linux. Zero is the null handle.
struct WindowHandle {
  std::uintptr_t value = 0;

  explicit operator bool() const { return value != 0; }
  friend auto operator<=>(const WindowHandle&, const WindowHandle&) = default;
};

// The two ways the program shows or hides its window; the values are those of the
// Windows ShowWindow call.
enum class ShowCommand : int {
  Hide = 0,    // take the window off the screen
  Restore = 9, // show it again (un-minimising it) and raise it
};

// A top-level window whose title is `title` (UTF-8), or the null handle.
WindowHandle find_window(std::string_view title);

void show_window(WindowHandle window, ShowCommand command);

// Asks the system to make the window the active, focused one.
void set_foreground_window(WindowHandle window);

// True when the window itself is shown (mapped), whether or not it is covered.
bool is_window_visible(WindowHandle window);

} // namespace talmoro::platform
