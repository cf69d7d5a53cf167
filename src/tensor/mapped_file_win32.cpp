/*
 * Maps a whole regular file read-only on Windows as a file-mapping object and one view of it, both
 * kept until destruction. An empty file gets neither, so data() and handle_ stay null. release()
 * and prefetch() use the range as given, without page rounding, and do nothing when it is empty or
 * ends past the file.
 */
#include <windows.h>

#include <fmt/format.h>

#include "platform/regular_file.h"
#include "platform/system_message.h"
#include "tensor/mapped_file.h"

namespace talmoro::tensor {

std::expected<std::unique_ptr<MappedFile>, std::string> MappedFile::open(const std::filesystem::path& path) {
  // The message reads GetLastError when failure() is called, so it must be called before any other
  // system call.
  auto failure = [&](const char* what) {
    return std::unexpected(fmt::format("cannot {} {}: {}", what, platform::path_text(path),
                                       platform::system_message(GetLastError())));
  };
  auto opened = platform::RegularFile::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<MappedFile> mapped(new MappedFile());
  mapped->size_ = static_cast<std::size_t>(opened->size());
  if (mapped->size_ > 0) {
    HANDLE mapping = CreateFileMappingW(reinterpret_cast<HANDLE>(opened->native_handle()), nullptr,
                                        PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return failure("map");
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view) {
      // The error text is built before CloseHandle, which could otherwise replace the last error
      // with its own.
      auto error = failure("map");
      CloseHandle(mapping);
      return error;
    }
    // The handle is kept only once the view exists; on either failure it is not stored.
    mapped->handle_ = mapping;
    mapped->data_ = static_cast<const std::uint8_t*>(view);
  }
  return mapped;
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

void MappedFile::release(std::size_t begin, std::size_t end) const {
  // Unlocking pages that are not locked takes them out of the working set.
  if (data_ && end > begin && end <= size_)
    VirtualUnlock(const_cast<std::uint8_t*>(data_ + begin), end - begin);
}

void MappedFile::prefetch(std::size_t begin, std::size_t end) const {
  if (!data_ || end <= begin || end > size_) return;
  WIN32_MEMORY_RANGE_ENTRY range{const_cast<std::uint8_t*>(data_ + begin), end - begin};
  PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
}

} // namespace talmoro::tensor
