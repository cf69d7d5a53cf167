// The logic of the two tray threads, over the outside world they need: the event
// queues, a clock and the window calls. The threads run it on the real ones; tests
// supply their own.
#pragma once

#include <chrono>

#include "platform/native_window.h"
#include "runtime/channel.h"
#include "tray/tray.h"
#include "tray/tray_backend.h"

namespace talmoro::tray {

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

class WindowCalls {
public:
  virtual ~WindowCalls() = default;
  virtual void show_window(platform::WindowHandle window, platform::ShowCommand command) = 0;
  virtual void set_foreground_window(platform::WindowHandle window) = 0;
  virtual bool is_window_visible(platform::WindowHandle window) = 0;
};

Clock& steady_clock();
WindowCalls& native_window_calls();

// How long a left click waits for a double click before it counts as a single one.
inline constexpr std::chrono::milliseconds kDoubleClickWait{300};
// After a double click, single clicks are ignored for this long (the tail of the
// double click is one of them). At start the guard has one second left to run.
inline constexpr std::chrono::seconds kDoubleClickGuard{2};

void run_icon_event_loop(IconEventQueue& events, Clock& clock, WindowCalls& calls,
                         const runtime::Sender<TrayCommand>& commands, platform::WindowHandle window);

struct MenuIds {
  MenuId open;
  MenuId start;
  MenuId exit;
};

void run_menu_event_loop(MenuEventQueue& events, WindowCalls& calls, const MenuIds& ids,
                         const runtime::Sender<TrayCommand>& commands, platform::WindowHandle window);

} // namespace talmoro::tray
