// The device entry points of the kernels: one per kernel, named "talmoro_" + its
// name, taking its argument record by value.
#include "tensor/kernels/kernels.h"

using namespace talmoro::tensor::kernels;

#define TALMORO_ENTRY(kernel, Args)                                                                          \
  extern "C" __global__ void talmoro_##kernel(const Args args) {                                             \
    const Block b;                                                                                           \
    kernel(b, args);                                                                                         \
  }
TALMORO_KERNELS(TALMORO_ENTRY)
