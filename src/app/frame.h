// What one frame of the window offers the window application: the input state and
// the viewport of this frame, and the few outputs that go beyond drawing. The
// window shell implements it over the real window; tests use a recording fake with
// a controlled clock. The panel itself draws through Dear ImGui's current context.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/native_window.h"

namespace talmoro::app {

class Frame {
public:
  using Clock = std::chrono::steady_clock;

  virtual ~Frame() = default;

  // The key-down state of Space for this window in this frame (a state, not an
  // event: the window sees keys only while it has the keyboard focus).
  virtual bool space_down() const = 0;
  // The window's input of this frame holds a close request.
  virtual bool close_requested() const = 0;
  // The window's minimised state; none when the shell cannot tell.
  virtual std::optional<bool> minimized() const = 0;

  // Viewport commands: keep the window open after a close request, or close it.
  virtual void cancel_close() = 0;
  virtual void close() = 0;
  // Asks for another frame within `delay` even when nothing else happens.
  virtual void request_frame_within(std::chrono::milliseconds delay) = 0;
  // Something on the screen moves with time alone (a busy bar): frames keep coming
  // at an animation's pace for as long as each frame asks again.
  virtual void request_animation_frame() = 0;
  // Puts the text on the system clipboard.
  virtual void copy_to_clipboard(const std::string& text) = 0;
  // Takes the native window off the screen (it stays alive).
  virtual void hide_window(platform::WindowHandle window) = 0;

  // The monotonic clock the Space-key timing reads.
  virtual Clock::time_point now() const = 0;
};

} // namespace talmoro::app
