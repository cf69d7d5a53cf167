// The loaded speech engine: network, configuration, tokenizer, mel filter bank and
// the special-token ids, shared behind an async lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "download/model_error.h"
#include "download/model_paths.h"
#include "runtime/async_mutex.h"
#include "tensor/device.h"
#include "tokenizer/tokenizer.h"
#include "whisper/config.h"
#include "whisper/network.h"

namespace talmoro::whisper {

struct WhisperModel;
using SharedModel = std::shared_ptr<runtime::AsyncMutex<WhisperModel>>;

struct WhisperModel {
  Network model;
  Config config;
  tokenizer::Tokenizer tokenizer;
  std::vector<float> mel_filters; // 128 bands x 201 bins
  tensor::Device device;
  std::uint32_t sot_token = 0;           // "<|startoftranscript|>"
  std::uint32_t eot_token = 0;           // "<|endoftext|>"
  std::uint32_t transcribe_token = 0;    // "<|transcribe|>"
  std::uint32_t no_timestamps_token = 0; // "<|notimestamps|>"
  std::uint32_t prev_token = 0;          // "<|startofprev|>"

  // Loads the three model files onto the CPU, or onto the CUDA device of
  // `gpu_ordinal`. Blocking; takes seconds for the full-size model.
  static std::expected<SharedModel, download::ModelError> load(const download::ModelPaths& paths,
                                                               std::optional<std::uint64_t> gpu_ordinal);
};

} // namespace talmoro::whisper
