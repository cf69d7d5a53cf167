// The streaming pass's own work outside the model, on a full 30 s window: the window
// update with 2 s of new audio (after a cut of the full window), the copy into the
// work buffer, the high-pass, pre-emphasis and peak normalisation. It should stay well under 5 ms on a 2-core
// machine (e.g. `taskset -c 0,1 build/release/bench/stream_bench`).
//
// With --recordings, whole recordings of 20 s and 120 s instead, spoken in real time
// into the streaming task on the full-size random model (made on first use in the
// build tree, about 1.6 GB): the passes run, the extra passes the window's cuts cost,
// and the time from the end of the recording to its final text.
//
//   build/release/bench/stream_bench --recordings [--threads N] [--model DIR]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_model.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "stderr_capture.h"
#include "tensor/thread_pool.h"
#include "whisper/stream.h"
#include "whisper/stream_audio.h"

using namespace talmoro;
using namespace talmoro::whisper;
using Clock = std::chrono::steady_clock;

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

void BM_CutAndPrepareWindow(benchmark::State& state) {
  auto audio = full_window();
  const auto fresh = speech_like(kPassMinSamples);
  const auto refill = speech_like(kLiveSamples);
  for (auto _ : state) {
    // The window is full: it is cut at its quietest point, as the stream does before
    // a pass on new audio, and the new audio goes behind what stays.
    audio.drop_front(audio.quietest_cut());
    audio.receive(fresh);
    audio.take();
    auto work = audio.prepare();
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
    state.PauseTiming();
    audio.receive(std::span(refill).first(audio.unfilled()));
    audio.take();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindowSamples));
}
BENCHMARK(BM_CutAndPrepareWindow)->Unit(benchmark::kMillisecond);

// How many of `text`'s lines start with `start`.
std::size_t lines_starting(std::string_view text, std::string_view start) {
  std::size_t count = 0;
  for (const auto line : std::views::split(text, '\n'))
    count += std::string_view(line).starts_with(start);
  return count;
}

struct RecordingFigures {
  std::size_t passes = 0;
  std::size_t cuts = 0;
  double release_to_final = 0;
};

// Speaks `seconds` of audio into a streaming task in real time, in the capture side's
// chunks, then ends the recording and waits for its final text.
RecordingFigures record(runtime::Runtime& rt, const SharedModel& model, double seconds,
                        const std::filesystem::path& log) {
  const auto audio = speech_like(static_cast<std::size_t>(seconds * kSampleRate));
  auto [mic, samples] = samples::sample_channel();
  // The stream's diagnostic lines of the recording, written to a file while it runs.
  std::optional<talmoro::testing::StderrCapture> captured(std::in_place, log);
  auto updates = spawn_stream_task(rt, model, std::move(samples));
  std::thread reader([&updates] {
    while (updates.recv()) {
    }
  });

  const auto start = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += samples::kSampleChunkSamples) {
    std::this_thread::sleep_until(
        start + std::chrono::duration<double>(double(at + samples::kSampleChunkSamples) / kSampleRate));
    const auto end = std::min(at + samples::kSampleChunkSamples, audio.size());
    (void)mic.try_send(samples::SampleChunk(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                            audio.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  const auto released = Clock::now();
  mic.reset();
  reader.join();
  RecordingFigures figures;
  figures.release_to_final = std::chrono::duration<double>(Clock::now() - released).count();
  const std::string lines = captured->contents();
  captured.reset();
  figures.passes = lines_starting(lines, "[stream] transcribing ");
  figures.cuts = lines_starting(lines, "[stream] cut at ");
  return figures;
}

int run_recordings(int argc, char** argv) {
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::filesystem::path dir = TALMORO_BENCH_MODEL_DIR;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--threads")
      threads = std::stoul(argv[i + 1]);
    else if (flag == "--model")
      dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: stream_bench --recordings [--threads N] [--model DIR]\n");
      return 2;
    }
  }
  if (!bench::ensure_full_model(dir)) return 1;
  tensor::set_thread_count(threads);
  auto model = WhisperModel::load({dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"},
                                  std::nullopt);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  runtime::Runtime rt;
  std::printf("threads: %zu (the random model never ends its text, so every pass decodes all 224 steps)\n",
              threads);
  for (const double seconds : {20.0, 120.0}) {
    const auto f = record(rt, *model, seconds, std::filesystem::temp_directory_path() / "stream_bench.log");
    std::printf("%3.0f s recording: %zu passes, %zu of them for cuts; release to final text %.1f s\n",
                seconds, f.passes, f.cuts, f.release_to_final);
    std::fflush(stdout);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--recordings") return run_recordings(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
