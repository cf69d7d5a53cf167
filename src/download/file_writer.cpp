#include "download/file_writer.h"

#include <system_error>
#include <utility>

namespace talmoro::download {

FileWriter::FileWriter(FileWriter&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    close_quietly();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

FileWriter::~FileWriter() { close_quietly(); }

std::expected<void, std::string> FileWriter::write_all(std::span<const char> data) {
  while (!data.empty()) {
    auto written = write(data);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0) return std::unexpected(std::string("the system accepted none of the bytes"));
    data = data.subspan(*written);
  }
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

} // namespace talmoro::download
