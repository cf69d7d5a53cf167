// Random draws for the scheduling choices of tasks (which of several ready sources a
// wait takes first), so that no source is always served before the others.
#pragma once

#include <cstddef>

namespace talmoro::runtime {

// A uniformly drawn index in [0, count); count must be at least 1. Each thread draws
// from a generator of its own, seeded once from the system's entropy, so draws take
// no lock and threads never share a sequence.
std::size_t random_index(std::size_t count);

} // namespace talmoro::runtime
