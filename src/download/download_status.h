#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace talmoro::download {

// One status message of the model download (and of a recording's own model load).
struct DownloadStatus {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // The size of the weights in bytes as the server announced it; 0 when it did not.
  struct Started {
    std::uint64_t total = 0;
    bool operator==(const Started&) const = default;
  };
  // Share written so far, in units of 1/65535.
  struct Progress {
    std::uint16_t fraction = 0;
    bool operator==(const Progress&) const = default;
  };
  // The model files are all at hand (or, for a recording's own load, the model loaded).
  struct Finalizing {
    bool operator==(const Finalizing&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  std::variant<Text, Started, Progress, Finalizing, Error> value;

  DownloadStatus() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> DownloadStatus(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const DownloadStatus&) const = default;
};

} // namespace talmoro::download
