#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace talmoro::platform {

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on and is missing from some
  // import libraries, so it is looked up at run time.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  std::wstring wide(name.begin(), name.end()); // thread names are ASCII
  set_description(GetCurrentThread(), wide.c_str());
}

} // namespace talmoro::platform
