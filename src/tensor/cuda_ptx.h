// The CUDA kernels as PTX, compiled at build time and loaded with the driver's JIT
// for whatever GPU the user has. Only in builds that found a CUDA toolkit
// (TALMORO_CUDA_PTX).
#pragma once

namespace talmoro::tensor {

extern const char kCudaKernelsPtx[]; // NUL-ended PTX text

} // namespace talmoro::tensor
