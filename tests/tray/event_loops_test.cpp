// The two tray threads' logic, on a scripted event queue with a clock and window
// calls of the test's own, so every timing rule is checked instantly.
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray/event_loops.h"

using namespace talmoro::tray;
using namespace std::chrono_literals;
using talmoro::platform::ShowCommand;
using talmoro::platform::WindowHandle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Time = std::chrono::steady_clock::time_point;
using Ms = std::chrono::milliseconds;

// Time moves only when a scripted queue advances t. It starts an hour past the clock's zero, and
// FakeWindow measures from wherever it stood when the window was built.
class FakeClock final : public Clock {
public:
  Time now() override { return t; }
  Time t = Time{} + 1h;
};

// Each event arrives `after` the one before it was taken (or after the start).
struct Step {
  Ms after;
  IconEvent event;
};

// Plays the script back, adding each step's delay to the fake clock when its event is taken, so
// the loop sees exactly the scripted timing.
class ScriptedIconQueue final : public IconEventQueue {
public:
  ScriptedIconQueue(FakeClock& clock, std::vector<Step> script)
      : clock_(clock), script_(script.begin(), script.end()) {}

  std::optional<IconEvent> recv() override {
    // Running out of script is what makes the loop under test return, which IconRun relies on.
    if (script_.empty()) return std::nullopt; // disconnected
    return take(script_.front().after);
  }
  std::expected<IconEvent, talmoro::runtime::RecvError> recv_timeout(Ms timeout) override {
    if (script_.empty()) return std::unexpected(talmoro::runtime::RecvError::Closed);
    // A timeout shorter than the next delay passes in full. For a 5 s step and a 300 ms timeout,
    // the clock moves 300 ms, 4700 ms remain, and the caller sees Empty.
    if (script_.front().after > timeout) {
      clock_.t += timeout;
      script_.front().after -= timeout;
      return std::unexpected(talmoro::runtime::RecvError::Empty);
    }
    // A delay equal to the timeout counts as an arrival, not a timeout.
    return take(script_.front().after);
  }

private:
  IconEvent take(Ms after) {
    clock_.t += after;
    IconEvent event = std::move(script_.front().event);
    script_.pop_front();
    return event;
  }
  FakeClock& clock_;
  std::deque<Step> script_;
};

class ScriptedMenuQueue final : public MenuEventQueue {
public:
  // Menu events carry no timing, so this queue needs no clock.
  explicit ScriptedMenuQueue(std::vector<MenuId> ids) : ids_(ids.begin(), ids.end()) {}
  std::optional<MenuEvent> recv() override {
    if (ids_.empty()) return std::nullopt;
    MenuEvent event{ids_.front()};
    ids_.pop_front();
    return event;
  }

private:
  std::deque<MenuId> ids_;
};

const WindowHandle kWindow{0x4a0001};

// Logs every call with the fake time (ms since the start) and the number of commands
// already sent, and keeps the window's shown state.
class FakeWindow final : public WindowCalls {
public:
  FakeWindow(FakeClock& clock, const talmoro::runtime::Receiver<TrayCommand>& sent, bool visible)
      : clock_(clock), start_(clock.t), sent_(sent), visible_(visible) {}

  // Any command other than Hide is logged as restore. Only Restore makes the window visible, and
  // is_window_visible reports that state next.
  void show_window(WindowHandle window, ShowCommand command) override {
    log(window, command == ShowCommand::Hide ? "hide" : "restore");
    visible_ = command == ShowCommand::Restore;
  }
  void set_foreground_window(WindowHandle window) override { log(window, "foreground"); }
  bool is_window_visible(WindowHandle window) override {
    log(window, "visible?");
    return visible_;
  }

  std::vector<std::string> calls;
  std::vector<long> times_ms;
  std::vector<std::size_t> sent_before;

private:
  // Each entry records the call, its time since this fake was built, and how many commands the
  // receiver already holds. That count shows whether the window moved before a command was sent.
  void log(WindowHandle window, const char* what) {
    EXPECT_EQ(window, kWindow);
    calls.emplace_back(what);
    times_ms.push_back(std::chrono::duration_cast<Ms>(clock_.t - start_).count());
    sent_before.push_back(sent_.len());
  }
  FakeClock& clock_;
  Time start_;
  const talmoro::runtime::Receiver<TrayCommand>& sent_;
  bool visible_;
};

// The icon spans 100 to 132 across and 0 to 30 down, and kInside is its centre.
const IconRect kRect{{100, 0}, 32, 30};
const PhysicalPosition kInside{116, 15};

