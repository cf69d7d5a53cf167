// Reproducible inputs for the tensor tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace talmoro::tensor {

// `n` values drawn uniformly from [-1, 1) with `seed`.
inline std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v)
    x = dist(rng);
  return v;
}

} // namespace talmoro::tensor
