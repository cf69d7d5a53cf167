// A response body read as a stream of byte chunks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace talmoro::download {

using Chunk = std::vector<char>;

class BodyStream {
public:
  virtual ~BodyStream() = default;
  // The next chunk of the body, in order; none once the body has ended; an error text
  // when the stream fails (a connection that ends early, a TLS failure and the like).
  virtual std::expected<std::optional<Chunk>, std::string> next_chunk() = 0;
};

} // namespace talmoro::download
