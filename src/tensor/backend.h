// The arithmetic the speech network asks of a device. The network is written only
// against this interface, so a GPU back end can serve it without a change to the
// network. Operations throw Failure on a bad argument or a device error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tensor/device.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace talmoro::tensor {

// Columns [col, col + cols) of every row of a matrix tensor (rows, ld).
struct View {
  const Tensor* tensor = nullptr;
  std::size_t col = 0;
  std::size_t cols = 0;

  static View all(const Tensor& t) { return {&t, 0, t.cols()}; }
  std::size_t rows() const { return tensor->rows(); }
  std::size_t ld() const { return tensor->cols(); }
};

// What a linear layer does with its product before storing it.
enum class Epilogue {
  Store,      // y = x wᵀ + b
  Gelu,       // y = gelu(x wᵀ + b)
  Accumulate, // y += x wᵀ + b (a residual connection)
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual Device device() const = 0;

  // Storage. Every operation takes and gives F32 tensors, but for the weights of
  // linear() and conv1d() and the token table of embed(), which may be 16-bit.
  virtual Tensor zeros(Shape shape) = 0;
  // Copies host values into `dst` from element `offset` on.
  virtual void write(const Tensor& dst, std::size_t offset, std::span<const float> values) = 0;
  // Copies elements of `src` from `offset` on into host memory, as 32-bit floats.
  virtual void read(const Tensor& src, std::size_t offset, std::span<float> out) = 0;
  // The elements of an F32 tensor when they live in writable host memory (so that
  // they can be written in place), else null.
  virtual float* host_data(const Tensor&) { return nullptr; }

  // Weights as a file stores them: `bytes` holds the elements of `shape` in `dtype`,
  // little-endian, and stays valid while `owner` lives. A back end whose kernels
  // read 16-bit weights keeps their precision (the CPU's serves host bytes in place
  // and keeps `owner`); this default widens them to F32 through write().
  virtual Tensor weights(DType dtype, Shape shape, std::span<const std::byte> bytes,
                         std::shared_ptr<const void> owner);
  // The parts one after the other along the first dimension; their other
  // dimensions and their dtypes must agree (projections fused into one weight).
  virtual Tensor concat(std::span<const Tensor> parts);

  Tensor from_vector(std::span<const float> values, Shape shape);
  std::vector<float> to_vector(const Tensor& t);

  // A copy of elements [start, start + len) along dimension `dim`.
  virtual Tensor narrow(const Tensor& x, std::size_t dim, std::size_t start, std::size_t len) = 0;
  // The transpose of a matrix (the last two dimensions; leading ones must be 1).
  virtual Tensor transpose(const Tensor& x) = 0;
  // The index of the largest value of row `row` (the first one on a tie).
  virtual std::uint32_t argmax(const Tensor& x, std::size_t row) = 0;

  // y (n, out) ⟵ x (n, in) · wᵀ (w is (out, in)) plus `bias` (out) when given.
  virtual void linear(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& y,
                      Epilogue epilogue) = 0;
  // Row-wise layer normalisation of x into y.
  virtual void layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps,
                          const Tensor& y) = 0;
  // One-dimensional convolution over time, time-major: x is (t_in, c_in), w is
  // (c_out, c_in, kernel) as (c_out, c_in * kernel), y is (t_out, c_out) with
  // t_out = (t_in + 2 pad - kernel) / stride + 1, zero padding.
  virtual void conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, std::size_t kernel,
                      std::size_t stride, std::size_t pad, const Tensor& y, Epilogue epilogue) = 0;
  // y[i] += table[first + i] for every row i of y.
  virtual void add_rows(const Tensor& y, const Tensor& table, std::size_t first) = 0;
  // y[i] = tokens[ids[i]] + positions[first + i].
  virtual void embed(std::span<const std::uint32_t> ids, const Tensor& tokens, const Tensor& positions,
                     std::size_t first, const Tensor& y) = 0;
  // Multi-head scaled dot-product attention, out (n_q, heads * head_dim) from q
  // (n_q rows), and the first n_kv rows of k and v. Every query of row i sees key j
  // only when j <= causal_offset + i, if `causal_offset` is given.
  virtual void attention(View q, View k, View v, std::size_t n_kv, std::size_t heads,
                         std::optional<std::size_t> causal_offset, const Tensor& out) = 0;

  // Keys and values kept for attention across calls: a tensor (2, heads, positions,
  // head_dim), the keys first, each head's positions together.
  Tensor kv_cache(std::size_t positions, std::size_t heads, std::size_t head_dim) {
    return zeros({2, heads, positions, head_dim});
  }
  // Writes rows of keys and values (n, heads * head_dim) into a cache from position
  // `first` on.
  virtual void store_kv(View keys, View values, const Tensor& cache, std::size_t first) = 0;
  // attention() over the first n_kv positions of a cache.
  virtual void cached_attention(View q, const Tensor& cache, std::size_t n_kv,
                                std::optional<std::size_t> causal_offset, const Tensor& out) = 0;
};

// The back end of a device: the CPU's is shared by the whole program; each call
// for a CUDA device makes a new CUDA back end, or fails when this build has none.
std::expected<std::shared_ptr<Backend>, Error> backend_for(const Device& device);

} // namespace talmoro::tensor
