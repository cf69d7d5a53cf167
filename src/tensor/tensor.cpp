#include "tensor/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/backend.h"
#include "tensor/cpu_backend.h"

namespace talmoro::tensor {

Tensor Tensor::reshaped(Shape shape) const {
  Tensor t(storage_, std::move(shape));
  if (t.numel() != numel())
    throw Failure(fmt::format("cannot reshape {} to {}", shape_text(shape_), shape_text(t.shape_)));
  return t;
}

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Tensor Backend::from_vector(std::span<const float> values, Shape shape) {
  Tensor t = zeros(std::move(shape));
  if (t.numel() != values.size())
    throw Failure(
        fmt::format("{} values do not fill a tensor of shape {}", values.size(), shape_text(t.shape())));
  write(t, 0, values);
  return t;
}

std::vector<float> Backend::to_vector(const Tensor& t) {
  std::vector<float> out(t.numel());
  read(t, 0, out);
  return out;
}

std::expected<std::shared_ptr<Backend>, Error> backend_for(const Device& device) {
  if (device.is_cpu()) return cpu_backend();
  return std::unexpected(
      Error{fmt::format("cannot use CUDA device {}: this build has no CUDA back end", device.ordinal)});
}

} // namespace talmoro::tensor
