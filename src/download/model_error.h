// The model pipeline's error. It sits with the download module, the lowest module
// that builds it; the speech engine, above it, builds the other variants.
#pragma once

#include <string>

#include "download/download_error.h"

namespace talmoro::download {

struct ModelError {
  enum class Kind { Io, Tensor, Config, Download, HubApi, Tokenizer };
  Kind kind;
  std::string inner; // the inner error's own text

  static ModelError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static ModelError tensor(std::string t) { return {Kind::Tensor, std::move(t)}; }
  static ModelError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static ModelError download(const DownloadError& e) { return {Kind::Download, e.message()}; }
  static ModelError hub_api(std::string t) { return {Kind::HubApi, std::move(t)}; }
  static ModelError tokenizer(std::string t) { return {Kind::Tokenizer, std::move(t)}; }

  std::string message() const {
    switch (kind) {
    case Kind::Io: return "IO error: " + inner;
    case Kind::Tensor: return "Tensor/weight error: " + inner;
    case Kind::Config: return "Config parse error: " + inner;
    case Kind::Download: return "Download error: " + inner;
    case Kind::HubApi: return "Hub API error: " + inner;
    case Kind::Tokenizer: return "Tokenizer load error: " + inner;
    }
    return inner;
  }
  bool operator==(const ModelError&) const = default;
};

} // namespace talmoro::download
