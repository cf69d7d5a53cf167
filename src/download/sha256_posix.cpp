/*
 * Computes SHA-256 through OpenSSL's EVP interface. State creates a context and initialises it for
 * SHA-256, update feeds it while ok holds, and finish reads the digest once and turns it into hex.
 * Any failed call clears ok, which makes later updates do nothing and makes finish return the
 * error text.
 */
#include <openssl/evp.h>

#include "download/sha256.h"

namespace talmoro::download {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;

  State() : ctx(EVP_MD_CTX_new()) { ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const char> data) {
  if (state_->ok && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) state_->ok = false;
}

std::expected<std::string, std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != 32) {
    state_->ok = false;
    return std::unexpected(std::string("the SHA-256 of the body could not be computed"));
  }
  // The context has been finalised, so a second finish is refused instead of reading it again.
  state_->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high nibble first: 0xA7 gives kHex[10] then kHex[7], "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

} // namespace talmoro::download
