// The streaming pass's own work outside the model, on a full 30 s window: the window
// update with 2 s of new audio, the copy into the work buffer, the high-pass,
// pre-emphasis and peak normalisation. It should stay well under 5 ms on a 2-core
// machine (e.g. `taskset -c 0,1 build/release/bench/stream_bench`).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "whisper/stream_audio.h"

using namespace talmoro::whisper;

namespace {

std::vector<float> speech_like(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> v(n);
  for (auto& x : v)
    x = dist(rng);
  return v;
}

StreamAudio full_window() {
  StreamAudio audio;
  audio.receive(speech_like(kLiveSamples));
  audio.take();
  return audio;
}

void BM_PrepareWindow(benchmark::State& state) {
  auto audio = full_window();
  for (auto _ : state) {
    auto work = audio.prepare();
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindowSamples));
}
BENCHMARK(BM_PrepareWindow)->Unit(benchmark::kMillisecond);

void BM_SlideAndPrepareWindow(benchmark::State& state) {
  auto audio = full_window();
  const auto fresh = speech_like(kPassMinSamples);
  for (auto _ : state) {
    audio.receive(fresh);
    audio.take();
    auto work = audio.prepare();
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindowSamples));
}
BENCHMARK(BM_SlideAndPrepareWindow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
