#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>

namespace talmoro::tensor {
namespace {

thread_local bool t_in_pool_job = false;

// A decoding step hands the pool dozens of small jobs in a row; a worker that
// waits this long for the next one before it sleeps saves a wake-up each time.
// Between passes, seconds apart, every worker sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `done()` holds or the spin time is up; says whether it holds.
template <typename Done> bool spin_until(const Done& done) {
  auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return done();
  }
}

class Pool {
public:
  Pool() { resize(std::max(1u, std::thread::hardware_concurrency())); }
  ~Pool() {
    std::lock_guard job_lock(job_mutex_);
    stop_workers();
  }

  void resize(std::size_t threads) {
    std::lock_guard job_lock(job_mutex_);
    threads = std::max<std::size_t>(threads, 1);
    // Every BLAS call runs inside a pool task on one thread: OpenBLAS's own threads
    // busy-wait for a while after each call, and would take the cores from the pool's
    // element-wise work that follows.
    openblas_set_num_threads(1);
    if (threads == threads_.load()) return;
    stop_workers();
    threads_ = threads;
    stopping_ = false;
    // A new worker starts from the current job count, so it cannot miss a job that
    // is handed out before it first runs.
    std::uint64_t seen = generation_.load();
    for (std::size_t i = 1; i < threads; ++i)
      workers_.emplace_back([this, seen] { work(seen); });
  }

  std::size_t threads() const { return threads_.load(std::memory_order_relaxed); }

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
    if (workers_.empty()) {
      fn(context, 0, n);
      return;
    }
    // A few chunks per thread evens out uneven rows.
    std::size_t threads = workers_.size() + 1;
    std::size_t chunk = std::max(grain, (n + threads * 4 - 1) / (threads * 4));
    job_ = Job{fn, context, n, chunk};
    next_.store(0, std::memory_order_relaxed);
    active_.store(workers_.size(), std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    if (sleepers_.load() > 0) wake_.notify_all();
    {
      InPoolJob inside;
      take_chunks();
    }
    if (!spin_until([this] { return active_.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return active_.load(std::memory_order_acquire) == 0; });
    }
    // Every worker has left the job, so the work's context may go out of scope.
    if (std::exception_ptr error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
  }

private:
  struct Job {
    detail::RangeFn fn = nullptr;
    const void* context = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;
  };

  // Marks the thread as running pool work for as long as it lives, so that the
  // work's own parallel calls run inline.
  struct InPoolJob {
    InPoolJob() { t_in_pool_job = true; }
    ~InPoolJob() { t_in_pool_job = false; }
    InPoolJob(const InPoolJob&) = delete;
    InPoolJob& operator=(const InPoolJob&) = delete;
  };

  // Runs chunks until none is left. A chunk that throws ends the job: the first
  // exception is kept for the caller, and no further chunk starts.
  void take_chunks() noexcept {
    for (;;) {
      std::size_t begin = next_.fetch_add(job_.chunk, std::memory_order_relaxed);
      if (begin >= job_.n) return;
      try {
        job_.fn(job_.context, begin, std::min(job_.n, begin + job_.chunk));
      } catch (...) {
        next_.store(job_.n, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void work(std::uint64_t seen) {
    t_in_pool_job = true;
    for (;;) {
      auto news = [&] { return generation_.load(std::memory_order_acquire) != seen || stopping_.load(); };
      if (!spin_until(news)) {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, news);
        --sleepers_;
      }
      if (stopping_.load()) return;
      seen = generation_.load(std::memory_order_acquire);
      take_chunks();
      if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  // Called with job_mutex_ held.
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

  std::mutex job_mutex_; // one job at a time; guards workers_ and job_
  std::atomic<std::size_t> threads_{0};
  std::vector<std::thread> workers_;
  Job job_;

  std::mutex mutex_;         // for sleeping and waking, and guards error_
  std::exception_ptr error_; // the first exception the current job threw
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> active_{0};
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
