// Running the CUDA back end in a test process against the stand-in driver that the
// GPU-discovery tests build (tests/whisper/fake_cuda_driver.cpp).
#pragma once

#include <stdlib.h>

#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "tensor/cuda_backend.h"
#include "tensor/kernels/kernels.h"
#include "whisper/fake_cuda_counters.h"

namespace talmoro::testing {

#if defined(_WIN32)
// The program loads nvcuda.dll from System32, and these tests run in a Wine prefix
// whose System32 holds the stand-in (tests/whisper/fake_cuda_driver.cmake).
inline void* load_fake_cuda() {
  static void* const library = ::LoadLibraryExW(L"nvcuda.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return library;
}
inline void* fake_cuda_symbol(const char* name) {
  auto* library = static_cast<HMODULE>(load_fake_cuda());
  return library ? reinterpret_cast<void*>(::GetProcAddress(library, name)) : nullptr;
}
inline void set_fake_cuda_script(const std::string& script) {
  ::_putenv_s("FAKE_CUDA_SCRIPT", script.c_str());
}
#else
// Loads the stand-in before anything looks for the driver: the program's own
// dlopen("libcuda.so.1") then finds it, as a loaded library answers to its soname.
inline void* load_fake_cuda() {
  static void* const library = ::dlopen(FAKE_CUDA_DIR "/libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  return library;
}
inline void* fake_cuda_symbol(const char* name) {
  void* library = load_fake_cuda();
  return library ? ::dlsym(library, name) : nullptr;
}
inline void set_fake_cuda_script(const std::string& script) {
  ::setenv("FAKE_CUDA_SCRIPT", script.c_str(), 1);
}
#endif

// Whether the driver this process loads is the stand-in: on Windows a real
// nvcuda.dll could be found in its place, which no test may drive.
inline bool fake_cuda_loaded() { return fake_cuda_symbol("fake_cuda_counters") != nullptr; }

// What the stand-in driver is told: one GPU of `memory` bytes, and `extra` lines.
inline void script_fake_cuda(std::size_t memory = std::size_t{1} << 30, const std::string& extra = "") {
  set_fake_cuda_script("count 1\ndevice " + std::to_string(memory) + " 8 6 Fake GPU\n" + extra);
}

// What the stand-in driver has counted; the peak starts again from now when asked.
inline FakeCudaCounters fake_cuda_counters(bool reset_peak = false) {
  FakeCudaCounters counters{};
  if (auto fn = reinterpret_cast<FakeCudaCountersFn>(fake_cuda_symbol("fake_cuda_counters")))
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
