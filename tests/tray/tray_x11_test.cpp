// The tray on a real notification area: a private Xvfb with trayer as the tray host,
// and xdotool as the user's mouse.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// gtest before Xlib, whose macros (None) clash with gtest's names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "platform/native_window.h"
#include "platform/x_session.h"
#include "tray/tray.h"

using namespace talmoro::tray;
using namespace std::chrono_literals;
using talmoro::testing::is_mapped;
using talmoro::testing::make_test_window;
using talmoro::testing::wait_until;
using talmoro::testing::XSession;

namespace {

// The state one test program shares among its tests: the tray layer's event queues
// are process-wide, so the program makes one tray for them all.
struct Program {
  XSession session;
  std::optional<std::string> start_error;
  Window window = 0;
  talmoro::platform::WindowHandle handle;
  std::optional<talmoro::runtime::Receiver<TrayCommand>> commands;
  std::optional<TrayIcon> tray;
  std::pair<int, int> centre;
  std::chrono::steady_clock::time_point ready_at; // the icon thread ignores clicks before this
  std::chrono::steady_clock::time_point last_click;
};

// One display and tray host for the whole program. The tray layer's GTK thread stays
// connected to the display until the very end, so the display is never stopped from
// inside the program: Xvfb and trayer end with it (see XSession).
Program& program() {
  static Program& p = *new Program;
  static bool started = [] {
    p.start_error = p.session.start();
    if (!p.start_error) p.start_error = p.session.start_tray();
    return true;
  }();
  (void)started;
  return p;
}

// Waits until the icon has docked and the tray host has stopped resizing it.
std::optional<IconRect> wait_for_dock(const TrayIcon& icon) {
  auto same = [](const IconRect& a, const IconRect& b) {
    return a.position.x == b.position.x && a.position.y == b.position.y && a.width == b.width &&
           a.height == b.height;
  };
  std::optional<IconRect> rect;
  int stable_reads = 0;
  wait_until(
      [&] {
        const auto now = icon.rect();
        stable_reads = (now && now->width > 0 && rect && same(*now, *rect)) ? stable_reads + 1 : 0;
        rect = now;
        return stable_reads >= 10;
      },
      10s);
  return stable_reads >= 10 ? rect : std::nullopt;
}

std::pair<int, int> centre_of(const IconRect& rect) {
  return {int(rect.position.x) + int(rect.width / 2), int(rect.position.y) + int(rect.height / 2)};
}

// The context menu's window, if one is shown.
std::optional<XWindowAttributes> shown_popup_menu(Display* x) {
  const Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
  std::optional<XWindowAttributes> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after,
                           &data) == Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long k = 0; k < items; ++k)
        if (atoms[k] == popup) found = attributes;
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

std::vector<std::string> buttons_of(const std::vector<IconEvent>& events) {
  std::vector<std::string> out;
  const char* names[] = {"left", "right", "middle"};
  for (const auto& event : events) {
    if (const auto* c = std::get_if<Click>(&event)) {
      out.push_back(std::string(names[int(c->button)]) +
                    (c->state == MouseButtonState::Down ? " down" : " up"));
    } else if (const auto* d = std::get_if<DoubleClick>(&event)) {
      out.push_back(std::string(names[int(d->button)]) + " double");
    }
  }
  return out;
}

class TrayX11 : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"Xvfb", "trayer", "xdotool"}) {
      if (!talmoro::testing::have_program(name)) GTEST_SKIP() << name << " is not installed";
    }
    ASSERT_FALSE(program().start_error) << *program().start_error;
    x_ = program().session.xlib();
  }

  // Moves the pointer to `at` and clicks `count` times. Clicks of separate calls are
  // kept far enough apart that the system never joins them into a double click.
  void click(std::pair<int, int> at, int button, int count = 1) {
    auto& p = program();
    std::this_thread::sleep_until(p.last_click + 700ms);
    ASSERT_TRUE(
        p.session.run({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second), "click",
                       "--repeat", std::to_string(count), "--delay", "60", std::to_string(button)}));
    p.last_click = std::chrono::steady_clock::now();
  }

  // The program's tray, made on first use, acting on a window titled "Talmoro".
  Program& with_tray() {
    auto& p = program();
    if (!p.tray) {
      p.window = make_test_window(x_, "Talmoro");
      p.handle = talmoro::platform::find_window("Talmoro");
      EXPECT_EQ(p.handle.value, p.window);
      auto [tx, rx] = talmoro::runtime::unbounded<TrayCommand>();
      p.commands = std::move(rx);
      p.tray.emplace(create_tray(p.handle, std::move(tx)));
      p.ready_at = std::chrono::steady_clock::now() + 1100ms;
      const auto rect = wait_for_dock(*p.tray);
      EXPECT_TRUE(rect) << "the icon never docked";
      if (rect) p.centre = centre_of(*rect);
    }
    std::this_thread::sleep_until(p.ready_at);
    while (p.commands->try_recv()) {
    }
    return p;
  }

  void set_mapped(Window window, bool mapped) {
    mapped ? XMapWindow(x_, window) : XUnmapWindow(x_, window);
    XSync(x_, False);
  }

  Display* x_ = nullptr;
};

