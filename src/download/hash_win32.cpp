/*
 * Implements Hasher over Windows CNG (BCrypt). State opens an algorithm provider, creates a hash
 * object from it, and frees only the handles it obtained, the hash before the provider. Any failed
 * call clears ok for good, so later updates stop and finish returns the failure text.
 */
#include <windows.h>

#include <bcrypt.h>

#include "download/hash.h"

namespace talmoro::download {

struct Hasher::State {
  HashKind kind;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;

  explicit State(HashKind k) : kind(k) {
    const wchar_t* name = k == HashKind::Sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    // The && skips creating the hash when the provider cannot be opened, leaving hash null, which
    // the destructor checks.
    ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0)) &&
         BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  }
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>(kind)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const char> data) {
  // BCryptHashData takes a 32-bit length.
  while (state_->ok && !data.empty()) {
    const ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    // BCryptHashData takes a non-const byte pointer, hence the const_cast.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, n, 0))) state_->ok = false;
    // Advances past the bytes just hashed, so a span of 0x50000000 bytes is hashed in two calls,
    // of 0x40000000 and then 0x10000000.
    data = data.subspan(n);
  }
}

std::expected<std::string, std::string> Hasher::finish() {
  UCHAR digest[32];
  // A SHA-1 digest is 20 bytes and a SHA-256 one is 32, so the 32-byte buffer fits either.
  const ULONG length = state_->kind == HashKind::Sha1 ? 20 : 32;
  const bool ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, length, 0));
  // Ends the hashing, as on POSIX, so a second finish returns the failure text.
  state_->ok = false;
  if (!ok) return std::unexpected(hash_failure_text(state_->kind));
  return hex_digits(std::span(digest, length));
}

} // namespace talmoro::download
