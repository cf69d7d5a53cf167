/*
 * Computes SHA-256 through Windows CNG. State opens the SHA-256 provider and a hash object on it,
 * update feeds the data in pieces, and finish writes the 32-byte digest as lowercase hex. Any
 * failed call clears ok; from then on update does nothing and finish returns the error text.
 */
#include <windows.h>

#include <bcrypt.h>

#include "download/sha256.h"

namespace talmoro::download {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;

  State() {
    ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
         BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  }
  // The hash object is destroyed before the provider it was created from.
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const char> data) {
  // BCryptHashData takes a 32-bit length.
  while (state_->ok && !data.empty()) {
    // Pieces are at most 2^30 bytes, which fits in a ULONG, so a 3 GiB span is hashed in three
    // calls of 1 GiB each.
    const ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, n, 0))) state_->ok = false;
    data = data.subspan(n);
  }
}

std::expected<std::string, std::string> Sha256::finish() {
  UCHAR digest[32];
  if (!state_->ok || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) {
    state_->ok = false;
    return std::unexpected(std::string("the SHA-256 of the body could not be computed"));
  }
  // The hash object has been finished, so a second finish is refused instead of reusing it.
  state_->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (UCHAR b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

} // namespace talmoro::download
