#include "download/hub_headers.h"

#include <algorithm>

#include <fmt/format.h>

namespace talmoro::download {

namespace {

// A hub answers with a dozen fields and a redirect or two; these bounds are far
// above that and keep a hostile server from filling memory with headers.
constexpr std::size_t kMaxHeads = 32;
constexpr std::size_t kMaxFieldsPerHead = 512;
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kSha256HexLength = 64;
constexpr std::size_t kGitBlobIdLength = 40;
constexpr std::size_t kMaxShownLocation = 200;
constexpr const char* kTooManyHeaders = "the server sent more headers than any answer has";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Reduced to printable ASCII and cut to `limit` characters: server texts end up in
// the window.
std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : s) {
    if (out.size() == limit) break;
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return std::string(trim(out));
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

} // namespace

std::optional<std::string> ResponseHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

bool ResponseHead::is_redirect() const {
  if (status < 300 || status > 399) return false;
  const auto location = field("Location");
  return location && !location->empty(); // the HTTP client ignores an empty one
}

void HeaderChain::refuse(std::string why) {
  if (!refused_) refused_ = std::move(why);
}

void HeaderChain::add_line(std::string_view line) {
  if (complete_ || refused_) return; // after the final head: trailers of a chunked body
  bytes_ += line.size();
  if (bytes_ > kMaxHeaderBytes) return refuse(kTooManyHeaders);
  // Only the line end goes: leading blanks are what marks a folded line, and a line
  // of blanks is not the blank line that ends a head.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);

  if (status_due_) {
    if (!line.starts_with("HTTP/"))
      return refuse("the server sent a header line where a status line was due");
    if (heads_.size() == kMaxHeads) return refuse(kTooManyHeaders);
    status_due_ = false;
    ResponseHead head;
    head.http1 = line.starts_with("HTTP/1.");
    const std::string_view status_line = trim(line);
    const auto sp = status_line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = status_line.substr(sp + 1);
      const std::string_view code = rest.substr(0, rest.find(' '));
      if (code.size() == 3 && std::ranges::all_of(code, is_digit))
        head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      if (code.size() < rest.size()) head.reason = printable(rest.substr(code.size() + 1), 64);
    }
    heads_.push_back(std::move(head));
    return;
  }

  ResponseHead& head = heads_.back();
  if (line.empty()) {
    // End of one head. Interim responses and redirects the client follows are not
    // the answer; anything else is.
    const bool interim = head.status >= 100 && head.status < 200;
    if (!interim && !head.is_redirect())
      complete_ = true;
    else
      status_due_ = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line: more of the field before it, joined by one space.
    if (head.fields.empty()) return refuse("the server sent a folded header line with no field before it");
    std::string& value = head.fields.back().second;
    const std::string_view more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (head.fields.size() == kMaxFieldsPerHead) return refuse(kTooManyHeaders);
  head.fields.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
}

std::optional<std::string> HeaderChain::first_field(std::string_view name) const {
  for (const auto& head : heads_)
    if (auto v = head.field(name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> HeaderChain::content_length() const {
  if (!complete_ || heads_.empty()) return std::nullopt;
  const ResponseHead& head = heads_.back();
  // With a transfer coding the body's end is marked in the body itself and the
  // length field does not count.
  if (head.field("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.fields) {
    if (!iequals(name, "Content-Length")) continue;
    // Digits only, and few enough that they fit: anything else is not a length
    // that a body can be held to.
    if (value.empty() || value.size() > 19 || !std::ranges::all_of(value, is_digit)) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value)
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != n) return std::nullopt; // two lengths that disagree
    length = n;
  }
  return length;
}

bool HeaderChain::body_ends_at_close() const {
  if (!complete_ || !heads_.back().http1 || content_length()) return false;
  const auto coding = heads_.back().field("Transfer-Encoding");
  if (!coding) return true;
  const std::string_view codings = trim(*coding);
  const auto comma = codings.rfind(',');
  return !iequals(trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked");
}

std::expected<void, std::string> check_file_status(const ResponseHead& head) {
  if (head.status == 200 || head.status == 203) return {};
  if (head.reason.empty()) return std::unexpected(fmt::format("server answered {}", head.status));
  return std::unexpected(fmt::format("server answered {} {}", head.status, head.reason));
}

std::string refused_redirect_text(const ResponseHead& redirect) {
  return fmt::format("refused the redirect to {}: it leaves HTTPS",
                     printable(redirect.field("Location").value_or(""), kMaxShownLocation));
}

std::optional<std::string> hex_id(std::string_view value) {
  if (value.empty() || value.size() > kMaxIdLength || !std::ranges::all_of(value, is_hex))
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> etag_value(std::string_view field) {
  field = trim(field);
  if (field.starts_with("W/")) field.remove_prefix(2);
  return hex_id(unquote(field));
}

namespace {

// The etag that names the file: for a file in large-file storage the hub's linked
// one, else the plain one.
std::optional<std::string> naming_etag(const HeaderChain& chain) {
  if (auto linked = chain.first_field("X-Linked-Etag")) return linked;
  return chain.first_field("ETag");
}

} // namespace

std::optional<ContentDigest> content_digest(const HeaderChain& chain) {
  const auto etag = naming_etag(chain);
  if (!etag) return std::nullopt;
  auto value = etag_value(*etag);
  if (!value) return std::nullopt;
  std::ranges::transform(*value, value->begin(), lower);
  if (value->size() == kSha256HexLength) return ContentDigest{ContentDigest::Kind::Sha256, std::move(*value)};
  if (value->size() == kGitBlobIdLength)
    return ContentDigest{ContentDigest::Kind::GitBlob, std::move(*value)};
  return std::nullopt;
}

std::expected<HubFileHeaders, std::string> hub_file_headers(const HeaderChain& chain) {
  const auto commit_field = chain.first_field("X-Repo-Commit");
  if (!commit_field) return std::unexpected(std::string("the hub sent no commit id"));
  auto commit = hex_id(trim(*commit_field));
  if (!commit) return std::unexpected(std::string("the hub sent an invalid commit id"));
  const auto etag_field = naming_etag(chain);
  if (!etag_field) return std::unexpected(std::string("the hub sent no etag"));
  auto etag = etag_value(*etag_field);
  if (!etag) return std::unexpected(std::string("the hub sent an invalid etag"));
  return HubFileHeaders{std::move(*commit), std::move(*etag), content_digest(chain)};
}

} // namespace talmoro::download
