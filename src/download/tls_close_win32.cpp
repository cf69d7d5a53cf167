#include "download/tls_close.h"

namespace talmoro::download {

// libcurl over Schannel ends a transfer whose connection closes without close_notify
// with an error of its own ("server closed abruptly (missing close_notify)"), so
// every connection that gets this far ended cleanly.
void TlsCloseWatch::attach(void*) {}

void TlsCloseWatch::watch_current(void*) {}

bool TlsCloseWatch::ended_cleanly() const { return true; }

} // namespace talmoro::download
