// Whether the TLS connection that carried a response ended with the server's
// close_notify. A body sent without a length ends where its connection ends, and
// only that closing message tells the end the server meant from a connection cut
// short; libcurl over OpenSSL takes either as the end (libcurl over Schannel
// refuses the cut itself).
#pragma once

namespace talmoro::download {

class TlsCloseWatch {
public:
  TlsCloseWatch() = default;
  TlsCloseWatch(const TlsCloseWatch&) = delete;
  TlsCloseWatch& operator=(const TlsCloseWatch&) = delete;

  // Hooks the watch into the TLS set-up of the connections of `easy` (a libcurl
  // easy handle). The watch must outlive them (the handle's cleanup included). A
  // back end that offers no hook leaves every TLS connection unwatched: none counts
  // as ended cleanly.
  void attach(void* easy);
  // From now on, watches the connection that `easy` uses now: the final response's.
  void watch_current(void* easy);
  // Whether the watched connection is not TLS, or ended with close_notify.
  bool ended_cleanly() const;

private:
  // The back end's handle of the watched connection; null when it is not TLS.
  const void* watched_ = nullptr;
  bool close_notify_ = false;
  bool hooked_ = false;

  friend struct TlsCloseWatchAccess;
};

} // namespace talmoro::download
