// A lock whose wait is a cancellation point, guarding a value of type T. Tasks that
// share the loaded model take it for every use of it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/waker.h"

namespace talmoro::runtime {

namespace detail {
class AsyncLockCore final : public Watchable {
public:
  WakerToken add_waker(const std::shared_ptr<Waker>& waker) override;
  void remove_waker(WakerToken token) override;
  void lock();     // waits; a cancellation point
  bool try_lock(); // never waits
  void unlock();

private:
  std::mutex mutex_;
  bool locked_ = false;
  WakerSet wakers_;
};
} // namespace detail

template <typename T> class AsyncMutex {
public:
  class Guard {
  public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->core_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

  private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <typename... Args> explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free; a cancellation point.
  Guard lock() {
    core_.lock();
    return Guard(this);
  }

private:
  detail::AsyncLockCore core_;
  T value_;
};

} // namespace talmoro::runtime
