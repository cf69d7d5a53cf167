#include "tensor/cuda_driver.h"

#include <dlfcn.h>

namespace talmoro::tensor::cuda_driver {

void* load_library() { return ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL); }

void* find_symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

} // namespace talmoro::tensor::cuda_driver
