#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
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

} // namespace
} // namespace talmoro::tensor
