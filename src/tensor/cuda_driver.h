// The CUDA driver API, loaded at run time, so the program runs, on the CPU, where
// no NVIDIA driver is installed. GPU discovery and the CUDA back end share the one
// loaded library.
#pragma once

#include <expected>
#include <string>

namespace talmoro::tensor::cuda_driver {

// The name the NVIDIA driver installs its library under ("libcuda.so.1",
// "nvcuda.dll").
extern const char kLibrary[];

// The driver library `name`, or null when it cannot be loaded. It stays loaded for
// the rest of the run: once initialised, the driver has threads of its own running
// its code.
void* load_library(const char* name);

// The entry point `name` of a loaded driver, or null when it has none.
void* find_symbol(void* library, const char* name);

// The driver API's own types: results and device handles are C ints.
using Result = int;
constexpr Result kSuccess = 0;
// Not the driver's: the result of an entry point the driver lacks.
constexpr Result kNoEntryPoint = -1;

struct CallError {
  Result code;
  std::string text;
};

// A loaded driver library.
class Driver {
public:
  // The program's driver, kLibrary, loaded on first use.
  static const Driver& get();
  // The library `name` (a file name, or a path), as the program loads kLibrary.
  explicit Driver(const char* name) : library_(load_library(name)) {}

  bool loaded() const { return library_ != nullptr; }
  void* symbol(const char* name) const { return find_symbol(library_, name); }

  // Calls the entry point `name` with `Fn`'s signature. The error is the driver's
  // result with its text, or says that the driver lacks the entry point (an older
  // driver, or none at all).
  template <typename Fn, typename... Args>
  std::expected<void, CallError> call(const char* name, Args... args) const {
    const auto fn = reinterpret_cast<Fn>(symbol(name));
    if (!fn) return std::unexpected(CallError{kNoEntryPoint, missing(name)});
    if (const Result rc = fn(args...); rc != kSuccess) return std::unexpected(CallError{rc, error_text(rc)});
    return {};
  }

  // "CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)", as far as the driver can
  // name its result.
  std::string error_text(Result rc) const;
  static std::string missing(const char* name);

private:
  void* library_;
};

} // namespace talmoro::tensor::cuda_driver
