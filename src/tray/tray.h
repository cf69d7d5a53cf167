// The program's notification-area icon: a drawn blue disk with the tooltip
// "Talmoro" and a menu to open the window, start a recording or end the program.
// Two detached threads turn menu choices and clicks on the icon into actions on the
// window and commands for the window application.
#pragma once

#include <array>
#include <cstdint>

#include "platform/native_window.h"
#include "runtime/channel.h"
#include "tray/tray_backend.h"

namespace talmoro::tray {

enum class TrayCommand : std::uint8_t {
  StartTranscribing = 0, // "Start Transcribing (double-click)", or a left double click on the icon
  Exit = 1,              // "Exit"
};

inline constexpr std::uint32_t kIconSize = 32;

// The icon image: 32 x 32 RGBA pixels, a disk of radius 14 around (16, 16) on a
// transparent ground.
std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_tray_icon();

struct TrayMenu {
  Menu menu;
  MenuId open;
  MenuId start;
  MenuId exit;
};

// The context menu: "Open (click)", "Start Transcribing (double-click)", a
// separator, "Exit". Stops the program when an entry cannot be appended.
TrayMenu build_tray_menu();

// Shows the icon with its menu and starts the two event threads, which act on
// `window` and send on `commands`. Stops the program when any of that fails. The
// icon stays until the returned object is destroyed.
TrayIcon create_tray(platform::WindowHandle window, runtime::Sender<TrayCommand> commands);

// The bodies of the two event threads, on the tray layer's own queues; each returns
// only when its queue is disconnected.
void run_tray_event_thread(runtime::Sender<TrayCommand> commands, platform::WindowHandle window);
void run_menu_event_thread(MenuId open, MenuId start, MenuId exit, runtime::Sender<TrayCommand> commands,
                           platform::WindowHandle window);

} // namespace talmoro::tray
