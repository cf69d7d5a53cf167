// When the window loop draws. Nothing runs while nothing happens; after input or a
// repaint request, frames run until the picture has settled; the application may
// ask for a frame by a given time, and keeps frames coming while something on the
// screen moves with time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

struct ImDrawData;

namespace talmoro::app {

class FramePacer {
public:
  using Clock = std::chrono::steady_clock;

  // Frames after input or a repaint request, however alike they look: a click whose
  // press and release came in one go is a press in the first frame, a release (and
  // its action) in the second, and the action's result is drawn in the third.
  static constexpr int kFramesAfterActivity = 3;
  // Further frames while each one still draws something else than the one before
  // (a layout that follows a change a frame late, a list scrolled to its end); a
  // picture that never settles stops here.
  static constexpr int kMaxSettleFrames = 10;

  // After a poll or a wait: whether it brought input or a repaint request.
  void woke(bool activity, Clock::time_point now);
  // After a frame: a fingerprint of what it drew, the time by which the application
  // wants the next frame (none: only on input), and whether it animates (its
  // picture changes with time alone, so it is not waited on to settle: the
  // requested frames show it).
  void drawn(std::uint64_t fingerprint, std::optional<Clock::time_point> next_requested, bool animating);

  // A frame is due now; the loop polls for input first, without waiting.
  bool frame_due() const { return owed_ > 0; }
  // Otherwise the loop sleeps until input, a repaint request or this time.
  std::optional<Clock::time_point> deadline() const { return requested_; }

private:
  int owed_ = kFramesAfterActivity; // the first frames
  int settle_left_ = kMaxSettleFrames;
  std::optional<std::uint64_t> last_fingerprint_;
  std::optional<Clock::time_point> requested_;
};

// What a frame drew, as a number: two frames that draw the same give the same.
std::uint64_t draw_fingerprint(const ImDrawData& data);

} // namespace talmoro::app
