#pragma once

#include <string>

namespace talmoro::download {

// The error of the weights download.
struct DownloadError {
  enum class Kind {
    Http, // sending the request, the status check, reading the body
    Io,   // creating, writing, flushing and renaming the file
  };
  Kind kind;
  std::string inner; // the platform's own error text

  static DownloadError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static DownloadError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string message() const { return (kind == Kind::Http ? "HTTP error: " : "IO error: ") + inner; }
  bool operator==(const DownloadError&) const = default;
};

} // namespace talmoro::download
