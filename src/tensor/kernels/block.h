// How a kernel is written once for the GPU and the host. A kernel is a function of
// its block (which block of the grid it is, how many threads it has, its shared
// memory) and of one argument record. It runs its threads' work through
// `b.each(f)`, which calls f(lane, thread) for every thread of the block, and
// separates phases that read what other threads wrote with `b.sync()`.
//
// On the GPU every thread calls each() for itself alone (lane 0) and sync() is the
// block's barrier. On the host each() loops over all the block's threads in turn,
// each with a lane of its own, and sync() has nothing to wait for: a phase reads
// only what earlier phases wrote, as on the GPU, so running its threads one after
// another computes the same values. A thread's own variables that must outlive a
// phase are arrays of kLanes entries, indexed by lane.
//
// `b.warp_sum(values)`, called by the whole block between phases, adds up the
// values of each warp's 32 threads (values[lane]) and gives every thread of the
// warp the sum: on the GPU with the warp's shuffles, on the host with the same
// additions in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define TALMORO_HD __host__ __device__
#else
#define TALMORO_HD
#endif

namespace talmoro::tensor::kernels {

constexpr unsigned kWarp = 32; // threads of a warp

// The grid and block shapes of a launch, as cuLaunchKernel takes them.
struct Launch {
  unsigned grid_x = 1, grid_y = 1, grid_z = 1;
  unsigned threads = 1;         // one-dimensional blocks
  std::size_t shared_bytes = 0; // dynamic shared memory per block
};

#if defined(__CUDA_ARCH__)
struct Block {
  static constexpr unsigned kLanes = 1;
  __device__ unsigned x() const { return blockIdx.x; }
  __device__ unsigned y() const { return blockIdx.y; }
  __device__ unsigned z() const { return blockIdx.z; }
  __device__ unsigned grid_x() const { return gridDim.x; }
  __device__ unsigned threads() const { return blockDim.x; }
  __device__ float* shared() const {
    extern __shared__ float dynamic_shared[];
    return dynamic_shared;
  }
  template <typename F> __device__ void each(F f) const { f(0u, static_cast<unsigned>(threadIdx.x)); }
  __device__ void sync() const { __syncthreads(); }
  __device__ void warp_sum(float* values) const {
    float v = values[0];
    for (unsigned offset = kWarp / 2; offset > 0; offset /= 2)
      v += __shfl_xor_sync(0xffffffffu, v, offset);
    values[0] = v;
  }
};
#else
struct Block {
  static constexpr unsigned kLanes = 256; // the most threads a kernel's block has
  unsigned bx = 0, by = 0, bz = 0;
  unsigned grid = 1;
  unsigned block_threads = 1;
  float* memory = nullptr;

  unsigned x() const { return bx; }
  unsigned y() const { return by; }
  unsigned z() const { return bz; }
  unsigned grid_x() const { return grid; }
  unsigned threads() const { return block_threads; }
  float* shared() const { return memory; }
  template <typename F> void each(F f) const {
    for (unsigned t = 0; t < block_threads; ++t)
      f(t, t);
  }
  void sync() const {}
  // A butterfly, as the shuffles go: each step adds the value `offset` lanes away.
  void warp_sum(float* values) const {
    for (unsigned w = 0; w + kWarp <= block_threads; w += kWarp)
      for (unsigned offset = kWarp / 2; offset > 0; offset /= 2) {
        float next[kWarp];
        for (unsigned l = 0; l < kWarp; ++l)
          next[l] = values[w + l] + values[w + (l ^ offset)];
        for (unsigned l = 0; l < kWarp; ++l)
          values[w + l] = next[l];
      }
  }
};
#endif

} // namespace talmoro::tensor::kernels
