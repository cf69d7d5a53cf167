/*
 * Defines fsync and curl_easy_pause with C linkage, so that when this file is linked into a test
 * program, calls by those names land here before reaching the libraries. Each override counts the
 * call and fails at once while its flag is armed. Otherwise it forwards to the next definition in
 * lookup order. The talmoro::testing functions set the flags and read the counts, which are atomic
 * because the calls come from runtime threads.
 */
#include "fault_injection.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> fsync_fails{false};
std::atomic<int> fsync_count{0};
std::atomic<bool> pause_fails{false};
std::atomic<int> pause_count{0};

// RTLD_NEXT searches the objects loaded after this one, which finds the library's own definition
// rather than this override.
template <typename F> F real(const char* name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" int fsync(int fd) {
  ++fsync_count;
  if (fsync_fails) {
    errno = EIO;
    return -1;
  }
  // Static, so the lookup happens once, on the first unarmed call; armed calls never reach it.
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  ++pause_count;
  if (pause_fails) return CURLE_RECV_ERROR;
  static const auto next = real<CURLcode (*)(CURL*, int)>("curl_easy_pause");
  return next(handle, bitmask);
}

namespace talmoro::testing {

void fail_fsync(bool on) { fsync_fails = on; }
int fsync_calls() { return fsync_count; }
void fail_curl_pause(bool on) { pause_fails = on; }
int curl_pause_calls() { return pause_count; }

} // namespace talmoro::testing
