/*
 * Moves, whole-file reading under a size limit and the UTF-8 form of a path are shared by both
 * platforms; read_all relies on open, read_some and close, which each platform defines.
 */
#include "platform/regular_file.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace talmoro::platform {

// The source is left holding -1, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    // The handle held now is closed before another is taken; the self-check keeps a self-move from
    // closing the handle it would keep.
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() { close(); }

std::expected<std::string, std::string> RegularFile::read_all(std::uint64_t max_bytes) {
  const std::string name = path_text(path_);
  if (size_ > max_bytes)
    return std::unexpected(fmt::format("{} is larger than the limit of {} bytes", name, max_bytes));
  // One byte more than the size, to see the end of the file, or that it has grown.
  const std::size_t limit = static_cast<std::size_t>(max_bytes) + 1;
  std::string text(static_cast<std::size_t>(size_) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // The buffer grows only when full: a file of size 10 with a limit of 100 starts with 11 bytes,
    // and if it has grown, the buffer becomes min(101, max(22, 4096)) = 101.
    if (used == text.size()) {
      // Full at max_bytes + 1 bytes means the file is over the limit, which the check below
      // refuses.
      if (text.size() >= limit) break;
      text.resize(std::min(limit, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    auto n = read_some(text.data() + used, text.size() - used);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  if (used > max_bytes)
    return std::unexpected(fmt::format("{} is larger than the limit of {} bytes", name, max_bytes));
  text.resize(used);
  return text;
}

std::string path_text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(max_bytes);
}

} // namespace talmoro::platform
