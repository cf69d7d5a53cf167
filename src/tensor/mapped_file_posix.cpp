/*
 * Maps a whole regular file read-only with mmap and passes page hints for byte ranges of it to the
 * system. open() opens the file through platform::RegularFile, maps its full size privately and
 * keeps only the address and length. The destructor unmaps that same length, and release() and
 * prefetch() turn byte offsets into page-aligned addresses before calling madvise.
 */
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/regular_file.h"
#include "tensor/mapped_file.h"

namespace talmoro::tensor {

std::expected<std::unique_ptr<MappedFile>, std::string> MappedFile::open(const std::filesystem::path& path) {
  auto opened = platform::RegularFile::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<MappedFile> file(new MappedFile());
  file->size_ = static_cast<std::size_t>(opened->size());
  // mmap refuses a zero length, so an empty file stays unmapped with data_ null, and every hint
  // below then does nothing.
  if (file->size_ > 0) {
    void* p =
        ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, static_cast<int>(opened->native_handle()), 0);
    if (p == MAP_FAILED)
      return std::unexpected(
          fmt::format("cannot map {}: {}", platform::path_text(path), std::strerror(errno)));
    file->data_ = static_cast<const std::uint8_t*>(p);
  }
  return file;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::release(std::size_t begin, std::size_t end) const {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto base = reinterpret_cast<std::uintptr_t>(data_);
  // Begin is rounded up and the clamped end down, so only pages wholly inside the range are
  // dropped: with 4096-byte pages, base 0, begin 100 and end 9000 give [4096, 8192), one page.
  std::uintptr_t first = (base + begin + page - 1) / page * page;
  std::uintptr_t last = (base + std::min(end, size_)) / page * page;
  if (data_ && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void MappedFile::prefetch(std::size_t begin, std::size_t end) const {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto base = reinterpret_cast<std::uintptr_t>(data_);
  // madvise needs a page-aligned start, so begin is rounded down; the end is left as it is, since
  // the last partial page is wanted too.
  std::uintptr_t first = (base + begin) / page * page;
  std::uintptr_t last = base + std::min(end, size_);
  if (!data_ || last <= first) return;
#ifdef MADV_POPULATE_READ
  // MADV_POPULATE_READ faults the pages in now; if it is missing or fails, WILLNEED only starts
  // read-ahead.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ) == 0) return;
#endif
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_WILLNEED); // older systems: read ahead only
}

} // namespace talmoro::tensor
