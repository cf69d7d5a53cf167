#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// It covers the tail of a job too: the workers that finish first wait for the
// last chunk of the logits' product, which at two threads reads for over half a
// millisecond, and a sleeping worker here took 50-200 us to wake up for the next
// job. Between passes, seconds apart, every worker sleeps.
constexpr auto kSpin = std::chrono::microseconds(1000);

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

// The hand-out of a job's chunks lives in one word, so that taking a chunk is a
// single atomic add: the job's number (32 bits), the next chunk (16 bits) and the
// chunk count (16 bits). Whoever's add finds next < count owns that chunk of that
// job, however late it comes; the job cannot end before the chunk is done.
// Every thread overshoots `next` at most once per job, so it stays below 2^16.
constexpr std::uint64_t kNextOne = std::uint64_t{1} << 16;
constexpr std::size_t kMaxChunks = 4096;

constexpr std::uint64_t pack(std::uint32_t job, std::uint64_t next, std::uint64_t count) {
  return std::uint64_t{job} << 32 | next << 16 | count;
}
constexpr std::uint32_t job_of(std::uint64_t s) { return static_cast<std::uint32_t>(s >> 32); }
constexpr std::size_t next_of(std::uint64_t s) { return static_cast<std::size_t>((s >> 16) & 0xffff); }
constexpr std::size_t count_of(std::uint64_t s) { return static_cast<std::size_t>(s & 0xffff); }

// Marks the thread as running pool work for as long as it lives, so that the
// work's own parallel calls run inline.
class InPoolJob {
public:
  InPoolJob() : outer_(std::exchange(t_in_pool_job, true)) {}
  ~InPoolJob() { t_in_pool_job = outer_; }
  InPoolJob(const InPoolJob&) = delete;
  InPoolJob& operator=(const InPoolJob&) = delete;

private:
  bool outer_;
};

class Pool {
public:
  Pool() { resize(std::max(1u, std::thread::hardware_concurrency())); }
  ~Pool() {
    std::lock_guard job_lock(job_mutex_);
    stop_workers();
  }

  void resize(std::size_t threads) {
    std::lock_guard job_lock(job_mutex_);
    threads = std::clamp<std::size_t>(threads, 1, kMaxChunks / 4);
    // Every BLAS call runs inside a pool task on one thread: OpenBLAS's own threads
    // busy-wait for a while after each call, and would take the cores from the pool's
    // element-wise work that follows.
    openblas_set_num_threads(1);
    if (threads == threads_.load()) return;
    stop_workers();
    threads_ = threads;
    stopping_ = false;
    for (std::size_t i = 1; i < threads; ++i)
      workers_.emplace_back([this] { work(); });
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
    // A few chunks per thread even out uneven rows and threads that start late.
    std::size_t threads = workers_.size() + 1;
    std::size_t pieces = std::min(threads * 4, kMaxChunks);
    std::size_t chunk = std::max(grain, (n + pieces - 1) / pieces);
    std::size_t count = (n + chunk - 1) / chunk;
    job_ = Job{fn, context, n, chunk};
    finished_.store(0, std::memory_order_relaxed);
    std::uint32_t id = job_id_ + 1;
    job_id_ = id;
    std::size_t sleepers;
    {
      std::lock_guard lock(mutex_);
      state_.store(pack(id, 0, count), std::memory_order_release);
      sleepers = sleepers_;
    }
    // Spinning workers see the job by themselves; wake only as many sleepers as
    // there are chunks left for them.
    for (std::size_t i = 0; i < std::min(sleepers, count - 1); ++i)
      wake_.notify_one();
    {
      InPoolJob inside;
      take_chunks();
    }
    // The job ends when its last chunk is done, whether or not every worker has
    // looked at it: a worker that comes late finds no chunk left and touches nothing.
    auto done = [&] { return finished_.load() == count; };
    if (!spin_until(done)) {
      std::unique_lock lock(mutex_);
      caller_waiting_.store(true);
      done_.wait(lock, done);
      caller_waiting_.store(false);
    }
    if (std::exception_ptr error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
  }

private:
  struct Job {
    detail::RangeFn fn = nullptr;
    const void* context = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;
  };

  // Runs chunks of the current job until none is left. A chunk that throws ends the
  // job: the first exception is kept for the caller, and no further chunk starts.
  void take_chunks() noexcept {
    for (;;) {
      std::uint64_t s = state_.fetch_add(kNextOne, std::memory_order_acq_rel);
      std::size_t index = next_of(s), count = count_of(s);
      if (index >= count) return;
      // Owning a chunk keeps its job, and so job_, alive until it is counted.
      std::size_t begin = index * job_.chunk, end = std::min(job_.n, begin + job_.chunk);
      std::size_t done = 1;
      try {
        job_.fn(job_.context, begin, end);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          if (!error_) error_ = std::current_exception();
        }
        done += cancel_rest(s);
      }
      finish(done, count);
    }
  }

  // Hands out the chunks of the job of `s` that nobody has taken yet as done
  // without running them; gives their number.
  std::size_t cancel_rest(std::uint64_t s) {
    std::uint64_t now = state_.load(std::memory_order_relaxed);
    while (job_of(now) == job_of(s) && next_of(now) < count_of(now))
      if (state_.compare_exchange_weak(now, pack(job_of(now), count_of(now), count_of(now)),
                                       std::memory_order_acq_rel))
        return count_of(now) - next_of(now);
    return 0;
  }

  void finish(std::size_t chunks, std::size_t count) {
    if (finished_.fetch_add(chunks) + chunks != count) return;
    // The caller may have gone to sleep; it sets the flag before it looks at the
    // count for the last time, under the lock.
    if (caller_waiting_.load()) {
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
  }

  void work() {
    t_in_pool_job = true;
    std::uint32_t seen = job_of(state_.load(std::memory_order_acquire));
    for (;;) {
      auto news = [&] { return job_of(state_.load(std::memory_order_acquire)) != seen || stopping_.load(); };
      if (!spin_until(news)) {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, news);
        --sleepers_;
      }
      if (stopping_.load()) return;
      seen = job_of(state_.load(std::memory_order_acquire));
      take_chunks();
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

  std::mutex job_mutex_; // one job at a time; guards workers_, job_ and job_id_
  std::atomic<std::size_t> threads_{0};
  std::vector<std::thread> workers_;
  Job job_;
  std::uint32_t job_id_ = 0;

  std::atomic<std::uint64_t> state_{0};  // see pack()
  std::atomic<std::size_t> finished_{0}; // chunks of the current job done
  std::mutex mutex_;                     // for sleeping and waking, and guards error_ and sleepers_
  std::condition_variable wake_;         // workers wait here for a job
  std::condition_variable done_;         // the caller waits here for the last chunk
  std::atomic<bool> caller_waiting_{false};
  std::atomic<bool> stopping_{false};
  std::size_t sleepers_ = 0;
  std::exception_ptr error_; // the first exception the current job threw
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
