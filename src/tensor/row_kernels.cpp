// Builds the baseline row-kernel table and returns the AVX2 table instead where GCC on x86-64
// finds AVX2.
#define ROW_KERNELS_SET baseline
#include "tensor/row_kernels_body.h"

namespace talmoro::tensor {

constinit const RowKernels detail::kRowKernelsBaseline = baseline::kTable;

const RowKernels& row_kernels() {
#if defined(__GNUC__) && defined(__x86_64__)
  // Static, so the processor is queried once per process.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return detail::kRowKernelsAvx2;
#endif
  return detail::kRowKernelsBaseline;
}

} // namespace talmoro::tensor
