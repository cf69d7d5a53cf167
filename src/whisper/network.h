// The Whisper encoder-decoder network on a tensor back end, built from its weights
// in the published layout ("model.encoder.*", "model.decoder.*"; the output
// projection shares the token embedding).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "whisper/config.h"

namespace talmoro::whisper {

class Network {
public:
  // Checks every weight's presence and shape against the configuration and puts
  // the weights on the back end: the matrices in the file's precision (on the CPU
  // served from the file's map, which the network then keeps open), the rest as
  // 32-bit floats.
  static std::expected<Network, tensor::Error> build(const tensor::SafeTensors& weights, const Config& config,
                                                     std::shared_ptr<tensor::Backend> backend);

  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  ~Network();

  tensor::Backend& backend() const;
  const Config& config() const;

  // Forgets the decoder's self-attention keys and values and the audio's
  // cross-attention keys and values.
  void reset_caches();

  // The encoder: a log-mel spectrogram (1, num_mel_bins, frames) becomes the audio
  // features (frames / 2, d_model).
  std::expected<tensor::Tensor, tensor::Error> encode(const tensor::Tensor& mel);

  // The decoder over the whole token sequence `tokens` and the audio features; gives
  // the final hidden state of the last position (1, d_model). With `flush` the
  // caches are dropped first; without it, positions whose keys and values are
  // cached from an earlier call with the same leading tokens and the same audio
  // features are not computed again.
  std::expected<tensor::Tensor, tensor::Error> decode(std::span<const std::uint32_t> tokens,
                                                      const tensor::Tensor& audio_features, bool flush);

  // Vocabulary logits (1, vocab_size) of a hidden state (1, d_model).
  std::expected<tensor::Tensor, tensor::Error> logits(const tensor::Tensor& hidden);

private:
  struct Impl;
  explicit Network(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace talmoro::whisper
