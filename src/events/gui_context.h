// The window shell's handle for repaint requests: a small copyable value whose one
// operation asks for a new frame of the window, from any thread, without waiting
// for it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace talmoro::events {

class GuiContext {
public:
  GuiContext() = default;
  explicit GuiContext(std::function<void()> request_repaint)
      : request_repaint_(std::make_shared<const std::function<void()>>(std::move(request_repaint))) {}

  // Asks for a new frame; returns at once. A default-made handle does nothing.
  void request_repaint() const {
    if (request_repaint_ && *request_repaint_) (*request_repaint_)();
  }

private:
  std::shared_ptr<const std::function<void()>> request_repaint_;
};

} // namespace talmoro::events
