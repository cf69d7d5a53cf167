// The element-wise work around the GEMMs (softmax, the linear layers' epilogues,
// layer normalisation), one row at a time. The loops are written to vectorise and
// are compiled twice, for the baseline processor and for AVX2, and the set for the
// processor at hand is chosen at run time: the wider vectors halve this work in the
// encoder. Both sets do the same arithmetic in the same order.
#pragma once

#include <cstddef>

namespace talmoro::tensor {

struct RowKernels {
  // In-place softmax of x[0, n); a row whose maximum is not finite becomes NaN, as
  // the arithmetic would make it anyway.
  void (*softmax)(float* x, std::size_t n);
  // row[i] += bias[i], then row[i] = gelu(row[i]) with `gelu`; no bias when null.
  void (*bias_gelu)(float* row, const float* bias, std::size_t n, bool gelu);
  // out = (x - mean) / sqrt(variance + eps) * gamma + beta over a row of d values.
  void (*layer_norm)(const float* x, const float* gamma, const float* beta, float eps, std::size_t d,
                     float* out);
};

const RowKernels& row_kernels();

namespace detail {
extern const RowKernels kRowKernelsBaseline;
#if defined(__GNUC__) && defined(__x86_64__)
extern const RowKernels kRowKernelsAvx2;
#endif
} // namespace detail

} // namespace talmoro::tensor
