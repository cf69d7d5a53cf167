/*
 * Implements Waker as a condition variable over two flags. notify sets a pending notification that
 * one wait consumes. cancel sets a lasting flag that makes every later wait throw. Each thread has
 * its own waker, which the Runtime replaces on its task threads.
 */
#include "runtime/waker.h"

#include <thread>

namespace talmoro::runtime {

void Waker::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_all();
}

void Waker::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Waker::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Waker::wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  // A pending notification takes precedence over cancellation, so wait returns true without
  // checking cancelled_.
  while (!notified_) {
    if (cancelled_) throw Cancelled{};
    if (deadline) {
      // If a notification arrived just as the deadline passed, it still counts, and the loop
      // consumes it.
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !notified_) {
        if (cancelled_) throw Cancelled{};
        return false;
      }
    } else {
      cv_.wait(lock);
    }
  }
  notified_ = false;
  return true;
}

namespace {
std::shared_ptr<Waker>& thread_waker() {
  thread_local std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  return waker;
}
} // namespace

const std::shared_ptr<Waker>& current_waker() { return thread_waker(); }

void detail::set_current_waker(std::shared_ptr<Waker> waker) { thread_waker() = std::move(waker); }

void check_cancelled() {
  if (current_waker()->cancelled()) throw Cancelled{};
}

void sleep_for(std::chrono::nanoseconds duration) {
  const auto& waker = current_waker();
  const auto deadline = Waker::Clock::now() + duration;
  // Nothing else notifies this waker while the thread sleeps, except a stale
  // notification from an earlier wait; keep sleeping through those.
  while (Waker::Clock::now() < deadline) {
    waker->wait(deadline);
  }
  // Covers a zero or already elapsed duration, where the loop never waits and so never throws.
  check_cancelled();
}

} // namespace talmoro::runtime
