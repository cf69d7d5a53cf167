// The text of a Windows error code, for the messages of the Win32 files.
#pragma once

#include <string>

namespace talmoro::platform {

// The system's own words for `code` (a GetLastError value) in UTF-8, without the
// trailing line break; "system error N" when it has none.
std::string system_message(unsigned long code);

} // namespace talmoro::platform
