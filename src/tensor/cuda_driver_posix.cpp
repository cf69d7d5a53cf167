/*
 * POSIX loading of the driver through dlopen and dlsym.
 */
#include "tensor/cuda_driver.h"

#include <dlfcn.h>

namespace talmoro::tensor::cuda_driver {

const char kLibrary[] = "libcuda.so.1";

// RTLD_NOW resolves symbols at load; RTLD_LOCAL hides them from other libraries.
void* load_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* find_symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

} // namespace talmoro::tensor::cuda_driver
