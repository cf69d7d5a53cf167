#include <cstdlib>

#include <sys/mman.h>

#include "tensor/host_memory.h"

namespace talmoro::tensor {
namespace {
constexpr std::size_t kLarge = std::size_t{2} << 20;
}

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < kLarge) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE); // a hint: without huge pages it is just slower
  return p;
}

void release_memory(void* p, std::size_t bytes) {
  if (!p) return;
  if (bytes < kLarge)
    std::free(p);
  else
    ::munmap(p, bytes);
}

} // namespace talmoro::tensor