// Runs first: once a tray exists, its threads take the process-wide icon events.
TEST_F(TrayX11, AClickAndADoubleClickComeInThePlatformOrder) {
  ASSERT_FALSE(program().tray) << "run this test before the others";
  const auto pixels = draw_tray_icon();
  TrayIconBuilder builder;
  builder.with_tooltip("Talmoro")
      .with_icon(*Icon::from_rgba({pixels.begin(), pixels.end()}, 32, 32))
      .with_menu(build_tray_menu().menu)
      .with_menu_on_left_click(false);
  auto icon = builder.build();
  ASSERT_TRUE(icon) << icon.error();
  const auto rect = wait_for_dock(*icon);
  ASSERT_TRUE(rect) << "the icon never docked";
  const auto centre = centre_of(*rect);

  auto take_events = [] {
    std::vector<IconEvent> events;
    while (auto e = icon_event_queue().recv_timeout(300ms))
      events.push_back(std::move(*e));
    return events;
  };
  click(centre, 1);
  const auto single = take_events();
  click(centre, 1, 2);
  const auto twice = take_events();

  EXPECT_THAT(buttons_of(single), ::testing::ElementsAre("left down", "left up"));
  EXPECT_THAT(buttons_of(twice), ::testing::ElementsAre("left down", "left up", "left double", "left up"));
  ASSERT_FALSE(single.empty());
  EXPECT_TRUE(std::holds_alternative<Enter>(single.front())) << "the pointer entering the icon comes first";
  for (const auto& event : single) {
    std::visit(
        [&](const auto& e) {
          EXPECT_EQ(e.position.x, centre.first);
          EXPECT_EQ(e.position.y, centre.second);
          EXPECT_EQ(e.rect.position.x, rect->position.x);
          EXPECT_EQ(e.rect.position.y, rect->position.y);
          EXPECT_EQ(e.rect.width, rect->width);
          EXPECT_EQ(e.rect.height, rect->height);
        },
        event);
  }
}

TEST_F(TrayX11, ASingleClickTogglesTheWindow) {
  auto& p = with_tray();
  set_mapped(p.window, true);

  click(p.centre, 1);
  EXPECT_TRUE(wait_until([&] { return !is_mapped(x_, p.window); }, 3s)) << "the window was not hidden";
  EXPECT_FALSE(shown_popup_menu(x_)) << "a left click opened the menu";
  click(p.centre, 1);
  EXPECT_TRUE(wait_until([&] { return is_mapped(x_, p.window); }, 3s)) << "the window did not come back";
  EXPECT_FALSE(p.commands->try_recv());
}

TEST_F(TrayX11, ADoubleClickStartsTranscribing) {
  auto& p = with_tray();
  set_mapped(p.window, false);

  click(p.centre, 1, 2);
  auto command = p.commands->recv_timeout(5s);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, TrayCommand::StartTranscribing);
  EXPECT_TRUE(is_mapped(x_, p.window)) << "the window is restored before the command is sent";
  EXPECT_FALSE(p.commands->recv_timeout(700ms)) << "one double click, one command";
  EXPECT_TRUE(is_mapped(x_, p.window)) << "the tail of the double click toggled the window";
  // The next single click must come after the guard that follows a double click.
  std::this_thread::sleep_for(2s);
}

TEST_F(TrayX11, RightClickOpensTheMenuAndExitEndsTheProgram) {
  auto& p = with_tray();
  set_mapped(p.window, false);

  click(p.centre, 3);
  std::optional<XWindowAttributes> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = shown_popup_menu(x_)).has_value(); }, 3s)) << "no menu";
  EXPECT_FALSE(p.commands->recv_timeout(400ms)) << "a right click alone sends nothing";
  EXPECT_FALSE(is_mapped(x_, p.window)) << "a right click alone leaves the window alone";

  // "Exit" is the last entry.
  click({menu->x + menu->width / 2, menu->y + menu->height - 12}, 1);
  auto command = p.commands->recv_timeout(5s);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, TrayCommand::Exit);
  EXPECT_TRUE(is_mapped(x_, p.window)) << "the window is restored before the command is sent";
  EXPECT_TRUE(wait_until([&] { return !shown_popup_menu(x_); }, 3s)) << "the menu stayed open";
}

} // namespace
