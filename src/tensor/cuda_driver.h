// The CUDA driver API, loaded at run time, so the program runs, on the CPU, where
// no NVIDIA driver is installed. GPU discovery and the CUDA back end share the one
// loaded library.
#pragma once

#include <expected>
#include <string>

namespace talmoro::tensor::cuda_driver {

// The driver library ("libcuda.so.1", "nvcuda.dll"), or null when it cannot be
// loaded. It stays loaded for the rest of the run: once initialised, the driver has
// threads of its own running its code.
void* load_library();

// The entry point `name` of a loaded driver, or null when it has none.
void* find_symbol(void* library, const char* name);

// The driver API's own types: results and device handles are C ints.
using Result = int;
constexpr Result kSuccess = 0;

// The program's loaded driver, loaded on first use.
class Driver {
public:
  static const Driver& get();

  bool loaded() const { return library_ != nullptr; }
  void* symbol(const char* name) const { return find_symbol(library_, name); }

  // Calls the entry point `name` with `Fn`'s signature. The error is the driver's
  // text for its result, or says that the driver lacks the entry point (an older
  // driver, or none at all).
  template <typename Fn, typename... Args>
  std::expected<void, std::string> call(const char* name, Args... args) const {
    const auto fn = reinterpret_cast<Fn>(symbol(name));
    if (!fn) return std::unexpected(missing(name));
    if (const Result rc = fn(args...); rc != kSuccess) return std::unexpected(error_text(rc));
    return {};
  }

  // "CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)", as far as the driver can
  // name its result.
  std::string error_text(Result rc) const;
  static std::string missing(const char* name);

private:
  Driver();
  void* library_;
};

} // namespace talmoro::tensor::cuda_driver
