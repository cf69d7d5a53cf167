// SHA-256 of a stream of bytes, from the platform's crypto library.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

namespace talmoro::download {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const char> data);
  // The hash of everything given so far, as 64 lowercase hex digits; an error text
  // when the crypto library failed. Ends the hashing.
  std::expected<std::string, std::string> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace talmoro::download
