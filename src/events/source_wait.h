// A wait over several sources at once, for a task that must serve every source
// fairly: each round starts at a uniformly drawn source and looks at the sources in
// cyclic order from there, so that a busy source cannot starve the ones after it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "runtime/waker.h"

namespace talmoro::events {

// What looking at one source found.
enum class Examined {
  Nothing,  // nothing to take now (an absent source always says this)
  Taken,    // the source had an outcome and the examiner took it: the wait ends
  SetAside, // the source is finished: it is passed over for the rest of this wait
};

// Waits until a source has an outcome and returns its number. `watched[k]` is what
// notifies when source k changes, or null when nothing can change it; `examine(k)`
// looks at source k and takes its outcome if it has one. When a round finds no
// outcome the thread sleeps on its waker until a watched source changes, then starts
// a new round from a newly drawn source; sources set aside stay set aside. A
// cancellation point.
std::size_t wait_for_any(std::span<runtime::Watchable* const> watched,
                         const std::function<Examined(std::size_t)>& examine);

} // namespace talmoro::events
