// The response headers of a request, gathered line by line as they arrive, and what
// the download makes of them. Everything here comes from the network, so every
// value is checked before it names a file or decides what is stored; nothing here
// does I/O, which keeps it easy to test on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmoro::download {

// The head of one response: its status line and its header fields.
struct ResponseHead {
  int status = 0;
  bool http1 = false; // the status line says HTTP/1.x
  std::string reason; // printable ASCII only: it may end up in the window
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name, matched without regard to case.
  std::optional<std::string> field(std::string_view name) const;
  // A 3xx with a (non-empty) Location: the HTTP client follows it.
  bool is_redirect() const;
};

// The heads of every response to one request, interim ones and redirects first,
// the final one last.
class HeaderChain {
public:
  // Takes one header line as the HTTP client hands it on (line end included or not).
  // A status line only starts a response where one is due (first, or after the
  // blank line that ends the previous head); a folded line (one that starts with a
  // blank) continues the field before it.
  void add_line(std::string_view line);

  // The final response's head has ended.
  bool complete() const { return complete_; }
  // Why the request is to be refused: more came than any answer of the hub has, or
  // lines that cannot be read as the server meant them. None while all is well.
  const std::optional<std::string>& refused() const { return refused_; }
  const std::vector<ResponseHead>& heads() const { return heads_; }
  // The last head; null before the first status line.
  const ResponseHead* last() const { return heads_.empty() ? nullptr : &heads_.back(); }
  // The first value of a field along the chain, redirects first: the hub names a
  // file on its own answer, before it sends the client to wherever the bytes are.
  std::optional<std::string> first_field(std::string_view name) const;
  // The final response's body length when it announced one in a form that can be
  // trusted; none otherwise.
  std::optional<std::uint64_t> content_length() const;
  // The final response's body ends only where its connection ends: HTTP/1.x with
  // neither a length nor the chunked coding, which mark the end in the stream.
  bool body_ends_at_close() const;

private:
  void refuse(std::string why);

  std::vector<ResponseHead> heads_;
  std::size_t bytes_ = 0;
  bool status_due_ = true; // the next line must be a status line
  bool complete_ = false;
  std::optional<std::string> refused_;
};

// Only a complete answer with a body is a file: 200, or 203 (the same through a
// proxy). Anything else (no content, not modified, a partial body, a redirect the
// client could not follow, an error) is refused with a text naming the status.
std::expected<void, std::string> check_file_status(const ResponseHead& head);

// The text for a redirect that would leave HTTPS; names the refused location.
std::string refused_redirect_text(const ResponseHead& redirect);

// A plain hexadecimal id (a commit id, an etag) of at most 128 digits, as given;
// none for anything else, so it can safely name a folder or a file.
std::optional<std::string> hex_id(std::string_view value);

// The hexadecimal value of an ETag field: quotes and a weak validator's "W/"
// removed, since the hub's own tools use the value either way.
std::optional<std::string> etag_value(std::string_view field);

// A hash of the body that the hub names, in lowercase hex digits.
struct ContentDigest {
  enum class Kind {
    Sha256,  // of the bytes: a file kept in large-file storage
    GitBlob, // SHA-1 of "blob <length>\0" and the bytes: a file kept in git
  };
  Kind kind;
  std::string hex;
  bool operator==(const ContentDigest&) const = default;
};

// The hash of the body when the hub names it: the etag that names the file (the
// linked one, else the plain one) is the SHA-256 when it has 64 hex digits, and the
// git blob id when it has 40.
std::optional<ContentDigest> content_digest(const HeaderChain& chain);

// What the hub says about a file it serves from a repository.
struct HubFileHeaders {
  std::string commit; // the commit id of the revision
  std::string etag;   // names the file's blob in the cache
  std::optional<ContentDigest> digest;
};

// The commit and the etag of a hub answer, both checked; an error text of the
// client's own when either is missing or not an id.
std::expected<HubFileHeaders, std::string> hub_file_headers(const HeaderChain& chain);

} // namespace talmoro::download
