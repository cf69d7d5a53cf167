#include "app/shell_native.h"

#include <windows.h>

// GLFW's native access (GLFW/glfw3native.h with GLFW_EXPOSE_NATIVE_WIN32), declared
// here alone so this file builds without the rest of GLFW's headers.
extern "C" HWND glfwGetWin32Window(GLFWwindow* window);

namespace talmoro::app {

platform::WindowHandle native_window_handle(GLFWwindow* window) {
  return platform::WindowHandle{reinterpret_cast<std::uintptr_t>(glfwGetWin32Window(window))};
}

} // namespace talmoro::app
