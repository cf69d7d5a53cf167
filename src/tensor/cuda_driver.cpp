/*
 * Turns driver result codes into readable text using the driver's own error-naming entry points,
 * and holds the single Driver the program loads on first use.
 */
#include "tensor/cuda_driver.h"

#include <fmt/format.h>

namespace talmoro::tensor::cuda_driver {
namespace {

using GetErrorText = Result (*)(Result error, const char** text);

// Null when the driver lacks the entry point or rejects the code, so error_text can fall back to
// the number.
const char* text_of(const Driver& driver, const char* entry_point, Result rc) {
  const auto fn = reinterpret_cast<GetErrorText>(driver.symbol(entry_point));
  const char* text = nullptr;
  if (!fn || fn(rc, &text) != kSuccess) return nullptr;
  return text;
}

} // namespace

const Driver& Driver::get() {
  // A function-local static is initialised once, thread-safely, and lives until exit.
  static const Driver driver(kLibrary);
  return driver;
}

std::string Driver::error_text(Result rc) const {
  const char* name = text_of(*this, "cuGetErrorName", rc);
  const char* description = text_of(*this, "cuGetErrorString", rc);
  if (name && description) return fmt::format("{} ({})", name, description);
  if (name) return name;
  if (description) return fmt::format("CUDA error {} ({})", rc, description);
  return fmt::format("CUDA error {}", rc);
}

std::string Driver::missing(const char* name) {
  return fmt::format("the CUDA driver has no entry point {}", name);
}

} // namespace talmoro::tensor::cuda_driver
