/*
 * Checks a downloaded body against its announced length and the hub's digest. The caller passes
 * each chunk in order to update, which counts the bytes and feeds the SHA-256 hasher when that is
 * the named kind, then calls finish once with the written file. finish compares the byte count
 * first and then the digest; for any other digest kind it re-reads the file to compute a git blob
 * id.
 */
#include "download/body_check.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace talmoro::download {

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// SHA-1 of "blob <length>\0" followed by the file's bytes.
std::expected<std::string, std::string> git_blob_id(const std::filesystem::path& path, std::uint64_t length) {
  Hasher hash(HashKind::Sha1);
  // For a 5-byte body the header is "blob 5", hashed with its zero as 7 bytes.
  const std::string header = fmt::format("blob {}", length);
  hash.update(std::span(header.c_str(), header.size() + 1)); // the terminating zero too
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(kReadBlock);
  std::uint64_t read = 0;
  // The last, short read fails the stream but its gcount is still hashed and counted before the
  // loop ends.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    hash.update(std::span(block.data(), n));
    read += n;
  }
  // A stream that stopped without reaching end of file had a read error or never opened. A count
  // other than `length` means the file differs from what was received.
  if (!in.eof() || read != length) return std::unexpected(std::string("the body could not be read back"));
  return hash.finish();
}

} // namespace

BodyCheck::BodyCheck(std::optional<std::uint64_t> length, std::optional<ContentDigest> digest)
    : length_(length), digest_(std::move(digest)) {
  if (digest_ && digest_->kind == ContentDigest::Kind::Sha256) sha256_.emplace(HashKind::Sha256);
}

void BodyCheck::update(std::span<const char> chunk) {
  received_ += chunk.size();
  if (sha256_) sha256_->update(chunk);
}

std::expected<void, std::string> BodyCheck::finish(const std::filesystem::path& written) {
  // The length is checked even when there is no digest.
  if (length_ && received_ != *length_)
    return std::unexpected(
        fmt::format("the body has {} bytes where the server announced {}", received_, *length_));
  if (!digest_) return {};
  const bool sha256 = digest_->kind == ContentDigest::Kind::Sha256;
  // sha256_ exists exactly when the kind is Sha256, as set in the constructor.
  auto computed = sha256 ? sha256_->finish() : git_blob_id(written, received_);
  if (!computed) return std::unexpected(std::move(computed.error()));
  if (*computed != digest_->hex)
    return std::unexpected(fmt::format("the body's {} is {} where the hub named {}",
                                       sha256 ? "SHA-256" : "git blob id", *computed, digest_->hex));
  return {};
}

} // namespace talmoro::download
