/*
 * The Win32 side of RegularFile opens the path with CreateFileW, decides whether it is a regular
 * file from GetFileType and the file information, and reads it with ReadFile.
 */
#include <windows.h>

#include <algorithm>

#include <utility>

#include <fmt/format.h>

#include "platform/regular_file.h"
#include "platform/system_message.h"

namespace talmoro::platform {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

} // namespace

std::expected<RegularFile, std::string> RegularFile::open(const std::filesystem::path& path) {
  // Builds the error for a failed call from GetLastError, so it must be used right after that
  // call.
  auto failure = [&](const char* what) {
    return std::unexpected(
        fmt::format("cannot {} {}: {}", what, path_text(path), system_message(GetLastError())));
  };
  // Other processes may still read and write the file while it is open here.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure("open");
  // Made before the checks so that each early return closes the handle.
  RegularFile file(path, reinterpret_cast<std::intptr_t>(handle), 0);
  // A pipe or a device (NUL, CON, COM1) is not a disk file; a folder opened through
  // a link would be one, with the folder attribute.
  SetLastError(ERROR_SUCCESS);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS) return failure("read the type of");
  if (type != FILE_TYPE_DISK)
    return std::unexpected(fmt::format("{} is not a regular file", path_text(path)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return failure("read the size of");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(fmt::format("{} is a directory", path_text(path)));
  file.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

std::expected<std::size_t, std::string> RegularFile::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile takes a DWORD count, so a request is capped at 2^30 bytes and read_all loops for the
  // rest; 0 bytes read means the end of the file.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr))
    return std::unexpected(
        fmt::format("cannot read {}: {}", path_text(path_), system_message(GetLastError())));
  return got;
}

void RegularFile::close() {
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

} // namespace talmoro::platform
