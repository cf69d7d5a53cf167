// A dense row-major tensor of 32-bit floats. Its storage belongs to the back end
// that made it (host memory for the CPU, device memory for a GPU), so the
// network never touches the numbers directly; copying a Tensor shares the storage.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace talmoro::tensor {

using Shape = std::vector<std::size_t>;

// Back-end storage; each back end derives its own.
class Storage {
public:
  virtual ~Storage() = default;
};

class Tensor {
public:
  Tensor() = default;
  Tensor(std::shared_ptr<Storage> storage, Shape shape)
      : storage_(std::move(storage)), shape_(std::move(shape)) {}

  const Shape& shape() const { return shape_; }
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

  Storage* storage() const { return storage_.get(); }

private:
  std::shared_ptr<Storage> storage_;
  Shape shape_;
};

std::string shape_text(const Shape& shape);

} // namespace talmoro::tensor
