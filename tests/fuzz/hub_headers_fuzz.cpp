// The hub client's handling of response headers on arbitrary bytes: the input is
// the header lines of one request's responses, as the HTTP client hands them on
// (redirects and interim responses first). Whatever comes in, what the client keeps
// must be safe to use as a file name and to show in the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/hub_headers.h"

namespace {

using namespace talmoro::download;

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_printable(char c) { return c >= 0x20 && c < 0x7f; }

void require_id(const std::string& id) {
  require(!id.empty() && id.size() <= 128 && std::ranges::all_of(id, is_hex));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HeaderChain chain;
  bool after_blank_line = false; // the line before was nothing but its end
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t end = input.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(start, next - start);
    const std::size_t heads = chain.heads().size();
    chain.add_line(line);
    // Each response after the first starts right after the blank line that ends
    // the one before: no other line can make a response of its own (and so pass
    // for the answer while the client is still following a redirect).
    if (chain.heads().size() != heads) require(heads == 0 || after_blank_line);
    after_blank_line = line == "\n" || line == "\r\n";
    start = next;
  }

  if (chain.complete()) require(!chain.refused());

  for (const ResponseHead& head : chain.heads()) {
    require(head.status >= 0 && head.status <= 999);
    require(std::ranges::all_of(head.reason, is_printable));
    const std::string shown = check_file_status(head) ? std::string() : check_file_status(head).error();
    require(std::ranges::all_of(shown, is_printable));
    if (head.is_redirect()) require(std::ranges::all_of(refused_redirect_text(head), is_printable));
  }
  if (chain.complete()) require(chain.last() != nullptr);
  if (auto length = chain.content_length()) require(chain.complete());

  if (auto digest = content_digest(chain)) {
    require(digest->hex.size() == (digest->kind == ContentDigest::Kind::Sha256 ? 64u : 40u));
    require(std::ranges::all_of(digest->hex,
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
  if (chain.body_ends_at_close()) require(chain.complete() && !chain.content_length());
  if (auto named = hub_file_headers(chain)) {
    // Both become folder and file names in the cache.
    require_id(named->commit);
    require_id(named->etag);
    require(named->digest == content_digest(chain));
  }
  for (std::string_view field : {"X-Repo-Commit", "X-Linked-Etag", "ETag", "Location", "Content-Length"})
    if (auto value = chain.first_field(field)) (void)etag_value(*value);
  return 0;
}
