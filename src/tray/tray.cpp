/*
 * Builds the program's tray icon and menu and runs the logic behind them. create_tray draws the
 * image, builds the menu and shows the icon through the backend builder. It then starts two
 * detached threads that feed the backend's process-wide icon and menu queues into
 * run_icon_event_loop and run_menu_event_loop, using the real clock and window calls. Both loops
 * act on the window directly and forward StartTranscribing or Exit on the shared sender, ignoring
 * send failures. Any failure during set-up aborts the process through stop.
 */
#include "tray/tray.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "tray/event_loops.h"

namespace talmoro::tray {
namespace {

constexpr std::string_view kTooltip = "Talmoro";

// The tray is part of start-up: without it the program could never be ended, so a
// failure to set it up ends the program at once.
[[noreturn]] void stop(std::string_view message, std::string_view error) {
  platform::diag("{}: {}", message, error);
  std::abort();
}

void send(const runtime::Sender<TrayCommand>& commands, TrayCommand command) {
  // Once the router is gone nobody listens any more; the command is dropped.
  (void)commands.try_send(command);
}

void restore_and_raise(WindowCalls& calls, platform::WindowHandle window) {
  calls.show_window(window, platform::ShowCommand::Restore);
  calls.set_foreground_window(window);
}

bool is_left_double_click(const IconEvent& event) {
  const auto* dbl = std::get_if<DoubleClick>(&event);
  return dbl && dbl->button == MouseButton::Left;
}

bool is_inside(const PhysicalPosition& pos, const IconRect& rect) {
  // Edges count as inside. Example: a rect at (100, 0) of width 24 covers x from 100 to 124
  // inclusive.
  return rect.position.x <= pos.x && pos.x <= rect.position.x + rect.width && rect.position.y <= pos.y &&
         pos.y <= rect.position.y + rect.height;
}

class SteadyClock final : public Clock {
public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

class NativeWindowCalls final : public WindowCalls {
public:
  void show_window(platform::WindowHandle window, platform::ShowCommand command) override {
    platform::show_window(window, command);
  }
  void set_foreground_window(platform::WindowHandle window) override {
    platform::set_foreground_window(window);
  }
  bool is_window_visible(platform::WindowHandle window) override {
    return platform::is_window_visible(window);
  }
};

template <typename F> void spawn_detached(F&& body) {
  try {
    // std::thread reports a failed start by throwing std::system_error, which ends the program
    // like any other set-up failure.
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& error) {
    stop("failed to spawn thread", error.what());
  }
}

} // namespace

Clock& steady_clock() {
  // One instance per process, built on first use and shared by every caller.
  static SteadyClock clock;
  return clock;
}

WindowCalls& native_window_calls() {
  static NativeWindowCalls calls;
  return calls;
}

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_tray_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> rgba{};
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      // The centre is (16, 16), so dx and dy run from -16 to 15.
      const int dx = static_cast<int>(x) - 16;
      const int dy = static_cast<int>(y) - 16;
      // 196 is 14 squared, so every pixel within radius 14 of the centre is filled. The other
      // pixels stay all-zero, which is fully transparent.
      if (static_cast<float>(dx * dx) + static_cast<float>(dy * dy) <= 196.0f) {
        // Four bytes a pixel, rows from the top. Example: pixel (16, 16) starts at (16 * 32 + 16)
        // * 4 = 2112.
        const std::size_t offset = (y * kIconSize + x) * 4;
        rgba[offset + 0] = 70;
        rgba[offset + 1] = 130;
        rgba[offset + 2] = 180;
        rgba[offset + 3] = 255;
      }
    }
  }
  return rgba;
}

TrayMenu build_tray_menu() {
  MenuItem open = make_menu_item("Open (click)", true);
  MenuItem start = make_menu_item("Start Transcribing (double-click)", true);
  MenuItem exit = make_menu_item("Exit", true);
  // The ids are copied out here, before the items are moved into the menu.
  TrayMenu result{Menu{}, open.id, start.id, exit.id};

  auto append_item = [&](MenuItem item) {
    // append fails only on a duplicate id, and make_menu_item gives each item a new one.
    if (auto r = result.menu.append(std::move(item)); !r) stop("Failed to append menu item", r.error());
  };
  append_item(std::move(open));
  append_item(std::move(start));
  if (auto r = result.menu.append(MenuSeparator{}); !r) stop("Failed to append separator", r.error());
  append_item(std::move(exit));
  return result;
}

