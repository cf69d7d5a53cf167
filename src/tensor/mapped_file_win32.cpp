#include <windows.h>

#include <fmt/format.h>

#include "tensor/mapped_file.h"

namespace talmoro::tensor {
namespace {

std::string system_message(DWORD code) {
  char buffer[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                           buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' '))
    --n;
  return n > 0 ? std::string(buffer, n) : fmt::format("system error {}", code);
}

} // namespace

std::expected<std::unique_ptr<MappedFile>, std::string> MappedFile::open(const std::filesystem::path& path) {
  auto failure = [&](const char* what) {
    return std::unexpected(
        fmt::format("cannot {} {}: {}", what, path.string(), system_message(GetLastError())));
  };
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure("open");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    auto error = failure("read the size of");
    CloseHandle(file);
    return error;
  }
  std::unique_ptr<MappedFile> mapped(new MappedFile());
  mapped->size_ = static_cast<std::size_t>(size.QuadPart);
  if (mapped->size_ > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
      auto error = failure("map");
      CloseHandle(file);
      return error;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view) {
      auto error = failure("map");
      CloseHandle(mapping);
      CloseHandle(file);
      return error;
    }
    mapped->handle_ = mapping;
    mapped->data_ = static_cast<const std::uint8_t*>(view);
  }
  CloseHandle(file);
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
