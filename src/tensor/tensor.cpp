/*
 * Shape checks and host-side defaults for tensors. Views share storage. Joining and slicing follow
 * shape rules. Backend defaults are built only from zeros, read and write. Weights are widened to
 * 32-bit floats in bounded parts on the thread pool before each write. backend_for picks the CPU
 * back end or, where CUDA kernels are built in, a CUDA one.
 */
#include "tensor/tensor.h"
#include <limits>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/backend.h"
#include "tensor/cpu_backend.h"
#include "tensor/cuda_backend.h"
#include "tensor/half.h"
#include "tensor/thread_pool.h"

namespace talmoro::tensor {

// Built before the check because `shape` is moved into it, so the error reads the new shape back
// from t; reshaping [2,6] to [4,4] fails as 12 ≠ 16.
Tensor Tensor::reshaped(Shape shape) const {
  Tensor t(storage_, std::move(shape), dtype_);
  if (t.numel() != numel())
    throw Failure(fmt::format("cannot reshape {} to {}", shape_text(shape_), shape_text(t.shape_)));
  return t;
}

// Only a larger count fails: a [8,16] buffer of 128 elements can be seen as [4,16].
Tensor Tensor::leading(Shape shape) const {
  Tensor t(storage_, std::move(shape), dtype_);
  if (t.numel() > numel())
    throw Failure(fmt::format("cannot see {} as {}", shape_text(shape_), shape_text(t.shape_)));
  return t;
}

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::size_t storage_bytes(DType dtype, const Shape& shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) {
    // Checked before multiplying, so count times d times the element size cannot wrap. A zero
    // dimension skips the check, which avoids dividing by it, and makes every later product zero.
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / element_size(dtype) / d)
      throw Failure(fmt::format("tensor of shape {} is too large", shape_text(shape)));
    count *= d;
  }
  // An empty shape counts as one element, for example 2 bytes in F16; [2,3] in F16 takes 12.
  return count * element_size(dtype);
}

void check_weight_bytes(DType dtype, const Shape& shape, std::span<const std::byte> bytes) {
  if (bytes.size() != storage_bytes(dtype, shape))
    throw Failure(fmt::format("{} bytes do not hold a tensor of shape {}", bytes.size(), shape_text(shape)));
}

Shape concat_shape(std::span<const Tensor> parts) {
  if (parts.empty()) throw Failure("concat: no parts");
  Shape shape = parts[0].shape();
  if (shape.empty()) throw Failure("concat: parts must have a dimension");
  // Zeroed because the loop adds the first part's length too, so [2,5] and [3,5] give [5,5].
  shape[0] = 0;
  for (const Tensor& p : parts) {
    // The rank check comes first so that std::equal never reads past the end of a shorter shape.
    if (p.dtype() != parts[0].dtype() || p.rank() != shape.size() ||
        !std::equal(shape.begin() + 1, shape.end(), p.shape().begin() + 1))
      throw Failure(fmt::format("concat: part of shape {} does not match", shape_text(p.shape())));
    shape[0] += p.dim(0);
  }
  return shape;
}

Shape narrow_shape(const Tensor& x, std::size_t dim, std::size_t start, std::size_t len) {
  if (dim >= x.rank()) throw Failure("narrow: no such dimension");
  // start is checked before the subtraction so that it cannot wrap; in a dimension of 10, start 8
  // with len 3 fails as 3 > 2.
  if (start > x.dim(dim) || len > x.dim(dim) - start)
    throw Failure(fmt::format("narrow: [{}, {}) is outside dimension {} of {}", start, start + len, dim,
                              shape_text(x.shape())));
  Shape shape = x.shape();
  shape[dim] = len;
  return shape;
}

DimSplit split_at(const Tensor& x, std::size_t dim) {
  DimSplit split;
  // For [2,3,4] and dim 1 this gives outer 2 and inner 4.
  for (std::size_t i = 0; i < dim; ++i)
    split.outer *= x.dim(i);
  for (std::size_t i = dim + 1; i < x.rank(); ++i)
    split.inner *= x.dim(i);
  return split;
}

Tensor Backend::from_vector(std::span<const float> values, Shape shape) {
  Tensor t = zeros(std::move(shape));
  if (t.numel() != values.size())
    throw Failure(
        fmt::format("{} values do not fill a tensor of shape {}", values.size(), shape_text(t.shape())));
  write(t, 0, values);
  return t;
}

Tensor Backend::weights(DType dtype, Shape shape, std::span<const std::byte> bytes,
                        std::shared_ptr<const void>) {
  check_weight_bytes(dtype, shape, bytes);
  Tensor t = zeros(std::move(shape));
  std::size_t count = t.numel();
  // Converted in parts, so that the staging memory stays small.
  constexpr std::size_t kPart = std::size_t{1} << 22;
  std::vector<float> part(std::min(count, kPart));
  for (std::size_t done = 0; done < count; done += part.size()) {
    std::span<float> values(part.data(), std::min(part.size(), count - done));
    parallel_for(values.size(), 65536, [&](std::size_t i0, std::size_t i1) {
      // done + i0 indexes elements of the whole source, while the span counts from the start of
      // this part.
      widen(dtype, bytes.data(), done + i0, values.subspan(i0, i1 - i0));
    });
    write(t, done, values);
  }
  return t;
}

Tensor Backend::concat(std::span<const Tensor> parts) {
  Shape shape = concat_shape(parts);
  if (parts[0].dtype() != DType::F32) throw Failure("concat: this back end has no 16-bit tensors");
  Tensor out = zeros(std::move(shape));
  std::size_t offset = 0;
  // Parts go back to back in order, which matches row-major data joined along the first dimension;
  // offset counts elements.
  for (const Tensor& p : parts) {
    std::vector<float> values = to_vector(p);
    write(out, offset, values);
    offset += values.size();
  }
  return out;
}

std::vector<float> Backend::to_vector(const Tensor& t) {
  std::vector<float> out(t.numel());
  read(t, 0, out);
  return out;
}

std::expected<std::shared_ptr<Backend>, Error> backend_for(const Device& device) {
  if (device.is_cpu()) return cpu_backend();
  // A null kernel text means this build has no CUDA back end.
  if (const char* ptx = embedded_cuda_kernels()) return make_cuda_backend(device.ordinal, ptx);
  return std::unexpected(
      Error{fmt::format("cannot use CUDA device {}: this build has no CUDA back end", device.ordinal)});
}

} // namespace talmoro::tensor
