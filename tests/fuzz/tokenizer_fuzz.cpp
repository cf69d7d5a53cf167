// The tokenizer.json reader on arbitrary file contents. A tokenizer it accepts
// decodes every id it has, and a sequence of ids taken from the input's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokenizer = talmoro::tokenizer::Tokenizer::from_json(text);
  if (!tokenizer) return 0;

  // Each id of a small vocabulary on its own (fuzzed files have small ones).
  const std::uint32_t limit = std::min<std::uint32_t>(tokenizer->vocab_size(), 256);
  for (std::uint32_t id = 0; id <= limit; ++id) {
    // Skipping special tokens leaves a single token's text whole or drops it.
    const std::string skipped = tokenizer->decode({&id, 1}, true);
    if (!skipped.empty() && skipped != tokenizer->decode({&id, 1}, false)) std::abort();
  }
  std::vector<std::uint32_t> ids(size / 4);
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * 4);
  (void)tokenizer->decode(ids, true);
  (void)tokenizer->decode(ids, false);
  (void)tokenizer->token_to_id(text.substr(0, 16));
  return 0;
}
