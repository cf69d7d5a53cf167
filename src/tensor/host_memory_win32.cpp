#include <cstdlib>

#include <windows.h>

#include "tensor/host_memory.h"

namespace talmoro::tensor {
namespace {
constexpr std::size_t kLarge = std::size_t{2} << 20;
}

// Large pages need a privilege that ordinary users lack, so large blocks are plain
// committed pages, which the system hands out zeroed.
void* allocate_zeroed(std::size_t bytes) {
  if (bytes < kLarge) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void release_memory(void* p, std::size_t bytes) {
  if (!p) return;
  if (bytes < kLarge)
    std::free(p);
  else
    VirtualFree(p, 0, MEM_RELEASE);
}

} // namespace talmoro::tensor
