// The tray layer on Linux: a GtkStatusIcon (the XEmbed tray protocol) with a
// GtkMenu, on a thread of its own that runs the GTK main loop. Every GTK call
// happens on that thread; other threads hand it work and wait for the answer.
//
// GtkStatusIcon is deprecated but remains the one GTK 3 way to dock into the
// XEmbed trays that X11 desktops offer.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "tray/tray_backend.h"

namespace talmoro::tray::detail {
namespace {

std::expected<void, std::string> start_gtk_thread() {
  // The thread owns the promise, so that it is not destroyed under set_value.
  std::promise<std::optional<std::string>> started;
  auto result = started.get_future();
  try {
    std::thread([started = std::move(started)]() mutable {
      if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        started.set_value(std::string("cannot open display ") + (display ? display : "(DISPLAY is not set)"));
        return;
      }
      started.set_value(std::nullopt);
      gtk_main();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the GTK thread: ") + error.what());
  }
  if (auto error = result.get()) return std::unexpected(std::move(*error));
  return {};
}

// GTK is set up once per process, on the first icon.
const std::expected<void, std::string>& gtk_thread() {
  static const std::expected<void, std::string> started = start_gtk_thread();
  return started;
}

// Runs `work` on the GTK thread and waits for its result. The job belongs to the
// GTK thread, which deletes it once the result is set.
template <typename F> auto on_gtk_thread(F work) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  struct Job {
    F work;
    std::promise<Result> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto result = job->done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        if constexpr (std::is_void_v<Result>) {
          job->work();
          job->done.set_value();
        } else {
          job->done.set_value(job->work());
        }
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

MouseButton to_button(guint button) {
  switch (button) {
  case 1: return MouseButton::Left;
  case 3: return MouseButton::Right;
  default: return MouseButton::Middle;
  }
}

struct GtkTray {
  std::string id;
  bool menu_on_left_click = true;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* plug = nullptr; // the icon's own window inside the tray, for pointer crossing and motion
  std::optional<Click> held_press;
  guint flush_source = 0;

  IconRect rect() const {
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(status_icon, nullptr, &area, nullptr)) return {};
    return IconRect{{double(area.x), double(area.y)}, std::uint32_t(area.width), std::uint32_t(area.height)};
  }

  template <typename E> E event_at(double x_root, double y_root) const {
    E event;
    event.id = id;
    event.position = {x_root, y_root};
    event.rect = rect();
    return event;
  }

  void flush_press() {
    if (held_press) post_icon_event(std::exchange(held_press, std::nullopt).value());
  }

  void popup_menu(guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, status_icon, button,
                   time);
  }
};

// GDK reports a double click as press, release, press, double press, release; the
// tray's events report it as down, up, double click, up. So a press is held back
// until GDK has handed over the events it queued with it: a double press that
// follows replaces it. GDK queues the double press right behind the press, and the
// idle flush runs only once the queued events are done.
gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<GtkTray*>(data);
  switch (event->type) {
  case GDK_BUTTON_PRESS: {
    tray->flush_press();
    auto click = tray->event_at<Click>(event->x_root, event->y_root);
    click.button = to_button(event->button);
    click.state = MouseButtonState::Down;
    tray->held_press = click;
    if (!tray->flush_source) {
      tray->flush_source = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* tray = static_cast<GtkTray*>(data);
            tray->flush_source = 0;
            tray->flush_press();
            return G_SOURCE_REMOVE;
          },
          tray);
    }
    break;
  }
  case GDK_2BUTTON_PRESS: {
    if (tray->held_press && tray->held_press->button == to_button(event->button)) tray->held_press.reset();
    tray->flush_press();
    auto dbl = tray->event_at<DoubleClick>(event->x_root, event->y_root);
    dbl.button = to_button(event->button);
    post_icon_event(std::move(dbl));
    break;
  }
  default: tray->flush_press(); break;
  }
  return FALSE; // GTK goes on to its own "activate" and "popup-menu" signals
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<GtkTray*>(data);
  tray->flush_press();
  auto click = tray->event_at<Click>(event->x_root, event->y_root);
  click.button = to_button(event->button);
  click.state = MouseButtonState::Up;
  post_icon_event(std::move(click));
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint button, guint activate_time, gpointer data) {
  static_cast<GtkTray*>(data)->popup_menu(button, activate_time);
}

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* tray = static_cast<GtkTray*>(data);
  if (tray->menu_on_left_click) tray->popup_menu(1, gtk_get_current_event_time());
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* tray = static_cast<GtkTray*>(data);
  if (event->type == GDK_ENTER_NOTIFY) {
    post_icon_event(tray->event_at<Enter>(event->x_root, event->y_root));
  } else {
    post_icon_event(tray->event_at<Leave>(event->x_root, event->y_root));
  }
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  post_icon_event(static_cast<GtkTray*>(data)->event_at<Move>(event->x_root, event->y_root));
  return FALSE;
}

