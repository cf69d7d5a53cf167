#pragma once

#include <filesystem>

namespace talmoro::download {

// The three local files of the speech model.
struct ModelPaths {
  std::filesystem::path config;    // "config.json", as the model-hub client returned it
  std::filesystem::path weights;   // "model.safetensors" in the program's download folder
  std::filesystem::path tokenizer; // "tokenizer.json", as the model-hub client returned it

  bool operator==(const ModelPaths&) const = default;
};

} // namespace talmoro::download
