// Paths that are not regular files, for the tests of the readers of outside files: a
// FIFO, which blocks whoever opens it for reading until a writer comes, and a
// symbolic link to /dev/zero, which reads without end. POSIX only.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace talmoro::testing {

enum class Special { Fifo, LinkToDevZero };

inline const char* special_name(Special kind) {
  return kind == Special::Fifo ? "a FIFO" : "a link to /dev/zero";
}

// Puts a special file of `kind` at `path`, replacing what is there.
inline bool make_special(Special kind, const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (kind == Special::Fifo) return ::mkfifo(path.c_str(), 0600) == 0;
  std::filesystem::create_symlink("/dev/zero", path, ignored);
  return !ignored;
}

// Calls `read` on a thread of its own and gives true when it returns within `limit`.
// One that does not is taken to be stuck on the FIFO at `fifo`: a writer then opens
// the FIFO and closes it again, which lets a blocked open and its reads return, so
// that the hang fails the test instead of hanging it.
template <typename Read>
bool returns_within(std::chrono::seconds limit, const std::filesystem::path& fifo, Read read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // Opening for writing without waiting works once a reader has the FIFO open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

} // namespace talmoro::testing

#endif
