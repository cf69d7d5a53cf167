#include "whisper/model.h"

#include <fmt/format.h>

#include "platform/diagnostics.h"
#include "platform/regular_file.h"
#include "platform/utf8.h"
#include "tensor/backend.h"
#include "tensor/safetensors.h"
#include "whisper/mel.h"

namespace talmoro::whisper {
namespace {

using download::ModelError;

// "config.json" is a couple of kilobytes; the largest configurations of other models
// stay under a megabyte. A file beyond this is not one.
constexpr std::uint64_t kMaxConfigBytes = 4 << 20;

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxConfigBytes);
  if (!text) return text;
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(fmt::format("{} is not valid UTF-8", platform::path_text(path)));
  return text;
}

} // namespace

std::expected<SharedModel, ModelError> WhisperModel::load(const download::ModelPaths& paths,
                                                          std::optional<std::uint64_t> gpu_ordinal) {
  // 1. The device.
  tensor::Device device = tensor::Device::cpu();
  if (gpu_ordinal) {
    platform::diag("[whisper] Loading onto GPU {}", *gpu_ordinal);
    device = tensor::Device::cuda(*gpu_ordinal);
  } else {
    platform::diag_line("[whisper] Loading onto CPU");
  }
  auto backend = tensor::backend_for(device);
  if (!backend) return std::unexpected(ModelError::tensor(backend.error().message));

  // 2-3. The configuration.
  Config config;
  {
    auto text = read_text(paths.config);
    if (!text) return std::unexpected(ModelError::io(text.error()));
    auto parsed = Config::parse(*text);
    if (!parsed) return std::unexpected(ModelError::config(parsed.error()));
    config = std::move(*parsed);
  }

  // 4-5. The weights: the network serves the large matrices from the map in the
  // file's own precision and keeps the map open for as long as it lives.
  auto weights = tensor::SafeTensors::open(paths.weights);
  if (!weights) return std::unexpected(ModelError::tensor(weights.error().message));
  auto network = Network::build(*weights, config, *backend);
  if (!network) return std::unexpected(ModelError::tensor(network.error().message));

  // 6-7. The tokenizer and its special tokens.
  auto tokenizer = tokenizer::Tokenizer::from_file(paths.tokenizer);
  if (!tokenizer) return std::unexpected(ModelError::tokenizer(tokenizer.error()));
  std::uint32_t ids[6];
  const char* specials[6] = {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>",
                             "<|notimestamps|>",      "<|en|>",        "<|startofprev|>"};
  for (int i = 0; i < 6; ++i) {
    auto id = tokenizer->token_to_id(specials[i]);
    if (!id)
      return std::unexpected(ModelError::tokenizer(fmt::format("missing special token: {}", specials[i])));
    ids[i] = *id;
  }

  // 8-9.
  auto model = std::make_shared<runtime::AsyncMutex<WhisperModel>>(WhisperModel{
      .model = std::move(*network),
      .config = std::move(config),
      .tokenizer = std::move(*tokenizer),
      .mel_filters = load_mel_filters(),
      .device = device,
      .sot_token = ids[0],
      .eot_token = ids[1],
      .transcribe_token = ids[2],
      .no_timestamps_token = ids[3],
      .prev_token = ids[5],
  });
  return model;
}

} // namespace talmoro::whisper