// Builds any icon event type on icon "1" with the fixed rectangle.
template <typename E> E at(PhysicalPosition pos) {
  E event;
  event.id = "1";
  event.position = pos;
  event.rect = kRect;
  return event;
}
IconEvent click(MouseButton button, MouseButtonState state, PhysicalPosition pos = kInside) {
  auto event = at<Click>(pos);
  event.button = button;
  event.state = state;
  return event;
}
IconEvent left_up(PhysicalPosition pos = kInside) {
  return click(MouseButton::Left, MouseButtonState::Up, pos);
}
IconEvent left_down() { return click(MouseButton::Left, MouseButtonState::Down); }
IconEvent double_click(MouseButton button = MouseButton::Left) {
  auto event = at<DoubleClick>(kInside);
  event.button = button;
  return event;
}
IconEvent move() { return at<Move>(kInside); }

// Runs the icon thread's loop over `script` until the script runs out.
struct IconRun {
  // The whole loop runs in the constructor. Members are built in declaration order, clock first,
  // which the window and the queue both take by reference.
  explicit IconRun(std::vector<Step> script, bool visible = true)
      : channel(talmoro::runtime::unbounded<TrayCommand>()), window(clock, channel.second, visible),
        queue(clock, std::move(script)) {
    run_icon_event_loop(queue, clock, window, channel.first, kWindow);
  }
  std::vector<TrayCommand> sent() {
    std::vector<TrayCommand> out;
    // Drains, without blocking, whatever the loop sent.
    while (auto c = channel.second.try_recv())
      out.push_back(*c);
    return out;
  }
  FakeClock clock;
  std::pair<talmoro::runtime::Sender<TrayCommand>, talmoro::runtime::Receiver<TrayCommand>> channel;
  FakeWindow window;
  ScriptedIconQueue queue;
};

TEST(IconEvents, DoubleClickRaisesTheWindowAndStartsOneRecording) {
  // The platform's order for a double click: down, up, double click, up.
  IconRun run({{1500ms, left_down()}, {80ms, left_up()}, {60ms, double_click()}, {70ms, left_up()}});
  EXPECT_THAT(run.window.calls, ElementsAre("restore", "foreground"));
  EXPECT_THAT(run.window.times_ms, ElementsAre(1640, 1640));
  EXPECT_THAT(run.window.sent_before, ElementsAre(0, 0)); // raised before the command goes
  EXPECT_THAT(run.sent(), ElementsAre(TrayCommand::StartTranscribing));
}

TEST(IconEvents, SingleClickTogglesTheWindowAfterTheDoubleClickWait) {
  for (bool visible : {true, false}) {
    SCOPED_TRACE(visible ? "visible window" : "hidden window");
    // The move comes long after the wait has run out, and has no effect of its own.
    IconRun run({{1500ms, left_down()}, {100ms, left_up()}, {5s, move()}}, visible);
    if (visible) {
      EXPECT_THAT(run.window.calls, ElementsAre("visible?", "hide"));
    } else {
      EXPECT_THAT(run.window.calls, ElementsAre("visible?", "restore", "foreground"));
    }
    EXPECT_EQ(run.window.times_ms.front(), 1900);
    EXPECT_THAT(run.sent(), IsEmpty());
  }
}

TEST(IconEvents, AnEventDuringTheWaitTogglesAtOnceAndIsUsedUp) {
  const struct {
    const char* name;
    IconEvent next;
  } cases[] = {
      {"pointer move", move()},
      {"second left click", left_up()}, // would toggle the window back if it were handled
      {"right double click", double_click(MouseButton::Right)},
      {"pointer leaves", at<Leave>(kInside)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The release at 1500 ms starts the wait, and the next event at 1550 ms ends it early. The
    // toggle happens then, and that event gets no handling of its own.
    IconRun run({{1500ms, left_up()}, {50ms, c.next}});
    EXPECT_THAT(run.window.calls, ElementsAre("visible?", "hide"));
    EXPECT_THAT(run.window.times_ms, ElementsAre(1550, 1550));
    EXPECT_THAT(run.sent(), IsEmpty());
  }
}

// The start guard ignores the first 1000 ms, with 1000 itself allowed. A double click at 1500 ms
// guards the next 2000 ms, so a release at +1999 ms is ignored and one at +2000 ms hides the
// freshly raised window.
TEST(IconEvents, ClicksInsideTheGuardTimesAreIgnored) {
  using Calls = std::vector<std::string>;
  const Calls raise = {"restore", "foreground"};
  const Calls raise_then_hide = {"restore", "foreground", "visible?", "hide"};
  const struct {
    const char* name;
    std::vector<Step> script;
    Calls calls;
  } cases[] = {
      {"first second after start", {{999ms, left_up()}}, {}},
      {"one second after start", {{1000ms, left_up()}}, {"visible?", "hide"}},
      {"1.999 s after a double click", {{1500ms, double_click()}, {1999ms, left_up()}}, raise},
      {"2 s after a double click", {{1500ms, double_click()}, {2000ms, left_up()}}, raise_then_hide},
      // A single click leaves the guard where it was.
      {"two single clicks",
       {{1500ms, left_up()}, {400ms, left_up()}},
       {"visible?", "hide", "visible?", "restore", "foreground"}},
  };
  // In the two-click case, the first release hides the window when its wait ends at 1800 ms. The
  // second, at 1900 ms, toggles it back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconRun run(c.script);
    EXPECT_EQ(run.window.calls, c.calls);
  }
}