TrayIcon create_tray(platform::WindowHandle window, runtime::Sender<TrayCommand> commands) {
  TrayMenu menu = build_tray_menu();

  TrayIconBuilder builder;
  builder.with_tooltip(std::string(kTooltip));

  const auto pixels = draw_tray_icon();
  auto icon = Icon::from_rgba(std::vector<std::uint8_t>(pixels.begin(), pixels.end()), kIconSize, kIconSize);
  if (!icon) stop("Failed to create tray icon", icon.error());

  // Only a right click opens the menu: a left click toggles the window, and a
  // double click starts a recording.
  builder.with_icon(std::move(*icon)).with_menu(std::move(menu.menu)).with_menu_on_left_click(false);
  auto tray = builder.build();
  if (!tray) stop("Failed to create tray icon", tray.error());

  // The first thread gets a copy of commands, and the second receives it by move. The copy must
  // therefore be made before the move below.
  spawn_detached([commands, window] { run_tray_event_thread(commands, window); });
  // The menu itself was moved into the builder, but its ids are still held in the TrayMenu fields
  // captured here.
  spawn_detached([ids = MenuIds{menu.open, menu.start, menu.exit}, commands = std::move(commands), window] {
    run_menu_event_thread(ids.open, ids.start, ids.exit, commands, window);
  });
  return std::move(*tray);
}

void run_tray_event_thread(runtime::Sender<TrayCommand> commands, platform::WindowHandle window) {
  run_icon_event_loop(icon_event_queue(), steady_clock(), native_window_calls(), commands, window);
}

void run_menu_event_thread(MenuId open, MenuId start, MenuId exit, runtime::Sender<TrayCommand> commands,
                           platform::WindowHandle window) {
  run_menu_event_loop(menu_event_queue(), native_window_calls(),
                      MenuIds{std::move(open), std::move(start), std::move(exit)}, commands, window);
}

void run_icon_event_loop(IconEventQueue& events, Clock& clock, WindowCalls& calls,
                         const runtime::Sender<TrayCommand>& commands, platform::WindowHandle window) {
  // Starting one second "after" a double click keeps clicks of the first second
  // from toggling the window.
  auto last_action = clock.now() - std::chrono::seconds(1);
  auto double_click_action = [&] {
    // Each double click restarts the guard, which swallows the trailing up in the down, up, double
    // click, up sequence.
    last_action = clock.now();
    restore_and_raise(calls, window);
    send(commands, TrayCommand::StartTranscribing);
  };

  while (auto event = events.recv()) {
    if (is_left_double_click(*event)) {
      double_click_action();
      continue;
    }
    const auto* click = std::get_if<Click>(&*event);
    // Only left-button releases go on. Presses, other buttons, and enter, move and leave events
    // are dropped.
    if (!click || click->button != MouseButton::Left || click->state != MouseButtonState::Up) continue;
    // The second release of a double click, or a click right after one.
    if (clock.now() - last_action < kDoubleClickGuard) continue;
    if (!is_inside(click->position, click->rect)) continue;

    // The first release of a double click looks like a single click until the
    // double click follows; anything else that comes meanwhile is used up here.
    auto next = events.recv_timeout(kDoubleClickWait);
    if (next && is_left_double_click(*next)) {
      double_click_action();
      continue;
    }
    if (calls.is_window_visible(window)) {
      calls.show_window(window, platform::ShowCommand::Hide);
    } else {
      restore_and_raise(calls, window);
    }
  }
}

void run_menu_event_loop(MenuEventQueue& events, WindowCalls& calls, const MenuIds& ids,
                         const runtime::Sender<TrayCommand>& commands, platform::WindowHandle window) {
  // Ids that match none of the three are ignored. Each recognised choice brings the window back
  // before any command is sent.
  while (auto event = events.recv()) {
    if (event->id == ids.open) {
      restore_and_raise(calls, window);
    } else if (event->id == ids.start) {
      restore_and_raise(calls, window);
      send(commands, TrayCommand::StartTranscribing);
    } else if (event->id == ids.exit) {
      restore_and_raise(calls, window);
      send(commands, TrayCommand::Exit);
    }
  }
}

} // namespace talmoro::tray
