// The CUDA devices the speech model can run on, as the installed NVIDIA driver
// reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/cuda_driver.h"
#include "tensor/cuda_ptx.h"

namespace talmoro::tensor {

struct GpuInfo {
  std::string name;
  std::uint64_t ordinal = 0;      // the driver's device ordinal
  std::uint64_t total_memory = 0; // bytes
  std::int32_t compute_major = 0;
  std::int32_t compute_minor = 0;

  bool operator==(const GpuInfo&) const = default;
};

// Asks the CUDA driver, loaded at run time, for its devices and keeps those that
// can run the program's CUDA kernels (compute capability 5.0 or higher, and what
// the embedded PTX needs of the GPU and the driver), largest memory first (equal
// memory in ordinal order). Writes a line per device, and any problem, to standard
// error; never fails: without a driver the list is simply empty.
std::vector<GpuInfo> list_cuda_gpus();

// The same with the driver `driver` and for kernels that need `needs` (none: a
// build without CUDA kernels, where only the compute capability counts).
std::vector<GpuInfo> list_cuda_gpus(const cuda_driver::Driver& driver, const std::optional<PtxNeeds>& needs);

} // namespace talmoro::tensor
