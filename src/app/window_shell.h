// The window shell: one native window with an OpenGL context, Dear ImGui over it,
// and a frame loop that sleeps while nothing happens. It wakes on input, on a
// repaint request from any thread and when the application asked for a frame
// within some time; after input or a repaint request it keeps drawing until the
// picture has settled, since widgets settle a frame or two after the input that
// changed them (see FramePacer).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/fonts.h"
#include "app/frame.h"
#include "events/gui_context.h"
#include "platform/native_window.h"

namespace talmoro::app {

struct WindowOptions {
  std::string title;
  // The inner size in logical points.
  int width = 800;
  int height = 600;
  // Called after every frame with the time the frame took (for measuring).
  std::function<void(std::chrono::nanoseconds)> frame_observer;
};

// What the application is made with, once the window exists and before the first
// frame.
struct CreationContext {
  // Asks the loop for a frame from any thread; stays safe to call after the loop
  // ended (it then does nothing).
  events::GuiContext gui_context;
  // The shell's own native window.
  platform::WindowHandle native_window;
  FontSet fonts;
};

// The application the shell runs: one call per frame, inside a Dear ImGui frame.
class WindowApp {
public:
  virtual ~WindowApp() = default;
  virtual void update(Frame& frame) = 0;
};

using AppCreator = std::function<std::unique_ptr<WindowApp>(const CreationContext&)>;

// Opens the window, makes the application and runs frames until the window closes
// for good (a close request that the application does not cancel). The application
// is destroyed before the window. The error is the windowing system's text when the
// window or its OpenGL context cannot be made.
std::expected<void, std::string> run_window(const WindowOptions& options, const AppCreator& create);

} // namespace talmoro::app
