// The window calls over Xlib. Each calling thread has a connection of its own: the
// tray threads act on the window in parallel with the UI thread, and separate
// connections need no locking and never disturb the window toolkit's own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_window.h"

namespace talmoro::platform {
namespace {

struct ThreadConnection {
  Display* display = nullptr;
  bool tried = false;
  ~ThreadConnection() {
    if (display) XCloseDisplay(display);
  }
};

thread_local ThreadConnection t_connection;

// The handler that was installed before ours, for errors on other connections.
std::atomic<XErrorHandler> g_previous_handler{nullptr};

// Xlib's default reaction to a protocol error is to end the process. An error on one
// of our connections means the window went away (or the handle never named one),
// and the call then simply has no effect, as on Windows. Xlib runs the handler on
// the thread that reads the connection, so the thread's own connection identifies
// ours.
int on_x_error(Display* display, XErrorEvent* event) {
  if (display == t_connection.display) return 0;
  if (auto previous = g_previous_handler.load()) return previous(display, event);
  return 0;
}

// The handler table is process-wide and other code (the window toolkit) may replace
// it at any time, so it is put back before every use.
void install_error_handler() {
  XErrorHandler previous = XSetErrorHandler(&on_x_error);
  if (previous != &on_x_error) g_previous_handler.store(previous);
}

Display* connection() {
  if (!t_connection.tried) {
    t_connection.tried = true;
    t_connection.display = XOpenDisplay(nullptr);
  }
  if (t_connection.display) install_error_handler();
  return t_connection.display;
}

Window to_window(WindowHandle handle) { return static_cast<Window>(handle.value); }

std::vector<Window> children_of(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> result;
  if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
    result.assign(children, children + count);
  }
  if (children) XFree(children);
  return result;
}

bool has_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

std::optional<std::string> utf8_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format,
                                        &items, &after, &data);
  std::optional<std::string> result;
  if (status == Success && actual == type && format == 8 && data) {
    result.emplace(reinterpret_cast<const char*>(data), items);
  }
  if (data) XFree(data);
  return result;
}

// The title as the window manager shows it: the UTF-8 _NET_WM_NAME, else WM_NAME.
std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  if (auto name = utf8_property(display, window, net_wm_name, utf8_string)) return name;

  XTextProperty text{};
  if (!XGetWMName(display, window, &text) || !text.value) return std::nullopt;
  std::optional<std::string> result;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list && count > 0) {
    result.emplace(list[0]);
  }
  if (list) XFreeStringList(list);
  XFree(text.value);
  return result;
}

// Below a window manager's frame, the application's own window is the first one
// that carries WM_STATE.
std::optional<Window> client_below(Display* display, Window frame, Atom wm_state, int depth) {
  if (depth == 0) return std::nullopt;
  for (Window child : children_of(display, frame)) {
    if (has_property(display, child, wm_state)) return child;
    if (auto found = client_below(display, child, wm_state, depth - 1)) return found;
  }
  return std::nullopt;
}

} // namespace

WindowHandle find_window(std::string_view title) {
  Display* display = connection();
  if (!display) return {};
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const auto top_level = children_of(display, DefaultRootWindow(display));
  // Topmost first, as the Windows lookup walks the windows.
  for (auto it = top_level.rbegin(); it != top_level.rend(); ++it) {
    Window candidate = *it;
    if (!has_property(display, candidate, wm_state)) {
      if (auto client = client_below(display, candidate, wm_state, 3)) candidate = *client;
    }
    if (window_title(display, candidate) == title)
      return WindowHandle{static_cast<std::uintptr_t>(candidate)};
  }
  return {};
}

void show_window(WindowHandle window, ShowCommand command) {
  Display* display = connection();
  if (!display || !window) return;
  switch (command) {
  case ShowCommand::Hide: {
    // Withdrawing unmaps the window and tells a window manager that it is gone for
    // now, also when it was minimised.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, to_window(window), &attributes) && attributes.screen) {
      XWithdrawWindow(display, to_window(window), XScreenNumberOfScreen(attributes.screen));
    }
    break;
  }
  case ShowCommand::Restore:
    // Mapping a minimised window brings it back to the normal state.
    XMapRaised(display, to_window(window));
    break;
  }
  XSync(display, False);
}

void set_foreground_window(WindowHandle window) {
  Display* display = connection();
  if (!display || !window) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = to_window(window);
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2; // a direct user action (the tray), which window managers honour
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XSync(display, False);
}

bool is_window_visible(WindowHandle window) {
  Display* display = connection();
  if (!display || !window) return false;
  XWindowAttributes attributes{};
  const bool ok = XGetWindowAttributes(display, to_window(window), &attributes) != 0;
  XSync(display, False);
  return ok && attributes.map_state != IsUnmapped;
}

} // namespace talmoro::platform
