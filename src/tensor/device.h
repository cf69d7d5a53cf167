// Where tensors live and arithmetic runs.
#pragma once

#include <cstdint>
#include <string>

namespace talmoro::tensor {

struct Device {
  enum class Kind { Cpu, Cuda };
  Kind kind = Kind::Cpu;
  std::uint64_t ordinal = 0; // the CUDA device ordinal; 0 for the CPU

  static Device cpu() { return {}; }
  static Device cuda(std::uint64_t ordinal) { return {Kind::Cuda, ordinal}; }
  bool is_cpu() const { return kind == Kind::Cpu; }
  std::string name() const { return is_cpu() ? "CPU" : "CUDA device " + std::to_string(ordinal); }
  bool operator==(const Device&) const = default;
};

} // namespace talmoro::tensor
