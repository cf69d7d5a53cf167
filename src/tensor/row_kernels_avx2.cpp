// Compiled with AVX2 enabled and without contracting products and sums into FMAs
// (see CMakeLists.txt), so that it computes what the baseline set does; only
// called on a processor that has AVX2.
#define ROW_KERNELS_SET avx2
#include "tensor/row_kernels_body.h"

namespace talmoro::tensor {

constinit const RowKernels detail::kRowKernelsAvx2 = avx2::kTable;

} // namespace talmoro::tensor
