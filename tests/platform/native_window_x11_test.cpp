// The window calls against real windows on a private Xvfb.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

// gtest before Xlib, whose macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include "platform/native_window.h"
#include "platform/x_session.h"

using namespace talmoro::platform;
using talmoro::testing::is_mapped;
using talmoro::testing::make_test_window;
using talmoro::testing::XSession;

namespace {

class NativeWindowX11 : public ::testing::Test {
protected:
  // One display for the whole program. It goes down with the program's static
  // objects, after the threads' own connections to it are closed.
  static XSession* session() {
    static XSession session;
    static const std::optional<std::string> error = session.start();
    start_error_ = error.value_or("");
    return error ? nullptr : &session;
  }

  void SetUp() override {
    if (!talmoro::testing::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    XSession* s = session();
    ASSERT_TRUE(s) << start_error_;
    x_ = s->xlib();
  }

  // Stacking order of the root's children, bottom first.
  std::vector<Window> stacking() const {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count);
    std::vector<Window> order(children, children + count);
    if (children) XFree(children);
    return order;
  }

  static inline std::string start_error_;
  Display* x_ = nullptr;
};

TEST_F(NativeWindowX11, FindsATopLevelWindowByItsTitle) {
  const Window plain = make_test_window(x_, "Talmoro");
  const Window unicode = make_test_window(x_, "Diktat \xc3\xbc\xe2\x9c\x93");
  // A window that names itself in WM_NAME only.
  const Window legacy = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(x_, legacy, "legacy title");
  XSync(x_, False);

  EXPECT_EQ(find_window("Talmoro").value, plain);
  EXPECT_EQ(find_window("Diktat \xc3\xbc\xe2\x9c\x93").value, unicode);
  EXPECT_EQ(find_window("legacy title").value, legacy);
  EXPECT_FALSE(find_window("Talmor"));
  EXPECT_FALSE(find_window("no such window"));
  for (Window w : {plain, unicode, legacy})
    XDestroyWindow(x_, w);
  XSync(x_, False);
}

TEST_F(NativeWindowX11, HidesRestoresAndRaisesAWindow) {
  const Window lower = make_test_window(x_, "lower", 100, 100);
  const Window upper = make_test_window(x_, "upper", 120, 120);
  const WindowHandle handle = find_window("lower");
  ASSERT_EQ(handle.value, lower);
  EXPECT_TRUE(is_window_visible(handle));

  show_window(handle, ShowCommand::Hide);
  EXPECT_FALSE(is_mapped(x_, lower));
  EXPECT_FALSE(is_window_visible(handle));

  show_window(handle, ShowCommand::Restore);
  EXPECT_TRUE(is_mapped(x_, lower));
  EXPECT_TRUE(is_window_visible(handle));
  auto order = stacking();
  EXPECT_GT(std::find(order.begin(), order.end(), lower), std::find(order.begin(), order.end(), upper))
      << "a restored window is raised";

  // Another thread uses a connection of its own.
  std::thread([handle] { show_window(handle, ShowCommand::Hide); }).join();
  EXPECT_FALSE(is_mapped(x_, lower));

  XDestroyWindow(x_, lower);
  XDestroyWindow(x_, upper);
  XSync(x_, False);
}

TEST_F(NativeWindowX11, CallsOnAMissingWindowHaveNoEffect) {
  const Window gone = make_test_window(x_, "gone");
  XDestroyWindow(x_, gone);
  XSync(x_, False);
  for (const WindowHandle handle : {WindowHandle{}, WindowHandle{gone}}) {
    show_window(handle, ShowCommand::Hide);
    show_window(handle, ShowCommand::Restore);
    set_foreground_window(handle);
    EXPECT_FALSE(is_window_visible(handle));
  }
}

TEST_F(NativeWindowX11, ForegroundAsksTheWindowManagerToActivate) {
  const Window window = make_test_window(x_, "activate me");
  // The test plays the window manager: it receives the requests sent to the root.
  XSelectInput(x_, DefaultRootWindow(x_), SubstructureRedirectMask);
  XSync(x_, False);

  set_foreground_window(WindowHandle{window});

  const Atom active = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
  XEvent event{};
  bool seen = false;
  while (!seen && XPending(x_)) {
    XNextEvent(x_, &event);
    seen = event.type == ClientMessage && event.xclient.message_type == active;
  }
  XSelectInput(x_, DefaultRootWindow(x_), NoEventMask);
  ASSERT_TRUE(seen);
  EXPECT_EQ(event.xclient.window, window);
  EXPECT_EQ(event.xclient.format, 32);
  EXPECT_EQ(event.xclient.data.l[0], 2); // on behalf of the user
  XDestroyWindow(x_, window);
  XSync(x_, False);
}

} // namespace