// The rectangle's edges count as inside, so (100, 0) and (132, 30) toggle, but half a pixel past
// any edge does not.
TEST(IconEvents, OnlyALeftReleaseOnTheIconCountsAsAClick) {
  const struct {
    const char* name;
    IconEvent event;
    bool toggles;
  } cases[] = {
      {"right up", click(MouseButton::Right, MouseButtonState::Up), false},
      {"right down", click(MouseButton::Right, MouseButtonState::Down), false},
      {"middle up", click(MouseButton::Middle, MouseButtonState::Up), false},
      {"left down", left_down(), false},
      {"enter", at<Enter>(kInside), false},
      {"move", move(), false},
      {"leave", at<Leave>(kInside), false},
      {"right double click", double_click(MouseButton::Right), false},
      {"top-left corner", left_up({100, 0}), true},
      {"bottom-right corner", left_up({132, 30}), true},
      {"left of the icon", left_up({99.5, 15}), false},
      {"right of the icon", left_up({132.5, 15}), false},
      {"above the icon", left_up({116, -0.5}), false},
      {"below the icon", left_up({116, 30.5}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconRun run({{1500ms, c.event}});
    if (c.toggles) {
      EXPECT_THAT(run.window.calls, ElementsAre("visible?", "hide"));
    } else {
      EXPECT_THAT(run.window.calls, IsEmpty());
    }
    EXPECT_THAT(run.sent(), IsEmpty());
  }
}

TEST(IconEvents, CommandsToAClosedRouterAreDropped) {
  FakeClock clock;
  auto [tx, rx] = talmoro::runtime::unbounded<TrayCommand>();
  FakeWindow window(clock, rx, true);
  // The receiver is gone before the loop runs, so each send fails. The window is still raised for
  // both double clicks, which are 2500 ms apart and so clear of the 2 s guard.
  rx.reset();
  ScriptedIconQueue queue(clock, {{1500ms, double_click()}, {2500ms, double_click()}});
  run_icon_event_loop(queue, clock, window, tx, kWindow);
  EXPECT_THAT(window.calls, ElementsAre("restore", "foreground", "restore", "foreground"));
}

// Menu identifiers are compared as whole strings.
const MenuIds kIds{"1000", "1001", "1002"};

TEST(MenuEvents, EachChoiceRaisesTheWindowBeforeItsCommand) {
  const struct {
    MenuId id;
    std::vector<std::string> calls;
    std::vector<TrayCommand> sent;
  } cases[] = {
      {kIds.open, {"restore", "foreground"}, {}},
      {kIds.start, {"restore", "foreground"}, {TrayCommand::StartTranscribing}},
      {kIds.exit, {"restore", "foreground"}, {TrayCommand::Exit}},
      {"100", {}, {}},   // a prefix of an identifier is another identifier
      {"10000", {}, {}}, // and so is a longer one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeClock clock;
    auto [tx, rx] = talmoro::runtime::unbounded<TrayCommand>();
    // The window starts hidden, so each handled choice logs a restore and a foreground call.
    FakeWindow window(clock, rx, false);
    ScriptedMenuQueue queue({c.id});
    run_menu_event_loop(queue, window, kIds, tx, kWindow);
    EXPECT_EQ(window.calls, c.calls);
    // Every window call happened with nothing yet queued, so the raise precedes the command.
    for (auto queued : window.sent_before)
      EXPECT_EQ(queued, 0u);
    std::vector<TrayCommand> sent;
    while (auto v = rx.try_recv())
      sent.push_back(*v);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(MenuEvents, TheThreadGoesOnAfterTheRouterHasGone) {
  FakeClock clock;
  auto [tx, rx] = talmoro::runtime::unbounded<TrayCommand>();
  FakeWindow window(clock, rx, false);
  // With the receiver gone, choosing exit does not end the loop, and the open after it is still
  // handled.
  rx.reset();
  ScriptedMenuQueue queue({kIds.exit, kIds.open});
  run_menu_event_loop(queue, window, kIds, tx, kWindow);
  EXPECT_THAT(window.calls, ElementsAre("restore", "foreground", "restore", "foreground"));
}

} // namespace
