#include "events/source_wait.h"

#include <vector>

#include "runtime/random.h"

namespace talmoro::events {

std::size_t wait_for_any(std::span<runtime::Watchable* const> watched,
                         const std::function<Examined(std::size_t)>& examine) {
  runtime::check_cancelled();
  const auto& waker = runtime::current_waker();
  const std::size_t count = watched.size();

  // Registered before the first look, so that a change made between a look and the
  // sleep still wakes the thread.
  std::vector<runtime::WakerRegistration> registrations;
  registrations.reserve(count);
  for (runtime::Watchable* source : watched) {
    if (source) registrations.emplace_back(*source, waker);
  }

  std::vector<bool> set_aside(count, false);
  for (;;) {
    const std::size_t start = runtime::random_index(count);
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t source = (start + step) % count;
      if (set_aside[source]) continue;
      switch (examine(source)) {
      case Examined::Taken: return source;
      case Examined::SetAside: set_aside[source] = true; break;
      case Examined::Nothing: break;
      }
    }
    waker->wait();
  }
}

} // namespace talmoro::events
