// Writing one file and moving it into place, reporting the operating system's own
// error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talmoro::download {

class FileWriter {
public:
  // A file being written under a name of its own, to be renamed to its target.
  struct Partial;

  // Creates the file `path` for writing, exclusively: should anything have the name
  // (a link included), this fails rather than write through it.
  static std::expected<FileWriter, std::string> create_exclusive(const std::filesystem::path& path);
  // Creates a file beside `target` under a name that no other writer has:
  // "<stem>.<16 hex digits><extension><suffix>" (for "model.safetensors" and
  // ".tmp": "model.0123456789abcdef.safetensors.tmp"), created exclusively.
  static std::expected<Partial, std::string> create_beside(const std::filesystem::path& target,
                                                           std::string_view suffix);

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

struct FileWriter::Partial {
  FileWriter file;
  std::filesystem::path path;
};

// An exclusive hold on a file's name, through a lock file beside it
// ("<name>.lock") that every writer of the name holds while it writes, so that two
// running copies of the program never write one file at once. The system lets go
// of it when its holder ends, however it ends; the lock file itself stays.
class FileLock {
public:
  // The lock on `target`; none when another holder has it.
  static std::expected<std::optional<FileLock>, std::string> try_lock(const std::filesystem::path& target);
  // The lock on `target`, waiting for as long as another holder has it; `on_wait`
  // is called once, when it has to wait. The wait is a cancellation point of the
  // runtime.
  static std::expected<FileLock, std::string> lock(const std::filesystem::path& target,
                                                   const std::function<void()>& on_wait = {});

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone; // a file descriptor, or a Windows HANDLE
};

// Removes the files that writers of `target` that never finished (a program
// killed mid-way) left beside it: the names create_beside gives for `suffix`, and
// "<name><suffix>", where writers put them before. Only the holder of the
// target's lock may: every other writer of the target holds that lock while it
// writes.
void remove_leftovers(const std::filesystem::path& target, std::string_view suffix);

// Renames `from` to `to`, replacing a file already at `to`.
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Removes the file `path` if it is there, without reporting errors.
void remove_quietly(const std::filesystem::path& path);

} // namespace talmoro::download
