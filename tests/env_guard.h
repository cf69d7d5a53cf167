// Sets or unsets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talmoro::testing {

#ifdef _WIN32
// Windows keeps two environments: the C runtime's (std::getenv) and the process's
// (GetEnvironmentVariableW). Both must agree, and only the second can hold an empty
// value.
inline void set_env(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), "");
  auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                                            w.data(), static_cast<int>(w.size()))));
    return w;
  };
  if (!value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
    return;
  }
  if (!value->empty()) ::_putenv_s(name.c_str(), value->c_str());
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(*value).c_str());
}
#else
inline void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}
#endif

class EnvGuard {
public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_)
      set_env(name, old);
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    set_env(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    set_env(name, std::nullopt);
  }

private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace talmoro::testing
