/*
 * Lists the CUDA devices that a run-time loaded driver reports and that this build can use.
 * list_cuda_gpus initialises the driver, counts the devices, and reads the driver version only
 * when PTX needs are given. It then has query_device read each device's name, memory and compute
 * capability. A device is logged and dropped if its query fails, if it is below compute 5.0, or if
 * it falls short of what the PTX needs of the GPU or the driver. The rest are sorted, largest
 * memory first, and every failure ends as a diagnostic line and a shorter or empty list, never an
 * error.
 */
#include "tensor/gpu_discovery.h"

#include <algorithm>
#include <cstring>
#include <expected>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "platform/diagnostics.h"
#include "platform/utf8.h"
#include "tensor/cuda_backend.h"

namespace talmoro::tensor {
namespace {

using cuda_driver::CallError;
using cuda_driver::Driver;
using CuResult = cuda_driver::Result;
using CuDevice = int;
constexpr int kAttributeComputeMajor = 75;
constexpr int kAttributeComputeMinor = 76;
// Passed to the driver as the buffer's length, so a long name is cut to fit rather than written
// past `name`.
constexpr int kNameBufferSize = 128;

using CuInit = CuResult (*)(unsigned int flags);
using CuDriverGetVersion = CuResult (*)(int* version);
using CuDeviceGetCount = CuResult (*)(int* count);
using CuDeviceGet = CuResult (*)(CuDevice* device, int ordinal);
using CuDeviceGetName = CuResult (*)(char* name, int length, CuDevice device);
using CuDeviceTotalMem = CuResult (*)(std::size_t* bytes, CuDevice device);
using CuDeviceGetAttribute = CuResult (*)(int* value, int attribute, CuDevice device);

// Reads one device, stopping at the first query that fails.
std::expected<GpuInfo, CallError> query_device(const Driver& driver, int ordinal) {
  CuDevice device = 0;
  if (auto ok = driver.call<CuDeviceGet>("cuDeviceGet", &device, ordinal); !ok)
    return std::unexpected(ok.error());

  char name[kNameBufferSize] = {};
  if (auto ok = driver.call<CuDeviceGetName>("cuDeviceGetName", name, kNameBufferSize, device); !ok)
    return std::unexpected(ok.error());
  std::size_t memory = 0;
  if (auto ok = driver.call<CuDeviceTotalMem>("cuDeviceTotalMem_v2", &memory, device); !ok)
    return std::unexpected(ok.error());
  int major = 0;
  int minor = 0;
  if (auto ok =
          driver.call<CuDeviceGetAttribute>("cuDeviceGetAttribute", &major, kAttributeComputeMajor, device);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok =
          driver.call<CuDeviceGetAttribute>("cuDeviceGetAttribute", &minor, kAttributeComputeMinor, device);
      !ok)
    return std::unexpected(ok.error());

  // The driver need not end a name that fills the whole buffer with a NUL.
  const std::string_view raw_name(name, ::strnlen(name, kNameBufferSize));
  return GpuInfo{platform::utf8_lossy(raw_name), static_cast<std::uint64_t>(ordinal),
                 static_cast<std::uint64_t>(memory), major, minor};
}

} // namespace

// Uses the process's own driver and the needs of the kernels this build embeds.
std::vector<GpuInfo> list_cuda_gpus() { return list_cuda_gpus(Driver::get(), embedded_cuda_kernels_needs()); }

std::vector<GpuInfo> list_cuda_gpus(const Driver& driver, const std::optional<PtxNeeds>& needs) {
  // cuInit with flags 0 must succeed before the driver answers any other query, so a failure here
  // ends the listing with no devices.
  if (auto ok = driver.call<CuInit>("cuInit", 0u); !ok) {
    // Without any driver (no NVIDIA card) the bare line is all there is to say.
    if (driver.loaded())
      platform::diag("[whisper] CUDA driver init failed: {}", ok.error().text);
    else
      platform::diag_line("[whisper] CUDA driver init failed");
    return {};
  }
  int count = 0;
  if (auto ok = driver.call<CuDeviceGetCount>("cuDeviceGetCount", &count); !ok) {
    platform::diag("[whisper] cuDeviceGetCount failed: {}", ok.error().text);
    return {};
  }
  // The kernels' PTX compiles only with a driver at least as new as the toolkit
  // that wrote it.
  int driver_version = 0;
  // Without needs, driver_version stays 0 and is never compared, so no driver-version query is
  // made.
  if (needs)
    if (auto ok = driver.call<CuDriverGetVersion>("cuDriverGetVersion", &driver_version); !ok) {
      platform::diag("[whisper] cuDriverGetVersion failed: {}", ok.error().text);
      return {};
    }

  std::vector<GpuInfo> gpus;
  // A device whose query fails is skipped alone; the others keep the driver's ordinals.
  for (std::int32_t i = 0; i < count; ++i) {
    auto gpu = query_device(driver, i);
    if (!gpu) {
      platform::diag("[whisper] Failed to query GPU {}: {}", i, gpu.error().text);
      continue;
    }
    // Memory in GiB: 8589934592 bytes / 1073741824 prints as 8.0.
    platform::diag("[whisper] GPU {}: {} ({:.1f} GB, compute {}.{})", i, gpu->name,
                   static_cast<double>(gpu->total_memory) / 1073741824.0, gpu->compute_major,
                   gpu->compute_minor);
    // A major of 4 or less is below 5.0; for example, 3.7 is skipped.
    if (gpu->compute_major <= 4) {
      platform::diag("[whisper]   Skipped (compute {}.{} < 5.0)", gpu->compute_major, gpu->compute_minor);
      continue;
    }
    // The tuples compare the major first and then the minor: 7.5 against needs of 8.0 is skipped,
    // and 8.6 passes.
    if (needs && std::tie(gpu->compute_major, gpu->compute_minor) <
                     std::tie(needs->compute_major, needs->compute_minor)) {
      platform::diag("[whisper]   Skipped (compute {}.{} < {}.{} of this build)", gpu->compute_major,
                     gpu->compute_minor, needs->compute_major, needs->compute_minor);
      continue;
    }
    if (needs && driver_version < needs->driver_version) {
      // The version counts major * 1000 + minor * 10: 12020 prints as 12.2.
      platform::diag("[whisper]   Skipped (driver {}.{} older than this build needs)", driver_version / 1000,
                     driver_version % 1000 / 10);
      continue;
    }
    gpus.push_back(std::move(*gpu));
  }
  // The loop pushed the devices in ordinal order, so the stable sort leaves devices with equal
  // memory in that order.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const GpuInfo& a, const GpuInfo& b) { return a.total_memory > b.total_memory; });
  return gpus;
}

} // namespace talmoro::tensor
