/*
 * The POSIX side of RegularFile opens the path as a descriptor without blocking, judges it with
 * fstat and reads it with read(2).
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "platform/regular_file.h"

namespace talmoro::platform {

std::expected<RegularFile, std::string> RegularFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; for a regular file the
  // flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", path_text(path), std::strerror(errno)));
  // Made before the checks so that every early return below closes the descriptor through the
  // destructor.
  RegularFile file(path, fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(
        fmt::format("cannot read the size of {}: {}", path_text(path), std::strerror(errno)));
  // A directory gets a message of its own; FIFOs, sockets and devices fail the next test.
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is a directory", path_text(path)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path_text(path)));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::expected<std::size_t, std::string> RegularFile::read_some(char* buffer, std::size_t size) {
  for (;;) {
    // A read interrupted by a signal is tried again; 0 means the end of the file.
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(fmt::format("cannot read {}: {}", path_text(path_), std::strerror(errno)));
  }
}

void RegularFile::close() {
  // The handle is set to -1 first, so a second close does nothing.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

} // namespace talmoro::platform
