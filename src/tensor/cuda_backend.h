// The CUDA back end: the network's arithmetic on an NVIDIA GPU through the driver
// API loaded at run time, with the kernels of tensor/kernels loaded from PTX by
// the driver's JIT. Weights are uploaded once and keep their precision; every
// activation stays in device memory between operations.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "tensor/backend.h"
#include "tensor/cuda_ptx.h"

namespace talmoro::tensor {

// A back end on the CUDA device `ordinal` running the kernels of the PTX text
// `ptx`. Fails, with the driver's name and text for its error, when the driver
// cannot be loaded or initialised, the device does not exist or the module does
// not load (then with the first lines of the JIT's log).
std::expected<std::shared_ptr<Backend>, Error> make_cuda_backend(std::uint64_t ordinal, const char* ptx);

// The kernels' PTX built into the program, or null in a build without a CUDA
// toolkit, which has no CUDA back end.
const char* embedded_cuda_kernels();
// What the GPU and its driver need to run them; none without them.
std::optional<PtxNeeds> embedded_cuda_kernels_needs();

// The driver's entry points the back end calls.
std::span<const char* const> cuda_backend_entry_points();

} // namespace talmoro::tensor
