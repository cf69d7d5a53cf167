// Lists the CUDA devices and prints them, one a line: ordinal, memory, compute
// capability and name. Run by the GPU discovery tests with a fake driver.
//
//   gpu_discovery_probe [--library NAME] [--needs MAJOR.MINOR DRIVER_VERSION | --no-needs]
//
// Without arguments it lists what the program would; otherwise it loads the
// driver library NAME instead of the driver's own, and asks for GPUs that can run
// kernels of those needs (or of none, as in a build without CUDA kernels).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tensor/cuda_backend.h"
#include "whisper/gpu_discovery.h"

using namespace talmoro;

int main(int argc, char** argv) {
  std::vector<whisper::GpuInfo> gpus;
  if (argc == 1) {
    gpus = whisper::list_cuda_gpus();
  } else {
    const char* library = tensor::cuda_driver::kLibrary;
    std::optional<tensor::PtxNeeds> needs = tensor::embedded_cuda_kernels_needs();
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      tensor::PtxNeeds n;
      if (arg == "--library" && i + 1 < argc) {
        library = argv[++i];
      } else if (arg == "--no-needs") {
        needs.reset();
      } else if (arg == "--needs" && i + 2 < argc &&
                 std::sscanf(argv[i + 1], "%d.%d", &n.compute_major, &n.compute_minor) == 2 &&
                 std::sscanf(argv[i + 2], "%d", &n.driver_version) == 1) {
        needs = n;
        i += 2;
      } else {
        std::fprintf(stderr, "usage: gpu_discovery_probe [--library NAME] [--needs MAJOR.MINOR DRIVER | "
                             "--no-needs]\n");
        return 2;
      }
    }
    gpus = whisper::list_cuda_gpus(tensor::cuda_driver::Driver(library), needs);
  }
  for (const auto& gpu : gpus)
    std::printf("%llu %llu %d.%d %s\n", static_cast<unsigned long long>(gpu.ordinal),
                static_cast<unsigned long long>(gpu.total_memory), gpu.compute_major, gpu.compute_minor,
                gpu.name.c_str());
  return 0;
}
