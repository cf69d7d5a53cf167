// Opening files that come from outside for reading: only a regular file is opened
// (a symbolic link is followed: the model hub's cache keeps its files as links to
// blobs). A FIFO would block the reader for ever and a device such as /dev/zero
// would feed it without end, so both are refused before anything is read, by a
// check on the opened handle itself: what is checked is what is read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace talmoro::platform {

class RegularFile {
public:
  // The error names the file and says why it cannot be read.
  static std::expected<RegularFile, std::string> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // The descriptor (POSIX) or HANDLE (Windows), still owned by this object.
  std::intptr_t native_handle() const { return handle_; }

  // The whole file, when it holds no more than `max_bytes`: a file that grows past
  // the limit while it is read is refused too. The error names the file.
  std::expected<std::string, std::string> read_all(std::uint64_t max_bytes);

private:
  RegularFile(std::filesystem::path path, std::intptr_t handle, std::uint64_t size)
      : path_(std::move(path)), handle_(handle), size_(size) {}
  // Up to `size` bytes at the current position; 0 at the end of the file.
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);
  void close();

  std::filesystem::path path_;
  std::intptr_t handle_;
  std::uint64_t size_;
};

// The path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);

// RegularFile::open, then read_all.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

} // namespace talmoro::platform
