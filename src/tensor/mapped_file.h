// A whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace talmoro::tensor {

class MappedFile {
public:
  // The error is a text naming the file and the system's reason.
  static std::expected<std::unique_ptr<MappedFile>, std::string> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Tells the system that bytes [begin, end) will not be read again, so their pages
  // need not stay resident.
  void release(std::size_t begin, std::size_t end) const;
  // Maps bytes [begin, end) in now, so that their first use does not fault page by
  // page; a hint, which a system may ignore.
  void prefetch(std::size_t begin, std::size_t end) const;

private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* handle_ = nullptr; // the Windows mapping object
};

} // namespace talmoro::tensor
