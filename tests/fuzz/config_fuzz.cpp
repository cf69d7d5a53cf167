// The model's config.json reader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "whisper/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)talmoro::whisper::Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
