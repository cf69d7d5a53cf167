#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>

namespace talmoro::tensor {
namespace {

thread_local bool t_in_pool_job = false;

class Pool {
public:
  Pool() { resize(std::max(1u, std::thread::hardware_concurrency())); }
  ~Pool() { stop_workers(); }

  void resize(std::size_t threads) {
    std::lock_guard job_lock(job_mutex_);
    threads = std::max<std::size_t>(threads, 1);
    // Every BLAS call runs inside a pool task on one thread: OpenBLAS's own threads
    // busy-wait for a while after each call, and would take the cores from the pool's
    // element-wise work that follows.
    openblas_set_num_threads(1);
    if (threads == threads_) return;
    stop_workers();
    threads_ = threads;
    stopping_ = false;
    for (std::size_t i = 1; i < threads; ++i)
      workers_.emplace_back([this] { work(); });
  }

  std::size_t threads() {
    std::lock_guard job_lock(job_mutex_);
    return threads_;
  }

  void run(std::size_t n, std::size_t grain, detail::RangeFn fn, const void* context) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (t_in_pool_job || n <= grain) {
      fn(context, 0, n);
      return;
    }
    // One job at a time: two models working at once share the cores instead of
    // each taking all of them.
    std::lock_guard job_lock(job_mutex_);
    if (threads_ == 1) {
      fn(context, 0, n);
      return;
    }
    // A few chunks per thread evens out uneven rows.
    std::size_t chunk = std::max(grain, (n + threads_ * 4 - 1) / (threads_ * 4));
    {
      std::lock_guard lock(mutex_);
      job_ = Job{fn, context, n, chunk};
      next_.store(0, std::memory_order_relaxed);
      active_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    t_in_pool_job = true;
    take_chunks();
    t_in_pool_job = false;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return active_ == 0; });
  }

private:
  struct Job {
    detail::RangeFn fn = nullptr;
    const void* context = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;
  };

  void take_chunks() {
    for (;;) {
      std::size_t begin = next_.fetch_add(job_.chunk, std::memory_order_relaxed);
      if (begin >= job_.n) return;
      job_.fn(job_.context, begin, std::min(job_.n, begin + job_.chunk));
    }
  }

  void work() {
    t_in_pool_job = true;
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      take_chunks();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_)
      w.join();
    workers_.clear();
  }

  std::mutex job_mutex_;
  std::size_t threads_ = 0;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  std::size_t active_ = 0;
  Job job_;
  std::atomic<std::size_t> next_{0};
};

Pool& pool() {
  static Pool instance;
  return instance;
}

} // namespace

void set_thread_count(std::size_t threads) { pool().resize(threads); }
std::size_t thread_count() { return pool().threads(); }

void detail::parallel_for(std::size_t n, std::size_t grain, RangeFn fn, const void* context) {
  pool().run(n, grain, fn, context);
}

} // namespace talmoro::tensor
