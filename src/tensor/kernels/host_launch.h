// Runs the host build of a kernel over a whole grid, block after block: what the
// tests check against the CPU back end, and what the tests' stand-in CUDA driver
// does when the back end launches a kernel.
#pragma once

#include <stdexcept>
#include <string_view>
#include <vector>

#include "tensor/kernels/kernels.h"

namespace talmoro::tensor::kernels {

template <typename Args>
void run_on_host(void (*kernel)(const Block&, const Args&), const Launch& launch, const Args& args) {
  if (launch.threads == 0 || launch.threads > Block::kLanes || (launch.threads & (launch.threads - 1)) != 0)
    throw std::invalid_argument("a block's threads must be a power of two no larger than its lanes");
  std::vector<float> shared((launch.shared_bytes + sizeof(float) - 1) / sizeof(float));
  Block b;
  b.grid = launch.grid_x;
  b.block_threads = launch.threads;
  b.memory = shared.data();
  for (b.bz = 0; b.bz < launch.grid_z; ++b.bz)
    for (b.by = 0; b.by < launch.grid_y; ++b.by)
      for (b.bx = 0; b.bx < launch.grid_x; ++b.bx)
        kernel(b, args);
}

template <typename Args> void run_on_host(void (*kernel)(const Block&, const Args&), const Args& args) {
  run_on_host(kernel, launch_of(args), args);
}

// Runs the kernel of the PTX name `name` (its one parameter is params[0]) with the
// launch shape given; false when no kernel has that name.
inline bool run_named(std::string_view name, const Launch& launch, void* const* params) {
#define TALMORO_RUN_NAMED(kernel, Args)                                                                      \
  if (name == "talmoro_" #kernel) {                                                                          \
    run_on_host(kernel, launch, *static_cast<const Args*>(params[0]));                                       \
    return true;                                                                                             \
  }
  TALMORO_KERNELS(TALMORO_RUN_NAMED)
#undef TALMORO_RUN_NAMED
  return false;
}

} // namespace talmoro::tensor::kernels
