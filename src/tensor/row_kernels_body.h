// The bodies of the row kernels, included once per instruction set by
// row_kernels.cpp and row_kernels_avx2.cpp, which name the set they make.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "tensor/fast_math.h"
#include "tensor/row_kernels.h"

namespace talmoro::tensor::ROW_KERNELS_SET {
namespace {

// Sum with eight independent lanes, which vectorises without reassociation.
inline float sum(const float* x, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t l = 0; l < 8; ++l)
      lanes[l] += x[i + l];
  float s = 0;
  for (; i < n; ++i)
    s += x[i];
  for (float l : lanes)
    s += l;
  return s;
}

inline float dot(const float* a, const float* b, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t l = 0; l < 8; ++l)
      lanes[l] += a[i + l] * b[i + l];
  float s = 0;
  for (; i < n; ++i)
    s += a[i] * b[i];
  for (float l : lanes)
    s += l;
  return s;
}

// Eight floats as one vector of the instruction set at hand (GCC's vector
// extension), where the compiler does not vectorise a loop by itself.
typedef float Lanes __attribute__((vector_size(8 * sizeof(float))));

inline float max_of(const float* x, std::size_t n) {
  constexpr float kLow = -std::numeric_limits<float>::infinity();
  Lanes lanes = {kLow, kLow, kLow, kLow, kLow, kLow, kLow, kLow};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes v;
    std::memcpy(&v, x + i, sizeof v);
    lanes = v > lanes ? v : lanes;
  }
  float m = kLow;
  for (; i < n; ++i)
    m = x[i] > m ? x[i] : m;
  for (std::size_t l = 0; l < 8; ++l)
    m = lanes[l] > m ? lanes[l] : m;
  return m;
}

// The exponentials are summed as they are made, in the order of sum().
void softmax(float* x, std::size_t n) {
  float m = max_of(x, n);
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t l = 0; l < 8; ++l) {
      float e = fast::exp(x[i + l] - m);
      x[i + l] = e;
      lanes[l] += e;
    }
  float s = 0;
  for (; i < n; ++i) {
    x[i] = fast::exp(x[i] - m);
    s += x[i];
  }
  for (float l : lanes)
    s += l;
  float inv = 1.0f / s;
  for (std::size_t j = 0; j < n; ++j)
    x[j] *= inv;
}

void bias_gelu(float* row, const float* bias, std::size_t n, bool gelu) {
  if (gelu) {
    if (bias)
      for (std::size_t c = 0; c < n; ++c)
        row[c] = fast::gelu(row[c] + bias[c]);
    else
      for (std::size_t c = 0; c < n; ++c)
        row[c] = fast::gelu(row[c]);
  } else if (bias) {
    for (std::size_t c = 0; c < n; ++c)
      row[c] += bias[c];
  }
}

void layer_norm(const float* x, const float* gamma, const float* beta, float eps, std::size_t d, float* out) {
  float mean = sum(x, d) / static_cast<float>(d);
  for (std::size_t c = 0; c < d; ++c)
    out[c] = x[c] - mean;
  float var = dot(out, out, d) / static_cast<float>(d);
  float inv = 1.0f / std::sqrt(var + eps);
  for (std::size_t c = 0; c < d; ++c)
    out[c] = out[c] * inv * gamma[c] + beta[c];
}

} // namespace

constexpr RowKernels kTable{softmax, bias_gelu, layer_norm};

} // namespace talmoro::tensor::ROW_KERNELS_SET
