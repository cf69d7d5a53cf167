// Where the speech model runs. Kept with the speech engine, which loads on it; the
// settings file stores the user's choice of it.
#pragma once

#include <cstdint>
#include <variant>

namespace talmoro::whisper {

struct InferenceDevice {
  struct Cpu {
    bool operator==(const Cpu&) const = default;
  };
  // A CUDA GPU, by its device ordinal in the CUDA driver.
  struct Gpu {
    std::uint64_t ordinal = 0;
    bool operator==(const Gpu&) const = default;
  };

  std::variant<Cpu, Gpu> kind;

  InferenceDevice() = default;
  InferenceDevice(Cpu cpu) : kind(cpu) {}
  InferenceDevice(Gpu gpu) : kind(gpu) {}

  bool is_cpu() const { return std::holds_alternative<Cpu>(kind); }
  const Gpu* gpu() const { return std::get_if<Gpu>(&kind); }
  bool operator==(const InferenceDevice&) const = default;
};

} // namespace talmoro::whisper
