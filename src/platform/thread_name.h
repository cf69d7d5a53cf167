#pragma once

#include <string_view>

namespace talmoro::platform {

// Names the calling thread as debuggers and the system's tools show it.
void set_current_thread_name(std::string_view name);

} // namespace talmoro::platform
