// The tray layer on Windows: Shell_NotifyIcon with a hidden window of our own that
// receives the icon's mouse messages, and TrackPopupMenu for the context menu. The
// window lives on a thread of its own that pumps its messages; other threads hand
// it work with SendMessage, which runs the work there and waits for it.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_message.h"
#include "tray/tray_backend.h"

namespace talmoro::tray::detail {
namespace {

// Sent, never posted, by run_on_host: the function object lives on the sender's stack, which stays
// valid only because SendMessage waits until host_proc has run it.
constexpr UINT kRunJob = WM_APP + 1;      // lParam: a std::function<void()>* to run on the host thread
// The shell sends this for each of our icons; host_proc splits lParam into the mouse message (low
// word) and the icon's uid (high word).
constexpr UINT kIconMessage = WM_APP + 2; // the shell's notifications for our icons
// The timer id is this base plus the icon's uid, so uid 3 gets base + 3 and host_proc recovers the
// uid by subtracting the base; each icon thus has a timer of its own.
constexpr UINT kHoverTimerBase = 0x7a00;  // + icon uid: watches for the pointer leaving an icon
// Period of the hover timer in milliseconds; a pointer leaving an icon is noticed up to this late.
constexpr UINT kHoverCheckMs = 100;

// Converts UTF-8 to UTF-16 in two passes: the first call only measures the wide length, the second
// fills a string of exactly that size.
std::wstring widen(const std::string& text) {
  // Empty input returns at once, since the conversion call rejects a zero input length.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Reads GetLastError first thing, so it must be called straight after the failing call, before
// anything else can overwrite the error code.
std::string last_error_text(const char* what) {
  const DWORD code = GetLastError();
  return std::string(what) + " failed (error " + std::to_string(code) +
         "): " + platform::system_message(code);
}

// One icon's state, owned by g_trays on the host thread; destroy releases its handles.
struct WinTray {
  // The shell's id for the icon and its key in g_trays; taken from g_next_uid, which only counts
  // up.
  UINT uid = 0;
  std::string id;
  HICON icon = nullptr;
  HMENU menu = nullptr;
  std::vector<MenuId> commands; // menu command n + 1 is commands[n]
  std::wstring tooltip;
  bool menu_on_left_click = true;
  // Set from the first mouse move until the hover timer finds the pointer outside the icon; while
  // it is set, moves post Move instead of Enter.
  bool hovering = false;
};

// Touched on the host thread only.
HWND g_host = nullptr;
// Id of the registered "TaskbarCreated" message; it stays 0 if registration failed, which
// host_proc checks before comparing.
UINT g_taskbar_created = 0;
UINT g_next_uid = 1;
// Keyed by uid, so shell notifications and hover timers find their icon by the number they carry.
std::map<UINT, std::unique_ptr<WinTray>> g_trays;

// The shell identifies an icon by window and uid, so every shell call here starts from these two
// fields.
NOTIFYICONDATAW icon_data(const WinTray& tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = g_host;
  data.uID = tray.uid;
  return data;
}

// Adds the icon with its callback message, image and tooltip, then asks for version 4 behaviour;
// it returns false only when the add fails, since the version request's result is ignored.
bool add_to_shell(const WinTray& tray) {
  NOTIFYICONDATAW data = icon_data(tray);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = tray.icon;
  // The tooltip is cut to fit szTip with one slot left for the terminator, so with a 128-character
  // buffer a 200-character tooltip keeps its first 127.
  const std::size_t length = std::min(tray.tooltip.size(), std::size(data.szTip) - 1);
  tray.tooltip.copy(data.szTip, length);
  data.szTip[length] = L'\0';
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // Version 4: the mouse message and icon come in lParam, the pointer in wParam.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

IconRect icon_rect(const WinTray& tray) {
  NOTIFYICONIDENTIFIER identifier{};
  identifier.cbSize = sizeof(identifier);
  identifier.hWnd = g_host;
  identifier.uID = tray.uid;
  RECT rect{};
  if (FAILED(Shell_NotifyIconGetRect(&identifier, &rect))) return {};
  return IconRect{{double(rect.left), double(rect.top)},
                  static_cast<std::uint32_t>(rect.right - rect.left),
                  static_cast<std::uint32_t>(rect.bottom - rect.top)};
}

// Fills the fields shared by Click, DoubleClick, Enter, Move and Leave; the shell is asked for the
// icon's rectangle afresh for each event.
template <typename E> E event_for(const WinTray& tray, const POINT& cursor) {
  E event;
  event.id = tray.id;
  event.position = {double(cursor.x), double(cursor.y)};
  event.rect = icon_rect(tray);
  return event;
}

void post_click(const WinTray& tray, const POINT& cursor, MouseButton button, MouseButtonState state) {
  auto click = event_for<Click>(tray, cursor);
  click.button = button;
  click.state = state;
  post_icon_event(std::move(click));
}

void post_double_click(const WinTray& tray, const POINT& cursor, MouseButton button) {
  auto dbl = event_for<DoubleClick>(tray, cursor);
  dbl.button = button;
  post_icon_event(std::move(dbl));
}

// Shows the menu at the given point and waits; with TPM_RETURNCMD and TPM_NONOTIFY the chosen
// command comes back as the return value instead of as WM_COMMAND, and 0 means the menu was
// dismissed.
void show_menu(const WinTray& tray, const POINT& at) {
  // The menu closes when the user clicks elsewhere only if our window is in the
  // foreground while it tracks, and the posted message lets it close cleanly.
  SetForegroundWindow(g_host);
  const UINT command = static_cast<UINT>(TrackPopupMenu(
      tray.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, g_host, nullptr));
  PostMessageW(g_host, WM_NULL, 0, 0);
  // Commands are 1-based, so 0 and anything past the list post nothing; command 2 maps to
  // commands[1].
  if (command > 0 && command <= tray.commands.size()) post_menu_event(MenuEvent{tray.commands[command - 1]});
}

// Turns one shell notification into events; the position is where the cursor is when the message
// is handled, read with GetCursorPos.
void on_icon_message(WinTray& tray, UINT message) {
  POINT cursor{};
  GetCursorPos(&cursor);
  switch (message) {
  case WM_LBUTTONDOWN: post_click(tray, cursor, MouseButton::Left, MouseButtonState::Down); break;
  case WM_LBUTTONUP:
    post_click(tray, cursor, MouseButton::Left, MouseButtonState::Up);
    // The Up click is posted before the menu opens, because show_menu does not return until the
    // menu closes.
    if (tray.menu_on_left_click) show_menu(tray, cursor);
    break;
  case WM_LBUTTONDBLCLK: post_double_click(tray, cursor, MouseButton::Left); break;
  case WM_RBUTTONDOWN: post_click(tray, cursor, MouseButton::Right, MouseButtonState::Down); break;
  case WM_RBUTTONUP: post_click(tray, cursor, MouseButton::Right, MouseButtonState::Up); break;
  case WM_RBUTTONDBLCLK: post_double_click(tray, cursor, MouseButton::Right); break;
  case WM_MBUTTONDOWN: post_click(tray, cursor, MouseButton::Middle, MouseButtonState::Down); break;
  case WM_MBUTTONUP: post_click(tray, cursor, MouseButton::Middle, MouseButtonState::Up); break;
  case WM_MBUTTONDBLCLK: post_double_click(tray, cursor, MouseButton::Middle); break;
  case WM_CONTEXTMENU: show_menu(tray, cursor); break;
  case WM_MOUSEMOVE:
    // The shell reports no leaving, so a timer watches the pointer after it entered.
    if (!tray.hovering) {
      tray.hovering = true;
      // One timer per icon; a later move cannot start a second one because hovering is already
      // set.
      SetTimer(g_host, kHoverTimerBase + tray.uid, kHoverCheckMs, nullptr);
      post_icon_event(event_for<Enter>(tray, cursor));
    } else {
      post_icon_event(event_for<Move>(tray, cursor));
    }
    break;
  default: break;
  }
}

// Polled every kHoverCheckMs while hovering; the bounds are half-open, so with left 100 and width
// 16 an x from 100 through 115 counts as inside and 116 does not.
void on_hover_timer(WinTray& tray) {
  POINT cursor{};
  GetCursorPos(&cursor);
  const IconRect rect = icon_rect(tray);
  const bool inside = cursor.x >= rect.position.x && cursor.x < rect.position.x + rect.width &&
                      cursor.y >= rect.position.y && cursor.y < rect.position.y + rect.height;
  if (inside) return;
  tray.hovering = false;
  KillTimer(g_host, kHoverTimerBase + tray.uid);
  post_icon_event(event_for<Leave>(tray, cursor));
}

// Runs jobs, routes icon notifications and hover timers to their WinTray by uid, and re-adds icons
// when the taskbar comes back; notifications for a uid no longer in g_trays are dropped.
LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunJob) {
    (*reinterpret_cast<std::function<void()>*>(lparam))();
    return 0;
  }
  if (message == kIconMessage) {
    if (auto it = g_trays.find(HIWORD(lparam)); it != g_trays.end())
      on_icon_message(*it->second, LOWORD(lparam));
    return 0;
  }
  // Timer ids below the base belong to no icon and go on to DefWindowProcW.
  if (message == WM_TIMER && wparam >= kHoverTimerBase) {
    if (auto it = g_trays.find(static_cast<UINT>(wparam - kHoverTimerBase)); it != g_trays.end()) {
      on_hover_timer(*it->second);
    }
    return 0;
  }
  if (g_taskbar_created != 0 && message == g_taskbar_created) {
    // Explorer restarted and forgot our icons.
    for (auto& [uid, tray] : g_trays)
      add_to_shell(*tray);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Starts the detached host thread and blocks on the future until that thread has either made the
// window or failed; the thread delivers the handle or the error text through the promise.
std::expected<HWND, std::string> start_host_thread() {
  std::promise<std::expected<HWND, std::string>> started;
  auto result = started.get_future();
  try {
    std::thread([started = std::move(started)]() mutable {
      const HINSTANCE instance = GetModuleHandleW(nullptr);
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = host_proc;
      window_class.hInstance = instance;
      window_class.lpszClassName = L"TalmoroTrayHost";
      if (!RegisterClassW(&window_class)) {
        started.set_value(std::unexpected(last_error_text("RegisterClassW")));
        return;
      }
      // A real (never shown) top-level window rather than a message-only one: only
      // those hear that the taskbar was created again.
      g_host = CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, instance, nullptr);
      if (!g_host) {
        started.set_value(std::unexpected(last_error_text("CreateWindowExW")));
        return;
      }
      g_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
      // Set only after g_host and g_taskbar_created are written, so the waiting thread sees both;
      // from here the loop pumps until GetMessageW returns 0 or -1.
      started.set_value(g_host);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // std::thread reports that it could not start by throwing std::system_error.
    return std::unexpected(std::string("cannot start the tray thread: ") + error.what());
  }
  return result.get();
}

// The host window is made once per process, on the first icon.
const std::expected<HWND, std::string>& host_window() {
  // A function-local static is initialised once even under concurrent first calls, and its result,
  // failure included, is kept: after a failed start every later icon gets the same error without a
  // retry.
  static const std::expected<HWND, std::string> host = start_host_thread();
  return host;
}

// SendMessageW returns only after host_proc has run the job, so the job may capture the caller's
// locals by reference; on the host thread itself the window procedure is called directly.
void run_on_host(HWND host, std::function<void()> job) {
  SendMessageW(host, kRunJob, 0, reinterpret_cast<LPARAM>(&job));
}

// Builds an icon from top-down RGBA pixels: a 32-bit DIB section with alpha holds the colour, and
// a 1-bit mask of the same size goes alongside, as CreateIconIndirect requires one.
std::expected<HICON, std::string> make_icon(const Icon& icon) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height); // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;

  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return std::unexpected(last_error_text("CreateDIBSection"));
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue, since the DIB holds each pixel's bytes as blue, green, red, alpha.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  if (!mask) {
    DeleteObject(color);
    return std::unexpected(last_error_text("CreateBitmap"));
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON handle = CreateIconIndirect(&info);
  // The error text is taken before DeleteObject, which could change the last error; both bitmaps
  // can be deleted either way because CreateIconIndirect keeps copies of its own.
  const std::string error = handle ? std::string() : last_error_text("CreateIconIndirect");
  DeleteObject(mask);
  DeleteObject(color);
  if (!handle) return std::unexpected(error);
  return handle;
}

// Appends entries in order and records item ids in commands; an item's command id is the size of
// commands after its push, so items A, separator, B get commands 1 and 2 while the separator takes
// none.
std::expected<HMENU, std::string> make_menu(const Menu& menu, std::vector<MenuId>& commands) {
  HMENU handle = CreatePopupMenu();
  if (!handle) return std::unexpected(last_error_text("CreatePopupMenu"));
  for (const MenuEntry& entry : menu.entries()) {
    BOOL ok = FALSE;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      commands.push_back(item->id);
      const std::wstring text = widen(item->text);
      ok = AppendMenuW(handle, MF_STRING | (item->enabled ? 0u : MF_GRAYED), commands.size(), text.c_str());
    } else {
      ok = AppendMenuW(handle, MF_SEPARATOR, 0, nullptr);
    }
    // On a failed append the menu built so far is destroyed; ids already pushed stay in commands.
    if (!ok) {
      const std::string error = last_error_text("AppendMenuW");
      DestroyMenu(handle);
      return std::unexpected(error);
    }
  }
  return handle;
}

// Also accepts trays never added to the shell or without a menu: the results of the shell delete
// and KillTimer are ignored, and null handles are skipped.
void destroy(std::unique_ptr<WinTray> tray) {
  NOTIFYICONDATAW data = icon_data(*tray);
  Shell_NotifyIconW(NIM_DELETE, &data);
  KillTimer(g_host, kHoverTimerBase + tray->uid);
  if (tray->icon) DestroyIcon(tray->icon);
  if (tray->menu) DestroyMenu(tray->menu);
}

// Runs on the host thread; the uid is drawn before anything can fail, so a failed create still
// uses one up. On success the tray moves into g_trays and only its uid goes back to the caller.
std::expected<UINT, std::string> create_on_host(const TrayIconBuilder::Options& options) {
  auto tray = std::make_unique<WinTray>();
  tray->uid = g_next_uid++;
  tray->id = options.id;
  tray->tooltip = widen(options.tooltip);
  tray->menu_on_left_click = options.menu_on_left_click;

  auto icon = make_icon(*options.icon);
  // No handle exists yet, so the unique_ptr frees the tray by itself.
  if (!icon) return std::unexpected(icon.error());
  tray->icon = *icon;
  auto menu = make_menu(options.menu, tray->commands);
  if (!menu) {
    destroy(std::move(tray));
    return std::unexpected(menu.error());
  }
  tray->menu = *menu;
  if (!add_to_shell(*tray)) {
    // The error text is read before destroy, whose calls would change the last error.
    const std::string error = last_error_text("Shell_NotifyIconW");
    destroy(std::move(tray));
    return std::unexpected(error);
  }
  const UINT uid = tray->uid;
  g_trays.emplace(uid, std::move(tray));
  return uid;
}

class WinTrayIcon final : public NativeTrayIcon {
public:
  WinTrayIcon(HWND host, UINT uid) : host_(host), uid_(uid) {}
  // Takes the entry out of g_trays before releasing its handles, and waits until the host thread
  // is done; a uid already gone does nothing.
  ~WinTrayIcon() override {
    run_on_host(host_, [uid = uid_] {
      if (auto node = g_trays.extract(uid)) destroy(std::move(node.mapped()));
    });
  }
  WinTrayIcon(const WinTrayIcon&) = delete;
  WinTrayIcon& operator=(const WinTrayIcon&) = delete;

  std::optional<IconRect> rect() const override {
    std::optional<IconRect> result;
    run_on_host(host_, [&, uid = uid_] {
      if (auto it = g_trays.find(uid); it != g_trays.end()) {
        const IconRect rect = icon_rect(*it->second);
        // A width of 0 is read as the shell not knowing the rectangle and gives an empty optional.
        if (rect.width > 0) result = rect;
      }
    });
    return result;
  }

private:
  HWND host_;
  UINT uid_;
};

} // namespace

// Creates the host on first use, then builds the icon on the host thread while this thread waits,
// which is what lets the job use options by reference.
std::expected<std::unique_ptr<NativeTrayIcon>, std::string>
build_native_tray_icon(TrayIconBuilder::Options options) {
  const auto& host = host_window();
  if (!host) return std::unexpected(host.error());
  // The empty error is only a starting value; the job always overwrites it.
  std::expected<UINT, std::string> uid = std::unexpected(std::string());
  run_on_host(*host, [&] { uid = create_on_host(options); });
  if (!uid) return std::unexpected(std::move(uid.error()));
  return std::make_unique<WinTrayIcon>(*host, *uid);
}

} // namespace talmoro::tray::detail
