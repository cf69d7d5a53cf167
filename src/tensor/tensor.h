// A dense row-major tensor. Its storage belongs to the back end that made it (host
// memory for the CPU, device memory for a GPU), so the network never touches the
// numbers directly; copying a Tensor shares the storage.
//
// Activations are 32-bit floats. Weights keep the precision of the file they come
// from: a 16-bit weight (IEEE half or bfloat16) stays 16-bit in memory, and the
// kernels that read it widen each value to the 32-bit float it stands for, which is
// exact, so the arithmetic is that of the F32 weights.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace talmoro::tensor {

using Shape = std::vector<std::size_t>;

enum class DType { F16, BF16, F32 };

constexpr std::size_t element_size(DType dtype) { return dtype == DType::F32 ? 4 : 2; }

// Back-end storage; each back end derives its own.
class Storage {
public:
  virtual ~Storage() = default;
};

class Tensor {
public:
  Tensor() = default;
  Tensor(std::shared_ptr<Storage> storage, Shape shape, DType dtype = DType::F32)
      : storage_(std::move(storage)), shape_(std::move(shape)), dtype_(dtype) {}

  const Shape& shape() const { return shape_; }
  DType dtype() const { return dtype_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(std::size_t i) const { return shape_.at(i); }
  std::size_t numel() const {
    return std::accumulate(shape_.begin(), shape_.end(), std::size_t{1}, std::multiplies<>());
  }
  // Rows and columns when seen as a matrix: the last dimension is the columns.
  std::size_t cols() const { return shape_.empty() ? 1 : shape_.back(); }
  std::size_t rows() const { return cols() == 0 ? 0 : numel() / cols(); }
  bool empty() const { return storage_ == nullptr; }

  // The same storage seen with another shape of the same element count.
  Tensor reshaped(Shape shape) const;
  // The leading elements of the same storage seen with a shape of at most the same
  // element count (working memory reused for a smaller product).
  Tensor leading(Shape shape) const;

  Storage* storage() const { return storage_.get(); }

private:
  std::shared_ptr<Storage> storage_;
  Shape shape_;
  DType dtype_ = DType::F32;
};

std::string shape_text(const Shape& shape);

// Bytes a tensor of `shape` in `dtype` takes. Throws Failure when that does not fit
// in memory's address range.
std::size_t storage_bytes(DType dtype, const Shape& shape);
// Throws Failure unless `bytes` holds exactly a tensor of `shape` in `dtype`.
void check_weight_bytes(DType dtype, const Shape& shape, std::span<const std::byte> bytes);

// The shape of `parts` joined along their first dimension. Throws Failure unless
// they share their dtype, rank and every other dimension.
Shape concat_shape(std::span<const Tensor> parts);
// The shape of elements [start, start + len) of dimension `dim` of `x`. Throws
// Failure when they lie outside it.
Shape narrow_shape(const Tensor& x, std::size_t dim, std::size_t start, std::size_t len);
// The elements of `x` as [outer, x.dim(dim), inner]: the counts before and after
// dimension `dim`, for copying slices along it.
struct DimSplit {
  std::size_t outer = 1, inner = 1;
};
DimSplit split_at(const Tensor& x, std::size_t dim);

} // namespace talmoro::tensor
