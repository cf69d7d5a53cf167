// Attention of many queries (an encoder pass, a decoder's prompt) with kernels of
// its own for processors that have them: per head and block of query rows, the
// scores of a few rows at a time stay in cache between the product with the keys,
// the softmax and the product with the values.
#pragma once

#include <cstddef>
#include <optional>

namespace talmoro::tensor {

// Where one operand's rows and heads lie: head h of row t starts at
// base + t * row_stride + h * head_stride.
struct HeadRows {
  const float* base;
  std::size_t row_stride;
  std::size_t head_stride;
  const float* at(std::size_t row, std::size_t head) const {
    return base + row * row_stride + head * head_stride;
  }
};

// out[i, h] = softmax(scale · q[i, h] · k[·, h]ᵀ) · v[·, h] over the keys that
// query i sees: all n_kv, or with a causal offset the first offset + i + 1.
struct ManyQueries {
  HeadRows q, k, v;
  float* out; // head h of query i at out + i * out_stride + h * head_dim
  std::size_t out_stride;
  std::size_t heads, head_dim, n_q, n_kv;
  std::optional<std::size_t> causal_offset;
  float scale;
};

// The sets of kernels, by the instructions they need.
enum class ManyQueriesKernels { None, Avx2, Avx512 };

// The widest set this processor runs.
ManyQueriesKernels many_queries_kernels();

// Whether this processor has kernels for heads of `head_dim` values.
bool has_many_queries_kernel(std::size_t head_dim);

// Runs the attention on the pool with `kernels`, which the processor must run, for
// heads whose width has_many_queries_kernel takes; throws Failure for None.
// A row of scores whose maximum is not finite makes that query's output NaN.
void attend_many(const ManyQueries& a, ManyQueriesKernels kernels = many_queries_kernels());

} // namespace talmoro::tensor
