#include <cstdlib>

#include <sys/mman.h>

#include "tensor/host_memory.h"

namespace talmoro::tensor {
namespace {
constexpr std::size_t kLarge = std::size_t{2} << 20;

// A large block is mapped in whole huge pages: the system aligns a mapping of
// such a length to a huge page, so that every part of it can be one.
std::size_t mapped_length(std::size_t bytes) { return (bytes + kLarge - 1) / kLarge * kLarge; }
} // namespace

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < kLarge) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  bytes = mapped_length(bytes);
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
    ::munmap(p, mapped_length(bytes));
}

} // namespace talmoro::tensor
