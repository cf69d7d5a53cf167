// The notification-area icon layer: an icon drawn from RGBA pixels with a tooltip
// and a context menu, and the process-wide queues on which it reports mouse events
// on the icon and menu choices. GTK 3 serves it on Linux, the shell's notification
// icons on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/channel.h"

namespace talmoro::tray {

// Identifies a menu item in the menu events; assigned when the item is made.
using MenuId = std::string;

struct MenuItem {
  MenuId id;
  std::string text;
  bool enabled = true;
};

// A new, unique identifier with each call.
MenuItem make_menu_item(std::string text, bool enabled);

struct MenuSeparator {};

using MenuEntry = std::variant<MenuItem, MenuSeparator>;

class Menu {
public:
  // Fails when an item with the same identifier is already in the menu.
  std::expected<void, std::string> append(MenuEntry entry);
  const std::vector<MenuEntry>& entries() const { return entries_; }

private:
  std::vector<MenuEntry> entries_;
};

struct Icon {
  std::vector<std::uint8_t> rgba; // row by row from the top, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Fails unless the buffer holds exactly width x height pixels (and is not empty).
  static std::expected<Icon, std::string> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height);
};

// Screen coordinates in physical pixels.
struct PhysicalPosition {
  double x = 0;
  double y = 0;
};

struct IconRect {
  PhysicalPosition position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace detail {
class NativeTrayIcon {
public:
  virtual ~NativeTrayIcon() = default;
  virtual std::optional<IconRect> rect() const = 0;
};
} // namespace detail

// A shown notification-area icon; destroying it removes the icon.
class TrayIcon {
public:
  explicit TrayIcon(std::unique_ptr<detail::NativeTrayIcon> native) : native_(std::move(native)) {}

  // Where the icon sits on the screen, once the notification area has placed it.
  std::optional<IconRect> rect() const { return native_->rect(); }

private:
  std::unique_ptr<detail::NativeTrayIcon> native_;
};

class TrayIconBuilder {
public:
  TrayIconBuilder& with_tooltip(std::string tooltip);
  TrayIconBuilder& with_icon(Icon icon);
  TrayIconBuilder& with_menu(Menu menu);
  // On by default: a left click opens the menu as a right click does.
  TrayIconBuilder& with_menu_on_left_click(bool on);

  std::expected<TrayIcon, std::string> build();

  // What the platform layer builds from.
  struct Options {
    std::string id; // the icon's identifier in its events
    std::string tooltip;
    std::optional<Icon> icon;
    Menu menu;
    bool menu_on_left_click = true;
  };

private:
  Options options_;
};

// Mouse events on the icon. Each carries the icon's identifier, the pointer's screen
// position and the icon's rectangle. A left double click comes as: down, up, double
// click, up.
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseButtonState : std::uint8_t { Up, Down };

struct IconEventBase {
  std::string id;
  PhysicalPosition position;
  IconRect rect;
};
struct Click : IconEventBase {
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};
struct DoubleClick : IconEventBase {
  MouseButton button = MouseButton::Left;
};
struct Enter : IconEventBase {};
struct Move : IconEventBase {};
struct Leave : IconEventBase {};

using IconEvent = std::variant<Click, DoubleClick, Enter, Move, Leave>;

struct MenuEvent {
  MenuId id;
};

// The process-wide queue of icon events. recv gives nullopt once the queue is
// disconnected; recv_timeout gives RecvError::Empty when nothing came in time.
class IconEventQueue {
public:
  virtual ~IconEventQueue() = default;
  virtual std::optional<IconEvent> recv() = 0;
  virtual std::expected<IconEvent, runtime::RecvError> recv_timeout(std::chrono::milliseconds timeout) = 0;
};

class MenuEventQueue {
public:
  virtual ~MenuEventQueue() = default;
  virtual std::optional<MenuEvent> recv() = 0;
};

IconEventQueue& icon_event_queue();
MenuEventQueue& menu_event_queue();

namespace detail {
// For the platform layer: builds and shows the icon, and reports events.
std::expected<std::unique_ptr<NativeTrayIcon>, std::string>
build_native_tray_icon(TrayIconBuilder::Options options);
void post_icon_event(IconEvent event);
void post_menu_event(MenuEvent event);
} // namespace detail

} // namespace talmoro::tray
