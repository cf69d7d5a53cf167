#include <curl/curl.h>
#include <openssl/ssl.h>

#include "download/tls_close.h"

namespace talmoro::download {

struct TlsCloseWatchAccess {
  // OpenSSL tells of every alert it reads, close_notify included; each connection's
  // context points back at the watch of its transfer.
  static void on_info(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    auto* watch = static_cast<TlsCloseWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
    if (watch && watch->watched_ == ssl) watch->close_notify_ = true;
  }

  static CURLcode on_context(CURL*, void* context, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    if (index() < 0 || SSL_CTX_set_ex_data(ctx, index(), user) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_info_callback(ctx, &on_info);
    return CURLE_OK;
  }

  static int index() {
    static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }

  static void set(TlsCloseWatch& watch, const void* handle) {
    watch.watched_ = handle;
    watch.close_notify_ = false;
  }
};

void TlsCloseWatch::attach(void* easy) {
  hooked_ = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsCloseWatchAccess::on_context) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
}

void TlsCloseWatch::watch_current(void* easy) {
  curl_tlssessioninfo* info = nullptr;
  const void* handle = nullptr;
  // No internals: not a TLS connection. A connection that is not watched never
  // counts as closed cleanly (the watch itself stands for it: it is never an SSL
  // object).
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info && info->internals)
    handle = hooked_ && info->backend == CURLSSLBACKEND_OPENSSL ? info->internals : this;
  TlsCloseWatchAccess::set(*this, handle);
}

bool TlsCloseWatch::ended_cleanly() const { return watched_ == nullptr || close_notify_; }

} // namespace talmoro::download
