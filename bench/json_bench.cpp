// The JSON readers on inputs with many entries: the header of a weights file with
// N tensors, a "config.json" with 3N keys besides its fields, and a settings file
// whose device name is an object of N objects. Each reader must take time linear in its
// input: N = 40000 (the default) should take well under a second each.
//
//   build/release/bench/json_bench [--entries N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/settings.h"
#include "tensor/safetensors.h"
#include "whisper/config.h"

namespace {

using namespace talmoro;
using Clock = std::chrono::steady_clock;

// The best of a few runs, or the one run when that already takes a while.
double seconds(const std::function<bool()>& run) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "the reader refused the input\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (best > 1.0) break;
  }
  return best;
}

void report(const char* what, std::size_t bytes, double s) {
  fmt::print("{:<48} {:>8.2f} MB {:>10.3f} s\n", what, bytes / 1e6, s);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  std::size_t n = 40000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--entries N]\n", argv[0]);
      return 2;
    }
  }

  // Weights: N one-element tensors, as a header of that many entries.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("json_bench_{}.safetensors", n);
  {
    std::string header = R"({"__metadata__":{"format":"pt"})";
    for (std::size_t i = 0; i < n; ++i)
      header +=
          fmt::format(R"(,"model.layers.{}.weight":{{"dtype":"F16","shape":[1],"data_offsets":[{},{}]}})", i,
                      2 * i, 2 * i + 2);
    header += "}";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 8; ++i)
      out.put(static_cast<char>(std::uint64_t{header.size()} >> (8 * i)));
    out << header << std::string(2 * n, '\0');
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  const double weights = seconds([&] {
    auto st = tensor::SafeTensors::open(path);
    return st && st->tensors().size() == n;
  });
  report(fmt::format("weights header, {} tensors", n).c_str(), std::filesystem::file_size(path), weights);
  std::filesystem::remove(path);

  // "config.json": the ten fields and 3N other keys whose values are objects.
  std::string config = R"({"num_mel_bins": 128, "max_source_positions": 1500, "d_model": 1280,
    "encoder_attention_heads": 20, "encoder_layers": 32, "vocab_size": 51866, "max_target_positions": 448,
    "decoder_attention_heads": 20, "decoder_layers": 4)";
  for (std::size_t i = 0; i < 3 * n; ++i)
    config += fmt::format(",\"k{}\":{{}}", i);
  config += "}";
  report(fmt::format("config.json, {} keys", 3 * n).c_str(), config.size(),
         seconds([&] { return whisper::Config::parse(config).has_value(); }));

  // Settings: a device name that is an object of N objects (an invalid file).
  std::string settings = R"({"preload": true, "last_device": {)";
  for (std::size_t i = 0; i < n; ++i)
    settings += fmt::format(R"({}"{}":{{}})", i ? "," : "", i);
  settings += "}}";
  report(fmt::format("settings, an object of {} objects", n).c_str(), settings.size(),
         seconds([&] { return !app::parse_config(settings).has_value(); }));
  return 0;
}
