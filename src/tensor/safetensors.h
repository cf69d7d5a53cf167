// Reader of the safetensors weights format over a memory map. Opening checks the
// whole header against the file (offsets, lengths, shapes, dtypes, overlaps).
// weights() hands a tensor to a back end in the file's precision, straight from the
// map; load() converts F16, BF16 and F32 tensors to 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace talmoro::tensor {

class MappedFile;

struct TensorInfo {
  DType dtype;
  Shape shape;
  std::size_t begin = 0; // byte offsets inside the data section
  std::size_t end = 0;
};

class SafeTensors {
public:
  static std::expected<SafeTensors, Error> open(const std::filesystem::path& path);

  SafeTensors(SafeTensors&&) noexcept;
  SafeTensors& operator=(SafeTensors&&) noexcept;
  ~SafeTensors();

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;

  // The named tensor, which must have the shape `expected`, in the file's precision
  // as far as the back end keeps it (see Backend::weights). A tensor served from
  // the map keeps the map open; the pages of one that is not are released. With
  // `read_now`, each page of one served from the map is also read once here: on a
  // virtual machine the first read of a mapped page costs far more than the read,
  // and the first pass would pay it.
  std::expected<Tensor, Error> weights(std::string_view name, const Shape& expected, Backend& backend,
                                       bool read_now = false) const;
  // The named tensor as a new F32 back-end tensor, which must have the shape `expected`.
  std::expected<Tensor, Error> load(std::string_view name, const Shape& expected, Backend& backend) const;
  // The named tensor written into `dst` from element `offset` on (several weights
  // fused into one tensor).
  std::expected<void, Error> load_into(std::string_view name, const Shape& expected, Backend& backend,
                                       const Tensor& dst, std::size_t offset) const;
  // The named tensor as host floats.
  std::expected<std::vector<float>, Error> read(std::string_view name) const;

private:
  SafeTensors() = default;
  std::expected<const TensorInfo*, Error> checked(std::string_view name, const Shape& expected) const;
  // Converts elements [first, first + out.size()) of a tensor to floats.
  void convert(const TensorInfo& info, std::size_t first, std::span<float> out) const;
  // Lets the operating system drop the pages of a tensor that has been converted.
  void release(const TensorInfo& info) const;

  std::shared_ptr<const MappedFile> file_;
  std::size_t data_offset_ = 0;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

std::string_view dtype_name(DType dtype);

} // namespace talmoro::tensor
