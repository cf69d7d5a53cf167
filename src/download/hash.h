// A hash of a stream of bytes, from the platform's crypto library: SHA-256 (a file
// in the hub's large-file storage is named by it) and SHA-1 (a git blob id is one).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

namespace talmoro::download {

enum class HashKind { Sha1, Sha256 };

class Hasher {
public:
  explicit Hasher(HashKind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::span<const char> data);
  // The hash of everything given so far, as lowercase hex digits; an error text
  // when the crypto library failed. Ends the hashing.
  std::expected<std::string, std::string> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lowercase hex digits of `digest`.
std::string hex_digits(std::span<const unsigned char> digest);

// The text of a hash that the crypto library could not compute.
std::string hash_failure_text(HashKind kind);

} // namespace talmoro::download
