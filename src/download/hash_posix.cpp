/*
 * Implements Hasher over OpenSSL's EVP digests, with State owning the EVP_MD_CTX. The ok flag
 * turns false on the first failed step and stays false, so later updates do nothing and finish
 * reports the failure.
 */
#include <openssl/evp.h>

#include "download/hash.h"

namespace talmoro::download {

struct Hasher::State {
  HashKind kind;
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;

  explicit State(HashKind k) : kind(k), ctx(EVP_MD_CTX_new()) {
    // False when the context cannot be allocated, because the && then skips the init.
    ok = ctx && EVP_DigestInit_ex(ctx, k == HashKind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) == 1;
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>(kind)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const char> data) {
  if (state_->ok && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) state_->ok = false;
}

std::expected<std::string, std::string> Hasher::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1;
  // Ends the hashing: a second finish returns the failure text.
  state_->ok = false;
  if (!ok) return std::unexpected(hash_failure_text(state_->kind));
  return hex_digits(std::span(digest, length));
}

} // namespace talmoro::download
