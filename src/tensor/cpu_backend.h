// The CPU back end: GEMMs through OpenBLAS, every other operation spread over the
// thread pool.
#pragma once

#include <memory>

#include "tensor/backend.h"

namespace talmoro::tensor {

// The program's one CPU back end.
std::shared_ptr<Backend> cpu_backend();

// The host memory of an F32 CPU tensor; null for a tensor of another back end or
// of 16-bit values.
const float* cpu_data(const Tensor& t);

} // namespace talmoro::tensor
