/*
 * Starts and tracks the Runtime's threads. Each start records an Entry holding the thread, its
 * Waker and a done flag. Threads that have finished are joined on the next start, and shutdown
 * cancels the cancellable threads and joins the rest in batches.
 */
#include "runtime/runtime.h"

#include <system_error>

namespace talmoro::runtime {

bool Runtime::start_thread(std::move_only_function<void()> body, bool cancellable) {
  std::lock_guard lock(mutex_);
  // Joining finished threads here keeps threads_ from growing with every task started over the
  // runtime's life.
  reap_finished_locked();
  Entry entry;
  entry.cancellable = cancellable;
  entry.waker = std::make_shared<Waker>();
  entry.done = std::make_shared<std::atomic<bool>>(false);
  // A task spawned while the runtime shuts down starts out cancelled.
  if (cancellable && shutting_down_) entry.waker->cancel();
  try {
    entry.thread =
        std::thread([body = std::move(body), waker = entry.waker, done = entry.done, cancellable]() mutable {
          if (cancellable) detail::set_current_waker(waker);
          body();
          body = nullptr; // release what the work captured before the thread counts as done
          // This release store pairs with the acquire load in reap_finished_locked. A thread seen
          // as done has therefore finished its body, and join only waits for the thread to exit.
          done->store(true, std::memory_order_release);
        });
  } catch (const std::system_error&) {
    return false;
  }
  threads_.push_back(std::move(entry));
  return true;
}

void Runtime::reap_finished_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void Runtime::shutdown() {
  // Tasks joined in one batch may start new threads. Those land in threads_ again, already
  // cancelled because shutting_down_ is set, and the next round joins them.
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      if (threads_.empty()) return;
      for (auto& e : threads_) {
        if (e.cancellable) e.waker->cancel();
      }
      batch.swap(threads_);
    }
    for (auto& e : batch) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

} // namespace talmoro::runtime
