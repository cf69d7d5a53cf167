// HTTP GET over libcurl. TLS verification is always on; SSL_CERT_FILE, when set, is
// the one CA file. No time-out and no retry: a request waits as long as the server
// keeps the connection. Waiting calls check for the runtime's cancellation, so a
// stalled transfer never holds up the program's shut-down.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/body_stream.h"

namespace talmoro::download::http {

class Response final : public BodyStream {
public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response() override;

  // Status of the final response (after redirects).
  int status() const;
  // The body's exact length when the server announced it; none otherwise.
  std::optional<std::uint64_t> content_length() const;
  // A header of the final response; the name is matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a header along the chain of responses, redirects first.
  std::optional<std::string> chain_header(std::string_view name) const;
  // A status from 400 to 599 is an error whose text names it.
  std::expected<void, std::string> error_for_status() const;

  std::expected<std::optional<Chunk>, std::string> next_chunk() override;

private:
  std::unique_ptr<Transfer> transfer_;
};

// Sends a GET for `url`, follows redirects, and returns as soon as the final
// response's headers have arrived; its body stays on the connection until read.
std::expected<Response, std::string> get(const std::string& url);

} // namespace talmoro::download::http
