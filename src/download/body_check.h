// Holds a downloaded body to what its response announced: its length, and the
// hash the hub named. Nothing that fails this gets a file's final name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "download/hash.h"
#include "download/hub_headers.h"

namespace talmoro::download {

class BodyCheck {
public:
  // `length`: the announced size, none when unknown; `digest`: the hash the hub
  // named, if any.
  BodyCheck(std::optional<std::uint64_t> length, std::optional<ContentDigest> digest);

  // One chunk of the body, in order.
  void update(std::span<const char> chunk);
  // The bytes so far.
  std::uint64_t received() const { return received_; }

  // After the last chunk, with the whole body written to `written`: an error text
  // when the body is not what was announced. A git blob id hashes the body's length
  // before its bytes, so it is computed here, from the file.
  std::expected<void, std::string> finish(const std::filesystem::path& written);

private:
  std::optional<std::uint64_t> length_;
  std::optional<ContentDigest> digest_;
  std::optional<Hasher> sha256_;
  std::uint64_t received_ = 0;
};

} // namespace talmoro::download
