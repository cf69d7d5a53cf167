// The settings reader on arbitrary file contents. A record it accepts must come
// back unchanged through the writer and the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = talmoro::app::parse_config(text);
  if (config && talmoro::app::parse_config(talmoro::app::format_config(*config)) != config) std::abort();
  return 0;
}
