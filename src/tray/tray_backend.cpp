/*
 * Backs the portable parts of the tray layer: menu and icon ids, checks on menus and icon images,
 * the builder, and the two process-wide event queues. Ids come from atomic counters, so callers on
 * different threads get distinct values. Each queue holds both ends of one unbounded channel. The
 * platform layer posts through detail::post_icon_event and post_menu_event, and the event threads
 * receive through icon_event_queue and menu_event_queue. build requires an image, gives the
 * options a fresh id and hands them to the platform's build_native_tray_icon.
 */
#include "tray/tray_backend.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace talmoro::tray {
namespace {

// Identifiers are decimal numbers, so that the Windows menu can use them as its
// command ids.
std::atomic<std::uint32_t> g_next_menu_id{1000};
// Icon ids start at "1" and grow by one with each build that gets past the image check.
std::atomic<std::uint32_t> g_next_icon_id{1};

template <typename T> class ChannelQueue {
public:
  ChannelQueue() {
    auto [tx, rx] = runtime::unbounded<T>();
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
  }
  // A failed send is dropped without a report.
  void post(T value) const { (void)sender_.try_send(std::move(value)); }
  std::optional<T> recv() { return receiver_.recv(); }
  // The channel's result is passed on unchanged, including its RecvError.
  std::expected<T, runtime::RecvError> recv_timeout(std::chrono::milliseconds timeout) {
    return receiver_.recv_timeout(timeout);
  }

private:
  runtime::Sender<T> sender_;
  runtime::Receiver<T> receiver_;
};

class IconQueue final : public IconEventQueue {
public:
  std::optional<IconEvent> recv() override { return channel.recv(); }
  std::expected<IconEvent, runtime::RecvError> recv_timeout(std::chrono::milliseconds timeout) override {
    return channel.recv_timeout(timeout);
  }
  ChannelQueue<IconEvent> channel;
};

class MenuQueue final : public MenuEventQueue {
public:
  std::optional<MenuEvent> recv() override { return channel.recv(); }
  ChannelQueue<MenuEvent> channel;
};

// The queues live as long as the process, and stay connected: the platform layer
// may still post from its own thread while static objects are being destroyed at
// exit, so they are never destroyed.
IconQueue& icon_queue() {
  static auto* queue = new IconQueue;
  return *queue;
}
MenuQueue& menu_queue() {
  static auto* queue = new MenuQueue;
  return *queue;
}

const MenuId* id_of(const MenuEntry& entry) {
  const auto* item = std::get_if<MenuItem>(&entry);
  return item ? &item->id : nullptr;
}

} // namespace

MenuItem make_menu_item(std::string text, bool enabled) {
  // fetch_add gives each call its own number, even across threads. The first item gets "1000" and
  // the next "1001".
  return MenuItem{fmt::format("{}", g_next_menu_id.fetch_add(1)), std::move(text), enabled};
}

std::expected<void, std::string> Menu::append(MenuEntry entry) {
  if (const MenuId* id = id_of(entry)) {
    // Only items carry ids. Separators never clash, so any number of them may be appended.
    const bool taken =
        std::ranges::any_of(entries_, [&](const MenuEntry& e) { return id_of(e) && *id_of(e) == *id; });
    if (taken) return std::unexpected(fmt::format("menu item {} is already in this menu", *id));
  }
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<Icon, std::string> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height) {
  // Computed in 64 bits so that width * height * 4 cannot overflow; a 32 x 32 icon needs 4096
  // bytes. Zero sides are refused separately, because they would otherwise match an empty buffer.
  const std::uint64_t expected_size = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() != expected_size) {
    return std::unexpected(fmt::format("RGBA data of {} bytes does not fit a {} x {} icon ({} bytes)",
                                       rgba.size(), width, height, expected_size));
  }
  return Icon{std::move(rgba), width, height};
}

TrayIconBuilder& TrayIconBuilder::with_tooltip(std::string tooltip) {
  options_.tooltip = std::move(tooltip);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_icon(Icon icon) {
  options_.icon = std::move(icon);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_menu(Menu menu) {
  options_.menu = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::with_menu_on_left_click(bool on) {
  options_.menu_on_left_click = on;
  return *this;
}

std::expected<TrayIcon, std::string> TrayIconBuilder::build() {
  if (!options_.icon) return std::unexpected(std::string("the tray icon has no image"));
  // The id is taken only after the image check has passed.
  options_.id = fmt::format("{}", g_next_icon_id.fetch_add(1));
  auto native = detail::build_native_tray_icon(std::move(options_));
  if (!native) return std::unexpected(std::move(native.error()));
  return TrayIcon(std::move(*native));
}

IconEventQueue& icon_event_queue() { return icon_queue(); }
MenuEventQueue& menu_event_queue() { return menu_queue(); }

void detail::post_icon_event(IconEvent event) { icon_queue().channel.post(std::move(event)); }
void detail::post_menu_event(MenuEvent event) { menu_queue().channel.post(std::move(event)); }

} // namespace talmoro::tray
