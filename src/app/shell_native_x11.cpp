/*
 * Returns the X11 window id under a GLFW window, read through GLFW's X11 native access, as a
 * platform window handle.
 */
#include "app/shell_native.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace talmoro::app {

platform::WindowHandle native_window_handle(GLFWwindow* window) {
  // An X11 window id is an integer, so static_cast is enough to widen it into the handle.
  return platform::WindowHandle{static_cast<std::uintptr_t>(glfwGetX11Window(window))};
}

} // namespace talmoro::app
