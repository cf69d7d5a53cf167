// Start-up: the window options, the app creator that builds every channel, starts
// every background activity and returns the window application, and the lookup of
// the program's own window.
#pragma once

#include <memory>
#include <string_view>

#include "app/dictation_app.h"
#include "app/window_shell.h"
#include "platform/native_window.h"

namespace talmoro::app {

inline constexpr std::string_view kWindowTitle = "Talmoro";

// Title "Talmoro", inner size 500 x 400, the shell's defaults otherwise.
WindowOptions window_options();

// The program's own top-level window: the shell's window itself, so that another
// window with the same title (a second running copy) is never taken for it; by
// title only when the shell has no native handle to give.
platform::WindowHandle find_own_window(std::string_view title, const CreationContext& context);

// Builds the application (run by the window loop once, before the first frame).
// Failures to start the capture thread or the tray stop the program.
std::unique_ptr<DictationApp> create_app(const CreationContext& context);

// The window application as the shell runs it.
class DictationWindowApp final : public WindowApp {
public:
  explicit DictationWindowApp(std::unique_ptr<DictationApp> app) : app_(std::move(app)) {}
  void update(Frame& frame) override { app_->update(frame); }
  DictationApp& app() { return *app_; }

private:
  std::unique_ptr<DictationApp> app_;
};

} // namespace talmoro::app
