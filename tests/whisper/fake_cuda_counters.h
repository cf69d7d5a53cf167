// What the stand-in CUDA driver (fake_cuda_driver.cpp) counts, for tests and the
// device-memory measurement to read through its entry point "fake_cuda_counters".
#pragma once

#include <cstddef>

struct FakeCudaCounters {
  std::size_t in_use;         // bytes of device memory allocated now
  std::size_t peak;           // the most in use at once since the last reset_peak
  std::size_t allocations;    // cuMemAlloc calls that succeeded
  std::size_t frees;          // cuMemFree calls that succeeded
  std::size_t waits;          // calls that made the host wait for work queued on the device
  std::size_t launches;       // kernels launched
  std::size_t unwaited_frees; // frees of memory that queued work might still use
};

// fake_cuda_counters(&counters, reset_peak): the counters; the peak then starts
// again from the memory in use when `reset_peak` is not 0.
using FakeCudaCountersFn = void (*)(FakeCudaCounters*, int reset_peak);
