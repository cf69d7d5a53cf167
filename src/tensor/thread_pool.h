// The one pool of threads that all CPU arithmetic runs on: large products are cut
// into tiles, each a single-threaded BLAS call on a pool thread, so no other
// threads compete for the cores. Idle workers sleep on a condition variable.
#pragma once

#include <cstddef>

namespace talmoro::tensor {

// Threads used for CPU arithmetic, the calling thread included; at least 1. The
// default is the machine's hardware thread count.
void set_thread_count(std::size_t threads);
std::size_t thread_count();

namespace detail {
using RangeFn = void (*)(const void* context, std::size_t begin, std::size_t end);
void parallel_for(std::size_t n, std::size_t grain, RangeFn fn, const void* context);
} // namespace detail

// Calls body(begin, end) over disjoint ranges that cover [0, n), each at least
// `grain` long (but the last), on the pool and the calling thread; returns when all
// are done. Runs inline when the work is small or when called from a pool thread.
template <typename Body> void parallel_for(std::size_t n, std::size_t grain, const Body& body) {
  detail::parallel_for(
      n, grain,
      [](const void* context, std::size_t begin, std::size_t end) {
        (*static_cast<const Body*>(context))(begin, end);
      },
      &body);
}

} // namespace talmoro::tensor
