/*
 * Implements the lock behind AsyncMutex: a flag guarded by a std::mutex. A waiting thread parks on
 * its own Waker, and unlock notifies every registered Waker so that each one retries try_lock.
 */
#include "runtime/async_mutex.h"

#include <optional>

namespace talmoro::runtime::detail {

WakerToken AsyncLockCore::add_waker(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mutex_);
  return wakers_.add(waker);
}

void AsyncLockCore::remove_waker(WakerToken token) {
  std::lock_guard lock(mutex_);
  wakers_.remove(token);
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
      // Registering and then retrying before the first wait means an unlock that falls between the
      // failed try and the registration is not missed.
      registration.emplace(*this, waker);
      continue;
    }
    waker->wait();
  }
}

void AsyncLockCore::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  wakers_.notify_all();
}

} // namespace talmoro::runtime::detail
