#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talmoro::tensor {
namespace {

TEST(ThreadPool, CoversTheRangeOnceWithAnyThreadCount) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    set_thread_count(threads);
    EXPECT_EQ(thread_count(), threads);
    for (std::size_t n : {0u, 1u, 10u, 10007u}) {
      std::vector<int> hits(n);
      parallel_for(n, 10, [&](std::size_t a, std::size_t z) {
        for (std::size_t i = a; i < z; ++i)
          ++hits[i];
      });
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), long(n)) << threads << " threads, " << n;
    }
  }
  set_thread_count(std::thread::hardware_concurrency());
}

TEST(ThreadPool, CallersOnSeveralThreadsAndNestedCallsAllFinish) {
  // Two models working at once share the pool; a body that itself asks for
  // parallel work runs it inline.
  set_thread_count(4);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        parallel_for(64, 1, [&](std::size_t a, std::size_t z) {
          parallel_for(z - a, 1, [&](std::size_t b, std::size_t e) { total += long(e - b); });
        });
    });
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(total.load(), 3 * 20 * 64);
  set_thread_count(std::thread::hardware_concurrency());
}

TEST(ThreadPool, AThrowingBodyEndsTheJobAndReachesTheCaller) {
  // The body may fail on the calling thread (out of memory, a bad tensor) or on a
  // worker. Either way the caller gets the exception only once no thread still
  // runs the body, whose captures live in the caller's frame, and the pool stays
  // usable from that thread, in parallel.
  set_thread_count(4);
  const auto caller = std::this_thread::get_id();
  struct Case {
    const char* name;
    bool throw_on_caller;
  };
  for (Case c : {Case{"caller", true}, Case{"worker", false}}) {
    SCOPED_TRACE(c.name);
    int caught = 0;
    for (int round = 0; round < 5; ++round) {
      std::atomic<int> running{0};
      std::atomic<bool> thrown{false};
      auto body = [&](std::size_t, std::size_t) {
        bool on_caller = std::this_thread::get_id() == caller;
        if (on_caller == c.throw_on_caller && !thrown.exchange(true)) {
          // Fail while other threads are inside the body.
          auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          while (running.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
          throw std::runtime_error("chunk failed");
        }
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
      };
      try {
        parallel_for(64, 1, body);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk failed");
        ++caught;
      }
      EXPECT_EQ(running.load(), 0) << "the body still runs after parallel_for returned";
    }
    EXPECT_GT(caught, 0);

    std::mutex mutex;
    std::set<std::thread::id> ids;
    parallel_for(64, 1, [&](std::size_t, std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_GT(ids.size(), 1u) << "later work from this thread runs on one thread only";
  }
  set_thread_count(std::thread::hardware_concurrency());
}

} // namespace
} // namespace talmoro::tensor
