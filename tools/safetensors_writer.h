// Writes safetensors files for test and benchmark models. Tensors are declared
// first, then their values are asked for one at a time while the file is written,
// so a model larger than memory allows can be written too.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tensor/safetensors.h"

namespace talmoro::tools {

class SafeTensorsWriter {
public:
  void add(std::string name, tensor::DType dtype, tensor::Shape shape);
  // `fill` gets each tensor's name and a buffer of its element count to fill with
  // its values, in the order the tensors were added.
  using Fill = std::function<void(const std::string& name, std::span<float> values)>;
  std::expected<void, std::string> write(const std::filesystem::path& path, const Fill& fill) const;

private:
  struct Entry {
    std::string name;
    tensor::DType dtype;
    tensor::Shape shape;
  };
  std::vector<Entry> entries_;
};

} // namespace talmoro::tools
