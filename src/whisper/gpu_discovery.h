// The CUDA devices the speech model can run on. Discovery lives beside the CUDA
// back end in the tensor module, so that both use the one loaded driver.
#pragma once

#include "tensor/gpu_discovery.h"

namespace talmoro::whisper {

using tensor::GpuInfo;
using tensor::list_cuda_gpus;

} // namespace talmoro::whisper
