/*
 * Implements the shared parts of FileWriter and FileLock. Moves pass the handle along and leave
 * the source at kClosed or kNone, so only one object holds it. write_all loops over write.
 * create_beside draws random hex names until create_exclusive succeeds. remove_leftovers deletes
 * the names that pattern produces. lock polls try_lock until the lock is free.
 */
#include "download/file_writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

#include "download/hash.h"
#include "runtime/waker.h"

namespace talmoro::download {

FileWriter::FileWriter(FileWriter&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    // Closes the file this object holds before taking the other's. The self check keeps a
    // self-move from closing the handle it would keep.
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
    // A write that accepts nothing would otherwise loop forever.
    if (*written == 0) return std::unexpected(std::string("the system accepted none of the bytes"));
    // For example, with 10 bytes and a write that takes 4, the next pass writes the remaining 6.
    data = data.subspan(*written);
  }
  return {};
}

namespace {

constexpr std::size_t kUniqueDigits = 16;
constexpr int kNameAttempts = 8;
// How often a writer that waits for another one's lock tries again.
constexpr auto kLockPoll = std::chrono::milliseconds(100);

// Eight random bytes, each shown as two hex digits, give the 16 digits. Only the low byte of each
// draw is kept.
std::string unique_digits() {
  std::random_device entropy;
  std::array<unsigned char, kUniqueDigits / 2> bytes{};
  for (unsigned char& b : bytes)
    b = static_cast<unsigned char>(entropy());
  return hex_digits(bytes);
}

} // namespace

std::expected<FileWriter::Partial, std::string> FileWriter::create_beside(const std::filesystem::path& target,
                                                                          std::string_view suffix) {
  const std::string stem = target.stem().string(), extension = target.extension().string();
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path =
        target.parent_path() / (stem + "." + unique_digits() + extension + std::string(suffix));
    auto file = create_exclusive(path);
    if (file) return Partial{std::move(*file), std::move(path)};
    // Another writer drew the same digits: draw again.
    std::error_code ec;
    // Retries only while the name exists, a dangling link included. Any other failure, or the
    // eighth attempt, returns create_exclusive's own error.
    if (attempt == kNameAttempts || !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return std::unexpected(std::move(file.error()));
  }
}

void remove_leftovers(const std::filesystem::path& target, std::string_view suffix) {
  const std::string stem = target.stem().string(), tail = target.extension().string() + std::string(suffix);
  const std::string legacy = stem + tail;
  std::error_code ec;
  // A directory that cannot be read yields no entries, so nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // For "model.safetensors" and ".tmp": 5 + 1 + 16 + 16 characters, e.g.
    // "model.0123456789abcdef.safetensors.tmp". The size test runs first, so substr stays in
    // range.
    const bool unique =
        name.size() == stem.size() + 1 + kUniqueDigits + tail.size() && name.starts_with(stem + ".") &&
        name.ends_with(tail) &&
        std::ranges::all_of(std::string_view(name).substr(stem.size() + 1, kUniqueDigits),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (unique || name == legacy) remove_quietly(entry.path());
  }
}

std::expected<FileLock, std::string> FileLock::lock(const std::filesystem::path& target,
                                                    const std::function<void()>& on_wait) {
  for (bool waited = false;; waited = true) {
    auto taken = try_lock(target);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    // on_wait runs only after the first failed try, never again.
    if (!waited && on_wait) on_wait();
    runtime::sleep_for(kLockPoll);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code swallows failures, including a file that is already gone.
  std::filesystem::remove(path, ec);
}

} // namespace talmoro::download
