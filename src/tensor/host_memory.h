// Zeroed host memory for tensors. Large blocks come straight from the system, in
// huge pages where it has them: the decoder streams its weights through the TLB at
// every step.
#pragma once

#include <cstddef>

namespace talmoro::tensor {

// Null when the system has no memory to give.
void* allocate_zeroed(std::size_t bytes);
void release_memory(void* p, std::size_t bytes);

} // namespace talmoro::tensor
