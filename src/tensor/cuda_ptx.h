// The CUDA kernels as PTX, compiled at build time and loaded with the driver's JIT
// for whatever GPU the user has.
#pragma once

namespace talmoro::tensor {

// What a GPU and its driver need to run a PTX text: the compute capability it
// targets, and the driver version (as cuDriverGetVersion gives it: 1000 * major +
// 10 * minor) of the toolkit that wrote it, as an older driver's JIT does not know
// its ISA version.
struct PtxNeeds {
  int compute_major = 0;
  int compute_minor = 0;
  int driver_version = 0;

  bool operator==(const PtxNeeds&) const = default;
};

// Only in builds that found a CUDA toolkit (TALMORO_CUDA_PTX).
extern const char kCudaKernelsPtx[]; // NUL-ended PTX text
extern const PtxNeeds kCudaKernelsNeeds;

} // namespace talmoro::tensor
