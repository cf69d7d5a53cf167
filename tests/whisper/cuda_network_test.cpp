// The tiny model encoded and decoded by the CUDA back end (against the stand-in
// driver, which runs the kernels' host build) gives what the CPU back end gives.
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tensor/cpu_backend.h"
#include "tensor/cuda_test_support.h"
#include "whisper/network.h"

namespace talmoro::whisper {
namespace {

constexpr std::uint32_t kSot = 50258, kTranscribe = 50360, kNoTimestamps = 50364;

void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0f, std::abs(want[i]))) << what << " at " << i;
}

TEST(CudaNetwork, TinyModelEncodesAndDecodesAsOnTheCpu) {
  ASSERT_TRUE(testing::fake_cuda_loaded()) << "the stand-in CUDA driver is not loaded";
  testing::script_fake_cuda();
  const auto dir = std::filesystem::path(TALMORO_BUILD_DIR) / "test-models" / "tiny";
  std::ifstream in(dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  const Config config = *Config::parse(text.str());
  auto weights = tensor::SafeTensors::open(dir / "model.safetensors");
  ASSERT_TRUE(weights);
  auto gpu_backend = tensor::make_cuda_backend(0, testing::cuda_kernels_image());
  ASSERT_TRUE(gpu_backend) << gpu_backend.error().message;
  auto gpu = Network::build(*weights, config, *gpu_backend);
  ASSERT_TRUE(gpu) << gpu.error().message;
  auto cpu = Network::build(*weights, config, tensor::cpu_backend());
  ASSERT_TRUE(cpu);

  std::vector<float> mel(config.num_mel_bins * 3000);
  for (std::size_t i = 0; i < mel.size(); ++i)
    mel[i] = float(std::sin(0.37 * double(i)) * 0.8 + 0.1);
  auto& gb = gpu->backend();
  auto& cb = cpu->backend();
  auto gpu_features = gpu->encode(gb.from_vector(mel, {1, config.num_mel_bins, 3000}));
  ASSERT_TRUE(gpu_features) << gpu_features.error().message;
  auto cpu_features = cpu->encode(cb.from_vector(mel, {1, config.num_mel_bins, 3000}));
  ASSERT_TRUE(cpu_features);
  expect_close(gb.to_vector(*gpu_features), cb.to_vector(*cpu_features), "audio features");

  // Greedy decoding with the key-value caches: a prompt, then a token at a time.
  // The host waits for the device twice a step, whatever the number of layers: the
  // step's token goes up, its choice comes back.
  std::vector<std::uint32_t> gpu_tokens = {kSot, kTranscribe, kNoTimestamps}, cpu_tokens = gpu_tokens;
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE(step);
    const FakeCudaCounters before = testing::fake_cuda_counters();
    auto gh = gpu->decode(gpu_tokens, *gpu_features, step == 0);
    ASSERT_TRUE(gh) << gh.error().message;
    auto gl = gpu->logits(*gh);
    ASSERT_TRUE(gl) << gl.error().message;
    const std::uint32_t token = gb.argmax(*gl, 0);
    EXPECT_LE(testing::fake_cuda_counters().waits - before.waits, 2u);

    auto ch = cpu->decode(cpu_tokens, *cpu_features, step == 0);
    ASSERT_TRUE(ch);
    auto cl = cpu->logits(*ch);
    ASSERT_TRUE(cl);
    expect_close(gb.to_vector(*gl), cb.to_vector(*cl), "logits");
    gpu_tokens.push_back(token);
    cpu_tokens.push_back(cb.argmax(*cl, 0));
  }
  EXPECT_EQ(gpu_tokens, cpu_tokens);
}

} // namespace
} // namespace talmoro::whisper
