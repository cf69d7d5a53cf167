// The full-size random model the engine benchmarks run on: made on first use (about
// 1.6 GB), then kept in the build tree.
#pragma once

#include <cstdio>
#include <filesystem>

#include "test_models.h"

namespace talmoro::bench {

// False, after saying why, when the model cannot be made.
inline bool ensure_full_model(const std::filesystem::path& dir) {
  if (std::filesystem::exists(dir / "model.safetensors")) return true;
  std::printf("making the full-size random model in %s ...\n", dir.c_str());
  std::fflush(stdout);
  if (auto ok = tools::write_random_model(dir, tools::kFullShape, 2); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return false;
  }
  return true;
}

} // namespace talmoro::bench
