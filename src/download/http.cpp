#include "download/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "download/user_dirs.h"
#include "runtime/waker.h"

namespace talmoro::download::http {

namespace {

// Body bytes are gathered up to about this size before they are handed on, so a fast
// connection yields a few large chunks rather than many small TLS records; a slow one
// still hands on whatever has arrived.
constexpr std::size_t kChunkTarget = 512 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kMaxRedirects = 10;
// How long one wait for the connection lasts before the runtime's cancellation is
// checked again.
constexpr int kPollMillis = 100;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The server's reason phrase, reduced to printable ASCII: it ends up in the window.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64))
    if (c >= 0x20 && c < 0x7f) out += c;
  return std::string(trim(out));
}

} // namespace

struct Response::Transfer {
  struct Block {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> find(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
      return std::nullopt;
    }
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::vector<Block> chain; // every response received, interim and redirects first
  bool headers_done = false;

  Chunk slot;          // body bytes received and not yet handed on
  bool paused = false; // the body callback refused data until the slot empties
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string failure; // set when the transfer machinery itself failed

  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  void on_header_line(std::string_view line) {
    if (headers_done) return; // trailers of a chunked body
    line = trim(line);
    if (line.starts_with("HTTP/")) {
      Block block;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        const auto code = rest.substr(0, rest.find(' '));
        for (char c : code) {
          if (c < '0' || c > '9') break;
          block.status = block.status * 10 + (c - '0');
          if (block.status > 999) break;
        }
        if (code.size() < rest.size()) block.reason = printable(rest.substr(code.size() + 1));
      }
      chain.push_back(std::move(block));
      return;
    }
    if (chain.empty()) return;
    if (line.empty()) {
      // End of one response's headers. Interim responses and redirects that will be
      // followed are not the answer; anything else is.
      const Block& b = chain.back();
      const bool interim = b.status >= 100 && b.status < 200;
      const bool redirect = b.status >= 300 && b.status < 400 && b.find("Location").has_value();
      if (!interim && !redirect) headers_done = true;
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    chain.back().headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if (!headers_done) return size; // the body of a redirect is not ours
    if (slot.size() >= kChunkTarget) {
      // Hold the transfer until this chunk is taken: the body never piles up here.
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    slot.insert(slot.end(), data, data + size);
    return size;
  }

  // Lets the transfer make progress without waiting.
  void perform() {
    runtime::check_cancelled();
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      finished = true;
      failure = curl_multi_strerror(mc);
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  // Waits up to `millis` for the connection; true when it had something to do.
  bool wait(int millis) {
    int ready = 0;
    const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, millis, &ready);
    if (mc != CURLM_OK) {
      finished = true;
      failure = curl_multi_strerror(mc);
    }
    return ready > 0;
  }

  std::string error_text() const {
    if (!failure.empty()) return failure;
    std::string text = curl_easy_strerror(result);
    const std::string_view detail = trim(errbuf);
    // libcurl's detail often repeats its summary already; say each thing once.
    if (detail.find(text) != std::string_view::npos) return std::string(detail);
    if (!detail.empty()) text += fmt::format(": {}", detail);
    return text;
  }
};

namespace {

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Response::Transfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Response::Transfer*>(user)->on_body(data, size * count);
}

} // namespace

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->chain.empty() ? 0 : transfer_->chain.back().status; }

std::optional<std::uint64_t> Response::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> Response::header(std::string_view name) const {
  if (transfer_->chain.empty()) return std::nullopt;
  return transfer_->chain.back().find(name);
}

std::optional<std::string> Response::chain_header(std::string_view name) const {
  for (const auto& block : transfer_->chain)
    if (auto v = block.find(name)) return v;
  return std::nullopt;
}

std::expected<void, std::string> Response::error_for_status() const {
  const int s = status();
  if (s < 400 || s > 599) return {};
  const std::string& reason = transfer_->chain.back().reason;
  return std::unexpected(reason.empty() ? fmt::format("server answered {}", s)
                                        : fmt::format("server answered {} {}", s, reason));
}

std::expected<std::optional<Chunk>, std::string> Response::next_chunk() {
  Transfer& t = *transfer_;
  while (t.slot.size() < kChunkTarget && !t.finished) {
    t.perform();
    if (t.slot.size() >= kChunkTarget || t.finished) break;
    const bool busy = t.wait(t.slot.empty() ? kPollMillis : 0);
    if (!t.slot.empty() && !busy) break; // nothing more right now: hand on what came
  }
  if (!t.slot.empty()) {
    Chunk out = std::exchange(t.slot, Chunk());
    if (t.paused) {
      // Resuming delivers the bytes the callback refused, into the emptied slot.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    return out;
  }
  if (t.failure.empty() && t.result == CURLE_OK) return std::nullopt;
  return std::unexpected(t.error_text());
}

std::expected<Response, std::string> get(const std::string& url) {
  init_curl_once();
  auto t = std::make_unique<Response::Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return std::unexpected(std::string("cannot set up an HTTP transfer"));

  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file;
  if (auto ca = env_path("SSL_CERT_FILE")) {
    ca_file = ca->string();
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &body_callback);
  set(CURLOPT_WRITEDATA, t.get());
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));

  if (const CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK)
    return std::unexpected(std::string(curl_multi_strerror(mc)));
  t->attached = true;

  while (!t->headers_done && !t->finished) {
    t->perform();
    if (t->headers_done || t->finished) break;
    t->wait(kPollMillis);
  }
  if (!t->headers_done) {
    if (t->failure.empty() && t->result == CURLE_OK)
      return std::unexpected(std::string("no response from the server"));
    return std::unexpected(t->error_text());
  }
  return Response(std::move(t));
}

} // namespace talmoro::download::http
