// The async runtime: every task runs on a thread of its own (the program has a
// handful of tasks, mostly waiting on channels). Destroying the Runtime shuts it
// down: every task is cancelled at its next wait, blocking work that is running
// finishes, and the destructor returns once every thread has ended.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "runtime/channel.h"
#include "runtime/waker.h"

namespace talmoro::runtime {

// Texts the runtime gives for work that did not return a value.
inline constexpr const char* kTaskCancelledText = "task was cancelled";
inline constexpr const char* kTaskPanickedText = "task panicked";
inline constexpr const char* kTaskNotStartedText = "task thread could not be started";

// Result of a task or of blocking work: its value, or the runtime's text for work
// that threw or was cancelled.
template <typename T> using TaskResult = std::expected<T, std::string>;

template <typename T> class JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(OneshotReceiver<TaskResult<T>> rx) : rx_(std::move(rx)) {}
  explicit JoinHandle(std::unexpected<std::string> failed) : failed_(std::move(failed.error())) {}

  // Waits for the work to end; a cancellation point.
  TaskResult<T> wait() {
    if (failed_) return std::unexpected(*failed_);
    auto r = rx_.recv();
    if (r) return std::move(*r);
    return std::unexpected(std::string(kTaskCancelledText));
  }

private:
  OneshotReceiver<TaskResult<T>> rx_;
  std::optional<std::string> failed_;
};

class Runtime {
public:
  Runtime() = default;
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` as a task: cancelled at shut-down. Dropping the handle detaches it.
  template <typename F> auto spawn(F&& fn) { return start(std::forward<F>(fn), true); }

  // Runs blocking work (a model load, file operations): never cancelled; shut-down
  // waits for it to finish.
  template <typename F> auto spawn_blocking(F&& fn) { return start(std::forward<F>(fn), false); }

  // Cancels every task and waits until every thread has ended. Idempotent.
  void shutdown();

private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Waker> waker;
    bool cancellable = false;
    std::shared_ptr<std::atomic<bool>> done;
  };

  template <typename F> auto start(F&& fn, bool cancellable) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto [tx, rx] = oneshot<TaskResult<R>>();
    auto body = [fn = std::forward<F>(fn), tx = std::move(tx)]() mutable {
      TaskResult<R> result = run_caught<R>(fn);
      (void)tx.send(std::move(result));
    };
    if (!start_thread(std::move(body), cancellable)) {
      // The thread could not be started; the work (and its sender) is gone.
      return JoinHandle<R>(std::unexpected(std::string(kTaskNotStartedText)));
    }
    return JoinHandle<R>(std::move(rx));
  }

  template <typename R, typename F> static TaskResult<R> run_caught(F& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const Cancelled&) {
      return std::unexpected(std::string(kTaskCancelledText));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(kTaskPanickedText) + ": " + e.what());
    } catch (...) {
      return std::unexpected(std::string(kTaskPanickedText));
    }
  }

  // Starts a thread running `body`; false when it could not be started.
  bool start_thread(std::move_only_function<void()> body, bool cancellable);
  void reap_finished_locked();

  std::mutex mutex_;
  std::list<Entry> threads_;
  bool shutting_down_ = false;
};

} // namespace talmoro::runtime
