// Running the CUDA back end in a test process against the stand-in driver that the
// GPU-discovery tests build (tests/whisper/fake_cuda_driver.cpp).
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "tensor/cuda_backend.h"
#include "tensor/kernels/kernels.h"
#include "whisper/fake_cuda_counters.h"

namespace talmoro::testing {

// Loads the stand-in before anything looks for the driver: the program's own
// dlopen("libcuda.so.1") then finds it, as a loaded library answers to its soname.
inline void* load_fake_cuda() {
  static void* const library = ::dlopen(FAKE_CUDA_DIR "/libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  return library;
}

// What the stand-in driver is told: one GPU of `memory` bytes, and `extra` lines.
inline void script_fake_cuda(std::size_t memory = std::size_t{1} << 30, const std::string& extra = "") {
  const std::string script = "count 1\ndevice " + std::to_string(memory) + " 8 6 Fake GPU\n" + extra;
  ::setenv("FAKE_CUDA_SCRIPT", script.c_str(), 1);
}

// What the stand-in driver has counted; the peak starts again from now when asked.
inline FakeCudaCounters fake_cuda_counters(bool reset_peak = false) {
  FakeCudaCounters counters{};
  if (auto fn = reinterpret_cast<FakeCudaCountersFn>(::dlsym(load_fake_cuda(), "fake_cuda_counters")))
    fn(&counters, reset_peak ? 1 : 0);
  return counters;
}

// The kernels' PTX when the build made it; else a text that names every kernel,
// which is all the stand-in driver asks of a module image.
inline const char* cuda_kernels_image() {
  if (const char* ptx = tensor::embedded_cuda_kernels()) return ptx;
  static const std::string names = [] {
    std::string text;
#define TALMORO_KERNEL_TEXT(name, Args) text += ".entry talmoro_" #name "\n";
    TALMORO_KERNELS(TALMORO_KERNEL_TEXT)
#undef TALMORO_KERNEL_TEXT
    return text;
  }();
  return names.c_str();
}

} // namespace talmoro::testing
