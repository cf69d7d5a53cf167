/*
 * Checks random_index: 4000 draws over eight indices stay in range and hit each one, a range of
 * one gives zero, and two threads draw different sequences.
 */
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/random.h"

using namespace talmoro::runtime;

namespace {

TEST(RandomIndex, DrawsEveryIndexInRangeAndThreadsDrawTheirOwnSequences) {
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 4000; ++i) {
    const std::size_t index = random_index(8);
    ASSERT_LT(index, 8u);
    ++seen[index];
  }
  for (int count : seen)
    EXPECT_GT(count, 0);
  EXPECT_EQ(random_index(1), 0u);

  auto sequence = [] {
    std::vector<std::size_t> drawn;
    for (int i = 0; i < 16; ++i)
      drawn.push_back(random_index(std::size_t{1} << 32));
    return drawn;
  };
  std::vector<std::size_t> a, b;
  std::thread ta([&] { a = sequence(); }), tb([&] { b = sequence(); });
  ta.join();
  tb.join();
  // Two threads starting from the same seed would give equal vectors; by chance, sixteen equal
  // draws out of 2^32 values each is negligible.
  EXPECT_NE(a, b);
}

} // namespace
