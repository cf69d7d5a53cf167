#include "runtime/async_mutex.h"

#include <algorithm>
#include <optional>

namespace talmoro::runtime::detail {

void AsyncLockCore::add_waker(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mutex_);
  wakers_.push_back(waker);
}

void AsyncLockCore::remove_waker(const Waker* waker) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [&](const auto& w) { return w.get() == waker; });
}

bool AsyncLockCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncLockCore::lock() {
  const auto& waker = current_waker();
  std::optional<WakerRegistration> registration;
  for (;;) {
    if (try_lock()) return;
    if (!registration) {
      registration.emplace(*this, waker);
      continue;
    }
    waker->wait();
  }
}

void AsyncLockCore::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  for (const auto& w : wakers_)
    w->notify();
}

} // namespace talmoro::runtime::detail