void on_menu_item_activate(GtkMenuItem*, gpointer id) {
  post_menu_event(MenuEvent{static_cast<const char*>(id)});
}

GdkPixbuf* make_pixbuf(const Icon& icon) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height));
  if (!pixbuf) return nullptr;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const auto stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t row_bytes = std::size_t(icon.width) * 4;
  for (std::size_t y = 0; y < icon.height; ++y) {
    std::memcpy(pixels + y * stride, icon.rgba.data() + y * row_bytes, row_bytes);
  }
  return pixbuf;
}

GtkWidget* make_menu(const Menu& menu) {
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  for (const MenuEntry& entry : menu.entries()) {
    GtkWidget* item = nullptr;
    if (const auto* menu_item = std::get_if<MenuItem>(&entry)) {
      item = gtk_menu_item_new_with_label(menu_item->text.c_str());
      gtk_widget_set_sensitive(item, menu_item->enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_menu_item_activate), g_strdup(menu_item->id.c_str()),
          [](gpointer id, GClosure*) { g_free(id); }, GConnectFlags{});
    } else {
      item = gtk_separator_menu_item_new();
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  gtk_widget_show_all(widget);
  return widget;
}

// The status icon keeps its tray window to itself; it is the one GtkTrayIcon among
// the top-level windows that was not there before.
GtkWidget* find_new_plug(GList* before) {
  GList* after = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = after; l && !found; l = l->next) {
    if (!g_list_find(before, l->data) && std::strcmp(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon") == 0) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(after);
  return found;
}

std::expected<GtkTray*, std::string> create_on_gtk_thread(const TrayIconBuilder::Options& options) {
  GdkPixbuf* pixbuf = make_pixbuf(*options.icon);
  if (!pixbuf) return std::unexpected(std::string("cannot allocate the icon image"));

  auto* tray = new GtkTray;
  tray->id = options.id;
  tray->menu_on_left_click = options.menu_on_left_click;

  GList* before = gtk_window_list_toplevels();
  tray->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  tray->plug = find_new_plug(before);
  g_list_free(before);

  gtk_status_icon_set_tooltip_text(tray->status_icon, options.tooltip.c_str());
  tray->menu = make_menu(options.menu);

  g_signal_connect(tray->status_icon, "button-press-event", G_CALLBACK(on_button_press), tray);
  g_signal_connect(tray->status_icon, "button-release-event", G_CALLBACK(on_button_release), tray);
  g_signal_connect(tray->status_icon, "popup-menu", G_CALLBACK(on_popup_menu), tray);
  g_signal_connect(tray->status_icon, "activate", G_CALLBACK(on_activate), tray);
  if (tray->plug) {
    gtk_widget_add_events(tray->plug,
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(tray->plug, "enter-notify-event", G_CALLBACK(on_crossing), tray);
    g_signal_connect(tray->plug, "leave-notify-event", G_CALLBACK(on_crossing), tray);
    g_signal_connect(tray->plug, "motion-notify-event", G_CALLBACK(on_motion), tray);
  }
  gtk_status_icon_set_visible(tray->status_icon, TRUE);
  return tray;
}

void destroy_on_gtk_thread(GtkTray* tray) {
  if (tray->flush_source) g_source_remove(tray->flush_source);
  if (tray->plug) g_signal_handlers_disconnect_by_data(tray->plug, tray);
  g_signal_handlers_disconnect_by_data(tray->status_icon, tray);
  gtk_status_icon_set_visible(tray->status_icon, FALSE);
  g_object_unref(tray->status_icon);
  gtk_widget_destroy(tray->menu);
  g_object_unref(tray->menu);
  delete tray;
}

class GtkTrayIcon final : public NativeTrayIcon {
public:
  explicit GtkTrayIcon(GtkTray* tray) : tray_(tray) {}
  ~GtkTrayIcon() override {
    on_gtk_thread([tray = tray_] { destroy_on_gtk_thread(tray); });
  }
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  std::optional<IconRect> rect() const override {
    return on_gtk_thread([tray = tray_]() -> std::optional<IconRect> {
      if (!gtk_status_icon_is_embedded(tray->status_icon)) return std::nullopt;
      return tray->rect();
    });
  }

private:
  GtkTray* tray_;
};

} // namespace

std::expected<std::unique_ptr<NativeTrayIcon>, std::string>
build_native_tray_icon(TrayIconBuilder::Options options) {
  if (const auto& started = gtk_thread(); !started) return std::unexpected(started.error());
  auto tray = on_gtk_thread([&options] { return create_on_gtk_thread(options); });
  if (!tray) return std::unexpected(std::move(tray.error()));
  return std::make_unique<GtkTrayIcon>(*tray);
}

} // namespace talmoro::tray::detail
