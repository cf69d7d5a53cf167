// Finding the CUDA driver library and its entry points at run time, so the program
// runs, on the CPU, where no NVIDIA driver is installed.
#pragma once

namespace talmoro::whisper::cuda_driver {

// The driver library ("libcuda.so.1", "nvcuda.dll"), or null when it cannot be
// loaded. It stays loaded for the rest of the run: once initialised, the driver has
// threads of its own running its code.
void* load_library();

// The entry point `name` of a loaded driver, or null when it has none.
void* find_symbol(void* library, const char* name);

} // namespace talmoro::whisper::cuda_driver
