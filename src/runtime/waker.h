// The one way a thread waits in the runtime: on its own Waker, which channels,
// one-shots and locks notify when their state changes, and which the Runtime
// notifies to cancel a task. Because every wait goes through the thread's Waker, one
// thread can wait on several sources at once and cancellation reaches it wherever it
// waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talmoro::runtime {

// Thrown at a wait of a task that the runtime is shutting down. Tasks let it unwind;
// RAII releases what they hold.
struct Cancelled {};

class Waker {
public:
  using Clock = std::chrono::steady_clock;

  // Wakes the thread if it is waiting, or makes its next wait return at once.
  void notify();
  // Marks the owning task as cancelled and wakes it: its current or next wait throws.
  void cancel();
  bool cancelled() const;

  // Waits for a notification (consuming it). Throws Cancelled when the waker is
  // cancelled. With a deadline, returns false when it passes without a notification.
  bool wait(std::optional<Clock::time_point> deadline = std::nullopt);

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
  bool cancelled_ = false;
};

// The calling thread's waker: the task's own on a runtime thread, otherwise one that
// is never cancelled.
const std::shared_ptr<Waker>& current_waker();

// Throws Cancelled if the calling task has been cancelled.
void check_cancelled();

// Sleeps; a cancellation point.
void sleep_for(std::chrono::nanoseconds duration);

namespace detail {
// Installs `waker` as the calling thread's waker (done by the Runtime for its threads).
void set_current_waker(std::shared_ptr<Waker> waker);
} // namespace detail

// Names one registration of a waker with a watchable. The same waker may be
// registered with one watchable several times (a thread that watches a channel and
// also receives from it); each registration removes only its own entry.
using WakerToken = std::uint64_t;

// Something a thread can wait on: it notifies every registered waker whenever its
// state changes (a value arrives, room frees up, it closes).
class Watchable {
public:
  virtual ~Watchable() = default;
  virtual WakerToken add_waker(const std::shared_ptr<Waker>& waker) = 0;
  virtual void remove_waker(WakerToken token) = 0;
};

// Registers a waker with a watchable for the lifetime of the guard.
class WakerRegistration {
public:
  WakerRegistration(Watchable& source, const std::shared_ptr<Waker>& waker)
      : source_(&source), token_(source.add_waker(waker)) {}
  ~WakerRegistration() {
    if (source_) source_->remove_waker(token_);
  }
  WakerRegistration(WakerRegistration&& other) noexcept
      : source_(std::exchange(other.source_, nullptr)), token_(other.token_) {}
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;
  WakerRegistration& operator=(WakerRegistration&&) = delete;

private:
  Watchable* source_;
  WakerToken token_;
};

namespace detail {
// The registered wakers of one watchable, kept under the watchable's own lock.
class WakerSet {
public:
  WakerToken add(std::shared_ptr<Waker> waker) {
    const WakerToken token = next_token_++;
    entries_.push_back({token, std::move(waker)});
    return token;
  }
  void remove(WakerToken token) {
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
  }
  void notify_all() const {
    for (const auto& e : entries_)
      e.waker->notify();
  }

private:
  struct Entry {
    WakerToken token;
    std::shared_ptr<Waker> waker;
  };
  WakerToken next_token_ = 0;
  std::vector<Entry> entries_;
};
} // namespace detail

} // namespace talmoro::runtime
