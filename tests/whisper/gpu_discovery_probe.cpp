// Lists the CUDA devices and prints them, one a line: ordinal, memory, compute
// capability and name. Run by the GPU discovery tests with a fake driver.
#include <cstdio>

#include "whisper/gpu_discovery.h"

int main() {
  for (const auto& gpu : talmoro::whisper::list_cuda_gpus())
    std::printf("%llu %llu %d.%d %s\n", static_cast<unsigned long long>(gpu.ordinal),
                static_cast<unsigned long long>(gpu.total_memory), gpu.compute_major, gpu.compute_minor,
                gpu.name.c_str());
  return 0;
}
