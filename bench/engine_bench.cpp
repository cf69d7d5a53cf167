// The speech engine on a full-size model (random weights in the shapes of
// "openai/whisper-large-v3-turbo", made on first use): the machine's sgemm rate,
// the engine's own GEMM rate and the memory bandwidth as references, then the model
// load, the log-mel front end, encode_chunk, the decoder's steps and the resident
// memory, each with its ratio to its bound.
//
//   build/release/bench/engine_bench [--threads N] [--model DIR] [--decoder-only PASSES]
//
// --decoder-only times only the decoder, PASSES times, on random audio features,
// after one encoder pass as the full run has: the figures of the first pass are
// the ones the full run prints; then the best first step and the best median of
// the later passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <sys/resource.h>

#include "bench_model.h"
#include "platform/diagnostics.h"
#include "tensor/cpu_backend.h"
#include "tensor/safetensors.h"
#include "tensor/thread_pool.h"
#include "whisper/mel.h"
#include "whisper/transcribe.h"

using namespace talmoro;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return 0;
}

// Starts a new peak for VmHWM.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double sgemm_gflops(int m, int n, int k) {
  std::vector<float> a(std::size_t(m) * k, 0.5f), b(std::size_t(k) * n, 0.25f), c(std::size_t(m) * n);
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f,
                c.data(), n);
    best = std::min(best, seconds_since(start));
  }
  return 2.0 * m * n * k / best / 1e9;
}

// Sum of a block with sixteen independent lanes, built for AVX2 as well and chosen
// at load time, so that memory and not arithmetic bounds it.
__attribute__((target_clones("avx2", "default"))) float block_sum(const float* p, std::size_t n) {
  float lanes[16] = {};
  for (std::size_t i = 0; i < n; i += 16)
    for (std::size_t l = 0; l < 16; ++l)
      lanes[l] += p[i + l];
  float s = 0;
  for (float l : lanes)
    s += l;
  return s;
}

// Read bandwidth: a vectorised float sum over `bytes`, on the engine's thread pool,
// best of several runs.
double read_bandwidth_gbs(std::size_t bytes, int runs) {
  const std::size_t n = bytes / sizeof(float) / 1024 * 1024;
  std::vector<float> data(n, 1.0f);
  double best = 1e30;
  volatile float sink = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    std::vector<float> partial(1024, 0.0f);
    tensor::parallel_for(1024, 1, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        const float* p = data.data() + c * (n / 1024);
        partial[c] = block_sum(p, n / 1024);
      }
    });
    best = std::min(best, seconds_since(start));
    sink = sink + partial[0];
  }
  return double(n * sizeof(float)) / best / 1e9;
}

// The same product as the engine's CPU back end runs it (tiles over the pool), best
// of several runs.
double engine_gemm_gflops(int runs) {
  auto backend = tensor::cpu_backend();
  tensor::Tensor x = backend->zeros({1500, 1280}), w = backend->zeros({5120, 1280}),
                 y = backend->zeros({1500, 5120});
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    backend->linear(x, w, nullptr, y, tensor::Epilogue::Store);
    best = std::min(best, seconds_since(start));
  }
  return 2.0 * 1500 * 1280 * 5120 / best / 1e9;
}

// The resident peak of the engine's own work: the references' buffers, made and
// freed between its parts, are left out.
class Peak {
public:
  void start() { kept_ = 0, reset_peak(); }
  // Around a reference's measure.
  void pause() { kept_ = std::max(kept_, status_mb("VmHWM:")); }
  void resume() { reset_peak(); }
  double mib() const { return std::max(kept_, status_mb("VmHWM:")); }

private:
  double kept_ = 0;
};

// The machine's references. On this kind of machine they drift by 10-20% within
// a run (other tenants share the memory and the cores), so each is measured again
// beside the figures it bounds, and the best of its measures counts: the bound is
// then the fastest the machine was seen to be.
struct References {
  Peak& peak;
  double gemm = 0, bandwidth = 0;

  void measure_gemm(int runs) {
    peak.pause();
    gemm = std::max(gemm, engine_gemm_gflops(runs));
    peak.resume();
  }
  // Over more than the decoder's weights, ten times the size of the caches.
  void measure_bandwidth(int runs) {
    peak.pause();
    bandwidth = std::max(bandwidth, read_bandwidth_gbs(std::size_t{384} << 20, runs));
    peak.resume();
  }
};

