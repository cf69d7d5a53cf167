// Writing one file and moving it into place, reporting the operating system's own
// error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace talmoro::download {

class FileWriter {
public:
  // Creates `path` anew for writing. Whatever is at `path` is first removed (a
  // leftover of an earlier run; a link is removed, never followed), then the file is
  // created exclusively: should anything take the name in between, this fails
  // rather than write through it.
  static std::expected<FileWriter, std::string> create_new(const std::filesystem::path& path);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes the file if still open, without reporting errors.
  ~FileWriter();

  // One write: the number of bytes the system accepted (possibly 0).
  std::expected<std::size_t, std::string> write(std::span<const char> data);
  // Writes all of `data`, as many writes as it takes; a write that accepts no bytes
  // is an error.
  std::expected<void, std::string> write_all(std::span<const char> data);
  // Forces every write to the storage device, so that a power loss cannot leave a
  // file shorter than what was written.
  std::expected<void, std::string> sync();
  // Completes every pending write and closes the file.
  std::expected<void, std::string> close();

private:
  explicit FileWriter(std::intptr_t handle) : handle_(handle) {}
  void close_quietly();

  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed; // a file descriptor, or a Windows HANDLE
};

// Renames `from` to `to`, replacing a file already at `to`.
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Removes the file `path` if it is there, without reporting errors.
void remove_quietly(const std::filesystem::path& path);

} // namespace talmoro::download
