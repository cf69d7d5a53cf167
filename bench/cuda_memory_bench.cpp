// The device memory the CUDA back end takes for a full-size model (random weights
// in the shapes of "openai/whisper-large-v3-turbo", the engine benchmark's), measured
// against the tests' stand-in driver, which counts every allocation. Its kernels
// are not run (the arithmetic is the tests' business and would take minutes on the
// host): the load, a 30-second encode_chunk and a decoding loop from a 220-token
// prompt to the decoder's last position allocate what they would on a GPU.
//
//   build/release/bench/cuda_memory_bench [--model DIR]
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_model.h"
#include "whisper/fake_cuda_counters.h"
#include "whisper/transcribe.h"

using namespace talmoro;

namespace {

FakeCudaCountersFn counters_fn = nullptr;

FakeCudaCounters counters(bool reset_peak = false) {
  FakeCudaCounters c{};
  counters_fn(&c, reset_peak ? 1 : 0);
  return c;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

} // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = TALMORO_BENCH_MODEL_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) != "--model") {
      std::fprintf(stderr, "usage: cuda_memory_bench [--model DIR]\n");
      return 2;
    }
    dir = argv[i + 1];
  }
  if (!bench::ensure_full_model(dir)) return 1;

  // The stand-in answers to the driver's name once loaded: a 24 GiB GPU.
  void* driver = ::dlopen(FAKE_CUDA_DIR "/libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  counters_fn =
      driver ? reinterpret_cast<FakeCudaCountersFn>(::dlsym(driver, "fake_cuda_counters")) : nullptr;
  if (!counters_fn) {
    std::fprintf(stderr, "cannot load the stand-in CUDA driver from %s\n", FAKE_CUDA_DIR);
    return 1;
  }
  ::setenv("FAKE_CUDA_SCRIPT", "count 1\ndevice 25769803776 8 6 Stand-in GPU\nkernels off\n", 1);

  auto model = whisper::WhisperModel::load(
      {dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"}, std::uint64_t{0});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const FakeCudaCounters loaded = counters(true);
  std::printf("loaded: %.0f MiB in %zu allocations (the file: %.0f MiB), peak while loading %.0f MiB\n",
              mib(loaded.in_use), loaded.allocations,
              mib(std::filesystem::file_size(dir / "model.safetensors")), mib(loaded.peak));

  auto guard = (*model)->lock();
  auto& m = *guard;
  std::vector<float> samples(480000, 0.01f);
  auto features = whisper::encode_chunk(m, samples);
  if (!features) {
    std::fprintf(stderr, "%s\n", features.error().message().c_str());
    return 1;
  }
  const FakeCudaCounters encoded = counters(true);
  std::printf("encode_chunk of 30 s: peak %.0f MiB (%.0f MiB above the weights), %.0f MiB in use after\n",
              mib(encoded.peak), mib(encoded.peak - loaded.in_use), mib(encoded.in_use));

  // The engine's longest prompt, then a token at a time to the last position.
  std::vector<std::uint32_t> tokens = {m.prev_token};
  for (int i = 0; i < 220; ++i)
    tokens.push_back(256 + std::uint32_t(i % 40));
  tokens.insert(tokens.end(), {m.sot_token, m.transcribe_token, m.no_timestamps_token});
  std::size_t steps = 0;
  for (bool first = true; tokens.size() <= m.config.max_target_positions; first = false, ++steps) {
    auto hidden = m.model.decode(tokens, *features, first);
    if (!hidden) {
      std::fprintf(stderr, "%s\n", hidden.error().message.c_str());
      return 1;
    }
    auto logits = m.model.logits(*hidden);
    if (!logits) {
      std::fprintf(stderr, "%s\n", logits.error().message.c_str());
      return 1;
    }
    // The stand-in runs no kernels, so the index is whatever the memory held.
    tokens.push_back(std::min(m.model.backend().argmax(*logits, 0), m.eot_token - 1));
  }
  const FakeCudaCounters decoded = counters();
  std::printf("decoding %zu steps to position %zu: peak %.0f MiB (%.0f MiB above the weights), %.0f launches "
              "and %.1f waits for the device a step\n",
              steps, tokens.size() - 1, mib(decoded.peak), mib(decoded.peak - loaded.in_use),
              double(decoded.launches - encoded.launches) / double(steps),
              double(decoded.waits - encoded.waits) / double(steps));
  std::printf("device memory peak: %.0f MiB (%.2f GiB)\n",
              mib(std::max({loaded.peak, encoded.peak, decoded.peak})),
              static_cast<double>(std::max({loaded.peak, encoded.peak, decoded.peak})) / (1u << 30));
  return 0;
}
