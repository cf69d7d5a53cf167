#include "download/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "download/tls_close.h"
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

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

} // namespace

struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  HeaderChain chain; // every response received, interim ones and redirects first
  TlsCloseWatch tls_close;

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

  bool on_header_line(std::string_view line) {
    const bool was_complete = chain.complete();
    chain.add_line(line);
    if (!was_complete && chain.complete()) tls_close.watch_current(easy);
    return !chain.refused();
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if (!chain.complete()) return size; // the body of a redirect is not ours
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
    if (chain.refused()) return *chain.refused();
    const ResponseHead* last = chain.last();
    if (result == CURLE_UNSUPPORTED_PROTOCOL && last && last->is_redirect())
      return refused_redirect_text(*last);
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
  // Anything but the full count ends the transfer.
  if (!static_cast<Response::Transfer*>(user)->on_header_line(std::string_view(data, size * count))) return 0;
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

int Response::status() const {
  const ResponseHead* last = transfer_->chain.last();
  return last ? last->status : 0;
}

std::optional<std::uint64_t> Response::content_length() const { return transfer_->chain.content_length(); }

const HeaderChain& Response::headers() const { return transfer_->chain; }

std::expected<void, std::string> Response::error_for_status() const {
  const ResponseHead* last = transfer_->chain.last();
  if (!last) return std::unexpected(std::string("no response from the server"));
  return check_file_status(*last);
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
      // Resuming delivers the bytes the callback refused, into the emptied slot. A
      // transfer that cannot resume would wait for ever: it ends here.
      t.paused = false;
      if (const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT); rc != CURLE_OK) {
        t.finished = true;
        t.failure = curl_easy_strerror(rc);
        return std::unexpected(t.error_text());
      }
    }
    return out;
  }
  if (!t.failure.empty() || t.result != CURLE_OK) return std::unexpected(t.error_text());
  if (t.chain.body_ends_at_close() && !t.tls_close.ended_cleanly())
    return std::unexpected(
        std::string("the server ended the connection without closing TLS, so the body may be cut short"));
  return std::nullopt;
}

std::expected<Response, std::string> get(const std::string& url, const Limits& limits) {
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
  // Once on HTTPS, a redirect to plain HTTP would hand the model to anyone on the
  // path; a plain endpoint that the user chose stays usable.
  set(CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(url) ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file;
  if (auto ca = env_path("SSL_CERT_FILE")) {
    ca_file = ca->string();
    set(CURLOPT_CAINFO, ca_file.c_str());
    // The one CA file, not the system's CA folder too; a back end that has no CA
    // folder (Schannel) has none to clear.
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION) rc = CURLE_OK;
    }
  }
  t->tls_close.attach(e);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, limits.stall_rate);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  set(CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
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

  while (!t->chain.complete() && !t->finished) {
    t->perform();
    if (t->chain.complete() || t->finished) break;
    t->wait(kPollMillis);
  }
  if (!t->chain.complete()) {
    if (t->failure.empty() && t->result == CURLE_OK)
      return std::unexpected(std::string("no response from the server"));
    return std::unexpected(t->error_text());
  }
  return Response(std::move(t));
}

} // namespace talmoro::download::http