double encoder_flops(double d, double layers, double frames, double mels) {
  double t = frames / 2;
  double conv = 2 * frames * d * mels * 3 + 2 * t * d * d * 3;
  double per_layer = 2 * t * d * (3 * d) + 2 * 2 * t * t * d + 2 * t * d * d + 2 * 2 * t * d * 4 * d;
  return conv + layers * per_layer;
}

// The first decoding step: the audio's keys and values for every layer, then n
// tokens through the layers (causal self-attention, cross-attention over the
// audio) and the logits of the last.
double first_step_flops(double d, double layers, double n, double audio, double vocab) {
  double cross_kv = 2 * audio * d * 2 * d;
  double projections = 2 * n * d * (3 * d + d + d + d + 8 * d);
  double attention = 2 * 2 * n * (n + 1) / 2 * d + 2 * 2 * n * audio * d;
  return layers * (cross_kv + projections + attention) + 2 * d * vocab;
}

} // namespace

int main(int argc, char** argv) {
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::filesystem::path dir = TALMORO_BENCH_MODEL_DIR;
  int decoder_passes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--threads")
      threads = std::stoul(argv[i + 1]);
    else if (flag == "--model")
      dir = argv[i + 1];
    else if (flag == "--decoder-only")
      decoder_passes = std::max(1, std::stoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: engine_bench [--threads N] [--model DIR] [--decoder-only PASSES]\n");
      return 2;
    }
  }
  if (!bench::ensure_full_model(dir)) return 1;
  tensor::set_thread_count(threads);
  std::printf("threads: %zu\n", threads);

  // The references of this machine, with the same threads.
  openblas_set_num_threads(int(threads));
  double sgemm = sgemm_gflops(1500, 5120, 1280);
  tensor::set_thread_count(threads); // back to the engine's own setting
  Peak peak;
  References refs{peak};
  refs.measure_bandwidth(5);
  refs.measure_gemm(5);
  std::printf("sgemm 1500x1280x5120: %.0f GFLOP/s (OpenBLAS threads); %.0f GFLOP/s in the engine's tiles\n",
              sgemm, refs.gemm);
  std::printf("read bandwidth: %.1f GB/s\n", refs.bandwidth);

  // The file's precision: the decoder reads its weights as the file holds them.
  double weight_size = 4;
  if (auto st = tensor::SafeTensors::open(dir / "model.safetensors"))
    if (auto* info = st->find("model.decoder.embed_tokens.weight"))
      weight_size = double(tensor::element_size(info->dtype));

  reset_peak();
  auto start = Clock::now();
  auto model = whisper::WhisperModel::load(
      {dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"}, std::nullopt);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  double load = seconds_since(start);
  std::printf("load: %.2f s (%.2fx of 1 s), peak resident %.0f MiB, resident after %.0f MiB\n", load, load,
              status_mb("VmHWM:"), status_mb("VmRSS:"));

  auto guard = (*model)->lock();
  auto& m = *guard;
  const auto& c = m.config;
  std::vector<float> samples(480000);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (auto& s : samples)
    s = noise(rng);

  // The decoding loop of decode(), step by step, with a 220-token prompt: the first
  // step's time and the later steps' median and fastest. The read bandwidth is
  // measured again every 16 steps.
  struct Pass {
    double first, median, fastest;
    std::size_t prompt;
  };
  auto decode_pass = [&](const tensor::Tensor& features) {
    std::vector<std::uint32_t> tokens = {m.prev_token};
    for (int i = 0; i < 220; ++i)
      tokens.push_back(256 + std::uint32_t(i % 40));
    tokens.insert(tokens.end(), {m.sot_token, m.transcribe_token, m.no_timestamps_token});
    std::size_t prompt = tokens.size();
    std::vector<double> steps;
    for (int step = 0; step < 48; ++step) {
      if (step > 0 && step % 16 == 0) refs.measure_bandwidth(2);
      auto begin = Clock::now();
      auto hidden = m.model.decode(tokens, features, step == 0);
      auto logits = m.model.logits(*hidden);
      tokens.push_back(std::min(m.model.backend().argmax(*logits, 0), m.eot_token - 1));
      steps.push_back(seconds_since(begin));
    }
    std::vector<double> later(steps.begin() + 1, steps.end());
    std::sort(later.begin(), later.end());
    return Pass{steps[0], later[later.size() / 2], later.front(), prompt};
  };
  const double d = double(c.d_model);
  // A later step reads the self-attention, cross-attention query and output and MLP
  // weights of every layer (14 d²) and the token table for the logits.
  const double weight_bytes =
      weight_size * (double(c.decoder_layers) * 14 * d * d + double(c.vocab_size) * d);
  auto report = [&](const Pass& p, std::size_t audio) {
    double first_flops =
        first_step_flops(d, double(c.decoder_layers), double(p.prompt), double(audio), double(c.vocab_size));
    double first_bound = first_flops / (refs.gemm * 1e9);
    double read_time = weight_bytes / (refs.bandwidth * 1e9);
    std::printf("decode: first step %.1f ms, %.1f GFLOP at the engine's GEMM rate %.1f ms -> %.2fx\n",
                1e3 * p.first, first_flops / 1e9, 1e3 * first_bound, p.first / first_bound);
    std::printf("decode: later steps median %.2f ms (fastest %.2f); weights %.0f MB read at %.1f GB/s in "
                "%.2f ms -> %.2fx\n",
                1e3 * p.median, 1e3 * p.fastest, weight_bytes / 1e6, refs.bandwidth, 1e3 * read_time,
                p.median / read_time);
  };
  // The references measured again after the figures they bound, and printed.
  auto measure_again = [&] {
    refs.measure_gemm(3);
    refs.measure_bandwidth(3);
    std::printf("references, best of the run: %.0f GFLOP/s in the engine's tiles, read bandwidth %.1f GB/s\n",
                refs.gemm, refs.bandwidth);
  };

  peak.start();
  if (decoder_passes > 0) {
    std::vector<float> values(std::size_t(c.max_source_positions) * c.d_model);
    for (auto& v : values)
      v = noise(rng);
    auto features = m.model.backend().from_vector(values, {c.max_source_positions, c.d_model});
    (void)whisper::encode_chunk(m, samples);
    std::vector<Pass> passes;
    for (int pass = 0; pass < decoder_passes; ++pass)
      passes.push_back(decode_pass(features));
    measure_again();
    report(passes[0], features.rows());
    Pass best{1e30, 1e30, 1e30, 0};
    for (const Pass& p : passes)
      best = {std::min(best.first, p.first), std::min(best.median, p.median),
              std::min(best.fastest, p.fastest), p.prompt};
    std::printf("best of %d passes:\n", decoder_passes);
    report(best, features.rows());
  } else {
    start = Clock::now();
    auto mel = whisper::log_mel_spectrogram(samples, m.mel_filters, c.num_mel_bins);
    std::printf("log-mel of 480000 samples: %.1f ms\n", 1e3 * seconds_since(start));

    auto features = whisper::encode_chunk(m, samples); // warms up
    refs.measure_gemm(3);
    double encode = 1e30;
    for (int run = 0; run < 2; ++run) {
      start = Clock::now();
      features = whisper::encode_chunk(m, samples);
      encode = std::min(encode, seconds_since(start));
    }
    auto input =
        m.model.backend().narrow(m.model.backend().from_vector(mel, {1, 128, mel.size() / 128}), 2, 0, 3000);
    double encoder = 1e30;
    for (int run = 0; run < 2; ++run) {
      start = Clock::now();
      auto out = m.model.encode(input);
      encoder = std::min(encoder, seconds_since(start));
    }
    // The decoder right after the encoder, as a transcription runs them.
    Pass pass = decode_pass(*features);
    measure_again();
    double flops = encoder_flops(d, double(c.encoder_layers), 3000, double(c.num_mel_bins));
    std::printf("encode_chunk: %.2f s; encoder alone %.2f s, %.0f GFLOP/s = %.0f%% of sgemm, %.0f%% of the "
                "engine's GEMM rate\n",
                encode, encoder, flops / encoder / 1e9, 100 * flops / encoder / 1e9 / sgemm,
                100 * flops / encoder / 1e9 / refs.gemm);
    report(pass, features->rows());
  }
  double peak_gb = peak.mib() * (1 << 20) / 1e9;
  std::printf("peak resident during the pass: %.0f MiB = %.2f GB (%.2fx of 2.2 GB); resident now %.0f MiB\n",
              peak.mib(), peak_gb, peak_gb / 2.2, status_mb("VmRSS:"));

  // Idle from when the pool's workers have stopped waiting for more work (they
  // wait a millisecond after a job before they sleep).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("CPU time used in 1 s idle after the pass: %.3f s\n", cpu_seconds() - before);
  return 0;
}
