#include "tensor/cuda_driver.h"

#include <filesystem>

#include <windows.h>

namespace talmoro::tensor::cuda_driver {

const char kLibrary[] = "nvcuda.dll";

// The driver installs nvcuda.dll into System32; looking only there keeps a DLL of
// the same name in the program's or the current folder from being loaded instead.
void* load_library(const char* name) {
  const std::filesystem::path path(reinterpret_cast<const char8_t*>(name)); // UTF-8
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* find_symbol(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace talmoro::tensor::cuda_driver
