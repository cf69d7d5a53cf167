/*
 * Implements the same FileWriter, FileLock and replace_file on Win32. Each HANDLE is stored as a
 * std::intptr_t in handle_, with kClosed or kNone marking no handle. Failures take their text from
 * GetLastError through last_error_text, which adds the numeric code. A FileLock keeps a one-byte
 * exclusive range lock on the first byte of a ".lock" file beside the target, and release unlocks
 * that byte before closing the handle.
 */
#include <windows.h>

#include <utility>

#include "download/file_writer.h"
#include "platform/system_message.h"

namespace talmoro::download {

namespace {

std::string last_error_text() {
  // Read first, before any later call can reset the thread's last error.
  const DWORD code = GetLastError();
  // For example, code 5 becomes its system message followed by " (os error 5)".
  return platform::system_message(code) + " (os error " + std::to_string(code) + ")";
}

// Turns the integer kept in handle_ back into a HANDLE.
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

std::expected<FileWriter, std::string> FileWriter::create_exclusive(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, a link included, so nothing planted
  // there is written through.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return FileWriter(reinterpret_cast<std::intptr_t>(h));
}

std::expected<std::size_t, std::string> FileWriter::write(std::span<const char> data) {
  if (handle_ == kClosed) return std::unexpected(std::string("file is closed"));
  // WriteFile takes a DWORD length, so each call is capped at 0x40000000 bytes. A larger span is
  // written only in part, and the returned count tells the caller how much was taken.
  const DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
  DWORD written = 0;
  if (!WriteFile(as_handle(handle_), data.data(), want, &written, nullptr))
    return std::unexpected(last_error_text());
  return static_cast<std::size_t>(written);
}

std::expected<void, std::string> FileWriter::sync() {
  if (handle_ == kClosed) return std::unexpected(std::string("file is closed"));
  // Forces the file's buffered data onto the disk, like fsync.
  if (!FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_error_text());
  return {};
}

std::expected<void, std::string> FileWriter::close() {
  if (handle_ == kClosed) return {};
  // WriteFile hands every byte to the system at once; closing is all that is left.
  if (!CloseHandle(as_handle(std::exchange(handle_, kClosed)))) return std::unexpected(last_error_text());
  return {};
}

void FileWriter::close_quietly() {
  if (handle_ != kClosed) CloseHandle(as_handle(std::exchange(handle_, kClosed)));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  path += ".lock";
  // OPEN_ALWAYS opens the file or creates it. Full sharing lets every contender open the same lock
  // file, so they meet at the byte lock rather than at the open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  // Its first byte; held per handle, so two holders in one process exclude each
  // other too.
  OVERLAPPED at{};
  // The zeroed OVERLAPPED puts the range at offset 0, one byte long, and FAIL_IMMEDIATELY returns
  // at once instead of waiting.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return FileLock(reinterpret_cast<std::intptr_t>(h));
  // The byte is held elsewhere: an empty optional, not an error.
  if (GetLastError() == ERROR_LOCK_VIOLATION) {
    CloseHandle(h);
    return std::optional<FileLock>();
  }
  // The text is taken before CloseHandle, which could change the last error.
  std::string text = last_error_text();
  CloseHandle(h);
  return std::unexpected(std::move(text));
}

void FileLock::release() {
  if (handle_ == kNone) return;
  HANDLE h = as_handle(std::exchange(handle_, kNone));
  OVERLAPPED at{};
  // Unlocks the same one-byte range that try_lock locked.
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing `to`.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(last_error_text());
  return {};
}

} // namespace talmoro::download
