// The native window under a GLFW window, per windowing system.
#pragma once

#include "platform/native_window.h"

struct GLFWwindow;

namespace talmoro::app {

// The X11 window id or the HWND of `window`.
platform::WindowHandle native_window_handle(GLFWwindow* window);

} // namespace talmoro::app
