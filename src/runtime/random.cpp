/*
 * Keeps one lazily seeded 64-bit Mersenne Twister per thread, and random_index draws from it.
 */
#include "runtime/random.h"

#include <random>

namespace talmoro::runtime {

namespace {
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    // Four entropy draws go through seed_seq, so the generator's state is seeded from more than a
    // single 32-bit value.
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  return generator;
}
} // namespace

std::size_t random_index(std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(thread_generator());
}

} // namespace talmoro::runtime
