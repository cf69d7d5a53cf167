/*
 * Creates, writes, flushes and closes files, and takes advisory locks, on POSIX through raw
 * descriptors, retrying any open, write, fsync or flock that a signal interrupts (EINTR). A
 * FileWriter keeps its descriptor in handle_, and close or close_quietly set it to kClosed, after
 * which write and sync report EBADF and another close does nothing. A FileLock holds its lock for
 * as long as its lock file stays open, so releasing it is just closing that descriptor.
 * replace_file moves a finished file onto its final name.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "download/file_writer.h"

namespace talmoro::download {

namespace {
// Turns an errno value into the generic category's message text.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }
} // namespace

std::expected<FileWriter, std::string> FileWriter::create_exclusive(const std::filesystem::path& path) {
  int fd;
  do {
    // O_EXCL with O_CREAT fails if the name already exists, and O_NOFOLLOW refuses a symlink in
    // the last component. O_CLOEXEC keeps the descriptor out of child processes, and 0644 is still
    // reduced by the umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return FileWriter(fd);
}

std::expected<std::size_t, std::string> FileWriter::write(std::span<const char> data) {
  if (handle_ == kClosed) return std::unexpected(errno_text(EBADF));
  for (;;) {
    // One call may take fewer bytes than asked; that count is returned as it is, so the caller
    // must write the rest.
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

std::expected<void, std::string> FileWriter::sync() {
  if (handle_ == kClosed) return std::unexpected(errno_text(EBADF));
  int rc;
  do {
    rc = ::fsync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> FileWriter::close() {
  if (handle_ == kClosed) return {};
  // Writes go straight to the system (no buffer of our own), so closing is all that
  // is left; a deferred write error shows up here.
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // The handle is marked closed before the call, so a failed close is never retried, and EINTR
  // counts as success.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

void FileWriter::close_quietly() {
  // Errors are ignored, for cleanup paths that have already failed.
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  // The lock lives in a separate file named after the target, so "blob" is locked through
  // "blob.lock"; release never removes it.
  path += ".lock";
  int fd;
  do {
    // No O_EXCL here, because the lock file is shared by every holder and may already exist.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // flock: held per open file, so two holders in one process exclude each other too.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLock(fd);
  // errno is saved first, because the close below may overwrite it.
  const int error = errno;
  ::close(fd);
  // Another holder has it: an empty optional, not an error.
  if (error == EWOULDBLOCK) return std::optional<FileLock>();
  return std::unexpected(errno_text(error));
}

void FileLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  std::error_code ec;
  // Replaces an existing `to`; a failure comes back as the error code's message.
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

} // namespace talmoro::download
