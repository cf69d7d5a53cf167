// HTTP GET over libcurl. TLS verification is always on; SSL_CERT_FILE, when set, is
// the one CA file. A request that started on HTTPS never follows a redirect off it.
// No retry; a connection that cannot be made, or that stops moving, ends with an
// error, and so does a transfer past its limits (by default none on its total
// time: the weights take long on a slow link). A body without a length is whole only when its TLS connection
// ended with the server's closing message: a connection cut short is an error. Waiting calls check for the
// runtime's cancellation, so a stalled transfer never holds up the program's shut-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/body_stream.h"
#include "download/hub_headers.h"

namespace talmoro::download::http {

// When a request gives up on a server that does not answer.
struct Limits {
  // Making the connection, TLS included.
  std::chrono::milliseconds connect_timeout{30'000};
  // Fewer than `stall_rate` bytes a second over this long, at any point of the
  // exchange, counts as a transfer that stopped moving.
  std::chrono::seconds stall_timeout{60};
  long stall_rate = 1;
  // The whole exchange; zero for no limit.
  std::chrono::seconds total_timeout{0};
};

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
  // The heads of every response, redirects first.
  const HeaderChain& headers() const;
  // Anything but a complete answer with a body is an error whose text names the
  // status (see check_file_status).
  std::expected<void, std::string> error_for_status() const;

  std::expected<std::optional<Chunk>, std::string> next_chunk() override;

private:
  std::unique_ptr<Transfer> transfer_;
};

// Sends a GET for `url`, follows redirects (from HTTPS only to HTTPS), and returns
// as soon as the final response's headers have arrived; its body stays on the
// connection until read.
std::expected<Response, std::string> get(const std::string& url, const Limits& limits = {});

} // namespace talmoro::download::http
