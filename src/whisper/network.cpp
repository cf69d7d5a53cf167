#include "whisper/network.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace talmoro::whisper {

using tensor::Backend;
using tensor::Epilogue;
using tensor::Error;
using tensor::Failure;
using tensor::Shape;
using tensor::Tensor;
using tensor::View;

namespace {

constexpr float kLayerNormEps = 1e-5f;

struct Norm {
  Tensor gamma, beta;
};

struct Linear {
  Tensor weight; // (out, in)
  Tensor bias;   // (out), or empty
  const Tensor* bias_or_null() const { return bias.empty() ? nullptr : &bias; }
};

// The queries, keys and values of an attention block are three products of the
// same input. The encoder keeps three weights, served in place from the file, where
// the three are not adjacent: its products are large, and a fused copy would cost
// the load a quarter of the model.
struct Attention {
  Linear q, k, v; // k has no bias
};

struct EncoderLayer {
  Norm attn_norm;
  Attention attn;
  Linear attn_out;
  Norm mlp_norm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm self_norm;
  // A decoding step is dozens of small products in a row, each a hand-over to the
  // pool: the self-attention's three are one (3d, d) product of a fused copy,
  // which is small.
  Linear self_qkv;
  Linear self_out;
  Norm cross_norm;
  Attention cross_attn; // keys and values of the audio, queries of the tokens
  Linear cross_out;
  Norm mlp_norm;
  Linear fc1, fc2;

  Tensor self_cache;  // keys and values of the tokens so far (a back-end key-value cache)
  Tensor cross_cache; // keys and values of the audio positions
};

// Loads the weights of one model prefix, naming the first missing or misshapen one.
// The matrices keep the file's precision, served from the map where the back end
// can; biases, norms and position tables, a few MB, become F32.
class Loader {
public:
  Loader(const tensor::SafeTensors& st, Backend& backend) : st_(st), backend_(backend) {}

  Tensor get(const std::string& name, Shape shape) {
    auto t = st_.load(name, shape, backend_);
    if (!t) throw Failure(t.error().message);
    return *t;
  }
  Tensor matrix(const std::string& name, Shape shape) {
    auto t = st_.weights(name, shape, backend_, read_now);
    if (!t) throw Failure(t.error().message);
    return *t;
  }
  Norm norm(const std::string& prefix, std::size_t d) {
    return {get(prefix + ".weight", {d}), get(prefix + ".bias", {d})};
  }
  Linear linear(const std::string& prefix, std::size_t out, std::size_t in, bool bias = true) {
    return {matrix(prefix + ".weight", {out, in}), bias ? get(prefix + ".bias", {out}) : Tensor()};
  }
  Attention attention(const std::string& prefix, std::size_t d) {
    return {linear(prefix + ".q_proj", d, d), linear(prefix + ".k_proj", d, d, false),
            linear(prefix + ".v_proj", d, d)};
  }
  // The three as one weight; the keys' part of the bias is zeros.
  Linear fused(const std::string& prefix, std::size_t d) {
    Attention a = attention(prefix, d);
    Tensor weights[] = {a.q.weight, a.k.weight, a.v.weight};
    Tensor biases[] = {a.q.bias, backend_.zeros({d}), a.v.bias};
    return {backend_.concat(weights), backend_.concat(biases)};
  }

  // Whether the pages of matrices served from the map are read at load (see
  // SafeTensors::weights).
  bool read_now = false;

private:
  const tensor::SafeTensors& st_;
  Backend& backend_;
};

void check_config(const Config& c) {
  auto positive = [](std::uint64_t v, const char* name) {
    if (v == 0) throw Failure(fmt::format("the configuration's {} is 0", name));
  };
  positive(c.num_mel_bins, "num_mel_bins");
  positive(c.max_source_positions, "max_source_positions");
  positive(c.d_model, "d_model");
  positive(c.encoder_attention_heads, "encoder_attention_heads");
  positive(c.decoder_attention_heads, "decoder_attention_heads");
  positive(c.vocab_size, "vocab_size");
  positive(c.max_target_positions, "max_target_positions");
  if (c.d_model % c.encoder_attention_heads != 0 || c.d_model % c.decoder_attention_heads != 0)
    throw Failure(fmt::format("d_model {} is not divisible by the attention heads ({} encoder, {} decoder)",
                              c.d_model, c.encoder_attention_heads, c.decoder_attention_heads));
  // Sizes far beyond any Whisper are refused before they reach an allocation.
  constexpr std::uint64_t kLimit = 1u << 20;
  for (auto v : {c.num_mel_bins, c.max_source_positions, c.d_model, c.encoder_layers, c.vocab_size,
                 c.max_target_positions, c.decoder_layers})
    if (v > kLimit) throw Failure(fmt::format("the configuration's size {} is beyond any Whisper model", v));
}

template <typename F> auto guarded(F&& f) -> std::expected<decltype(f()), Error> {
  try {
    return f();
  } catch (const Failure& e) {
    return std::unexpected(Error{e.what()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory"});
  }
}

} // namespace

struct Network::Impl {
  Config config;
  std::shared_ptr<Backend> backend;
  std::size_t d = 0;

  Linear conv1, conv2;
  Tensor encoder_positions;
  std::vector<EncoderLayer> encoder;
  Norm encoder_norm;

  Tensor token_embedding; // (vocab, d); also the output projection
  Tensor decoder_positions;
  std::vector<DecoderLayer> decoder;
  Norm decoder_norm;

  // What the decoder caches hold: the token sequence whose keys and values are in
  // the self-attention caches, and the audio features of the cross-attention caches.
  std::vector<std::uint32_t> cached_tokens;
  Tensor cached_audio;

  // Encoder and decoder activations (and the audio's keys and values on their way
  // to the caches), kept between passes and steps.
  struct {
    Tensor x, norm, q, k, v, attn, mlp;
  } enc;
  struct {
    Tensor audio_k, audio_v, x, norm, qkv, q, attn, mlp;
  } dec;

  Backend& b() { return *backend; }
  std::size_t head_dim() const { return d / config.decoder_attention_heads; }

  // Working memory that grows to the largest shape asked for and is then reused,
  // so that passes and decoding steps do not map and clear fresh pages each time.
  Tensor scratch(Tensor& slot, Shape shape) {
    std::size_t need = Tensor(nullptr, shape).numel();
    if (slot.empty() || slot.numel() < need) slot = b().zeros({need});
    return slot.leading(std::move(shape));
  }

  Tensor encode(const Tensor& mel) {
    if (mel.rank() != 3 || mel.dim(0) != 1 || mel.dim(1) != config.num_mel_bins)
      throw Failure(fmt::format("encoder input of shape {} is not (1, {}, frames)",
                                tensor::shape_text(mel.shape()), config.num_mel_bins));
    std::size_t frames = mel.dim(2);
    if (frames == 0) throw Failure("encoder input has no frames");
    std::size_t positions = (frames - 1) / 2 + 1;
    if (positions > config.max_source_positions)
      throw Failure(
          fmt::format("{} frames exceed the encoder's {} positions", frames, config.max_source_positions));
    Tensor input = b().transpose(mel).reshaped({frames, config.num_mel_bins});
    Tensor h1 = b().zeros({frames, d});
    b().conv1d(input, conv1.weight, conv1.bias, 3, 1, 1, h1, Epilogue::Gelu);
    Tensor x = scratch(enc.x, {positions, d});
    b().conv1d(h1, conv2.weight, conv2.bias, 3, 2, 1, x, Epilogue::Gelu);
    h1 = Tensor();
    b().add_rows(x, encoder_positions, 0);

    Tensor norm = scratch(enc.norm, {positions, d});
    Tensor q = scratch(enc.q, {positions, d});
    Tensor k = scratch(enc.k, {positions, d});
    Tensor v = scratch(enc.v, {positions, d});
    Tensor attn = scratch(enc.attn, {positions, d});
    Tensor mlp = scratch(enc.mlp, {positions, 4 * d});
    for (auto& layer : encoder) {
      b().layer_norm(x, layer.attn_norm.gamma, layer.attn_norm.beta, kLayerNormEps, norm);
      project(layer.attn.q, norm, q);
      project(layer.attn.k, norm, k);
      project(layer.attn.v, norm, v);
      b().attention(View::all(q), View::all(k), View::all(v), positions, config.encoder_attention_heads,
                    std::nullopt, attn);
      b().linear(attn, layer.attn_out.weight, layer.attn_out.bias_or_null(), x, Epilogue::Accumulate);
      b().layer_norm(x, layer.mlp_norm.gamma, layer.mlp_norm.beta, kLayerNormEps, norm);
      b().linear(norm, layer.fc1.weight, layer.fc1.bias_or_null(), mlp, Epilogue::Gelu);
      b().linear(mlp, layer.fc2.weight, layer.fc2.bias_or_null(), x, Epilogue::Accumulate);
    }
    Tensor out = b().zeros({positions, d});
    b().layer_norm(x, encoder_norm.gamma, encoder_norm.beta, kLayerNormEps, out);
    return out;
  }

  // The decoder's caches and working memory at their largest shapes, made with the
  // network: the first decoding step of a process would otherwise wait for a
  // hundred MB of fresh pages.
  void reserve_decoder() {
    const std::size_t audio = config.max_source_positions, n = config.max_target_positions;
    for (Tensor* slot : {&dec.audio_k, &dec.audio_v})
      scratch(*slot, {audio, d});
    for (auto& layer : decoder) {
      layer.cross_cache = b().kv_cache(audio, config.decoder_attention_heads, head_dim());
      layer.self_cache = b().kv_cache(n, config.decoder_attention_heads, head_dim());
    }
    for (Tensor* slot : {&dec.x, &dec.norm, &dec.q, &dec.attn})
      scratch(*slot, {n, d});
    scratch(dec.qkv, {n, 3 * d});
    scratch(dec.mlp, {n, 4 * d});
  }

  void project(const Linear& l, const Tensor& x, const Tensor& y) {
    b().linear(x, l.weight, l.bias_or_null(), y, Epilogue::Store);
  }

  void reset() {
    cached_tokens.clear();
    cached_audio = Tensor();
  }

  Tensor decode(std::span<const std::uint32_t> tokens, const Tensor& audio, bool flush) {
    if (tokens.empty()) throw Failure("no tokens to decode");
    if (audio.rank() != 2 || audio.cols() != d || audio.rows() == 0)
      throw Failure(fmt::format("audio features of shape {} are not (positions, {})",
                                tensor::shape_text(audio.shape()), d));
    if (tokens.size() > config.max_target_positions)
      throw Failure(fmt::format("{} tokens exceed the decoder's {} positions", tokens.size(),
                                config.max_target_positions));
    if (flush || cached_audio.storage() != audio.storage() || cached_audio.shape() != audio.shape()) {
      reset();
      // The audio's keys and values, once for every decoding step of this pass.
      Tensor k = scratch(dec.audio_k, {audio.rows(), d}), v = scratch(dec.audio_v, {audio.rows(), d});
      for (auto& layer : decoder) {
        project(layer.cross_attn.k, audio, k);
        project(layer.cross_attn.v, audio, v);
        if (layer.cross_cache.empty() || layer.cross_cache.dim(2) != audio.rows())
          layer.cross_cache = b().kv_cache(audio.rows(), config.decoder_attention_heads, head_dim());
        b().store_kv(View::all(k), View::all(v), layer.cross_cache, 0);
      }
      cached_audio = audio;
    }
    // Positions already in the caches for the same leading tokens are not computed
    // again; the last one always is, since its hidden state is the result.
    std::size_t past =
        std::mismatch(cached_tokens.begin(), cached_tokens.end(), tokens.begin(), tokens.end()).first -
        cached_tokens.begin();
    past = std::min(past, tokens.size() - 1);
    cached_tokens.resize(past);
    std::size_t n = tokens.size() - past;

    Tensor x = scratch(dec.x, {n, d});
    b().embed(tokens.subspan(past), token_embedding, decoder_positions, past, x);
    Tensor norm = scratch(dec.norm, {n, d});
    Tensor qkv = scratch(dec.qkv, {n, 3 * d});
    Tensor q = scratch(dec.q, {n, d});
    Tensor attn = scratch(dec.attn, {n, d});
    Tensor mlp = scratch(dec.mlp, {n, 4 * d});
    // `rows` positions from `first` on go through each layer.
    std::size_t rows = n, first = past;
    for (std::size_t i = 0; i < decoder.size(); ++i) {
      auto& layer = decoder[i]; // its self-attention cache is made with the network
      b().layer_norm(x, layer.self_norm.gamma, layer.self_norm.beta, kLayerNormEps, norm);
      project(layer.self_qkv, norm, qkv);
      b().store_kv({&qkv, d, d}, {&qkv, 2 * d, d}, layer.self_cache, first);
      if (i + 1 == decoder.size() && rows > 1) {
        // With the last layer's keys and values cached, the rest of that layer
        // serves only the last position, whose hidden state is the result: for a
        // prompt, a tenth of the first step's work.
        qkv = b().narrow(qkv, 0, rows - 1, 1);
        x = b().narrow(x, 0, rows - 1, 1);
        first += rows - 1;
        rows = 1;
        norm = norm.leading({1, d});
        q = q.leading({1, d});
        attn = attn.leading({1, d});
        mlp = mlp.leading({1, 4 * d});
      }
      b().cached_attention({&qkv, 0, d}, layer.self_cache, first + rows, first, attn);
      b().linear(attn, layer.self_out.weight, layer.self_out.bias_or_null(), x, Epilogue::Accumulate);

      b().layer_norm(x, layer.cross_norm.gamma, layer.cross_norm.beta, kLayerNormEps, norm);
      project(layer.cross_attn.q, norm, q);
      b().cached_attention(View::all(q), layer.cross_cache, audio.rows(), std::nullopt, attn);
      b().linear(attn, layer.cross_out.weight, layer.cross_out.bias_or_null(), x, Epilogue::Accumulate);

      b().layer_norm(x, layer.mlp_norm.gamma, layer.mlp_norm.beta, kLayerNormEps, norm);
      b().linear(norm, layer.fc1.weight, layer.fc1.bias_or_null(), mlp, Epilogue::Gelu);
      b().linear(mlp, layer.fc2.weight, layer.fc2.bias_or_null(), x, Epilogue::Accumulate);
    }
    cached_tokens.assign(tokens.begin(), tokens.end());
    Tensor last = b().narrow(x, 0, rows - 1, 1);
    Tensor out = b().zeros({1, d});
    b().layer_norm(last, decoder_norm.gamma, decoder_norm.beta, kLayerNormEps, out);
    return out;
  }

  Tensor logits(const Tensor& hidden) {
    if (hidden.cols() != d) throw Failure("hidden state has the wrong width");
    Tensor out = b().zeros({hidden.rows(), config.vocab_size});
    b().linear(hidden, token_embedding, nullptr, out, Epilogue::Store);
    return out;
  }
};

std::expected<Network, Error> Network::build(const tensor::SafeTensors& weights, const Config& config,
                                             std::shared_ptr<Backend> backend) {
  return guarded([&] {
    check_config(config);
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->backend = backend;
    const std::size_t d = config.d_model, ffn = 4 * d;
    impl->d = d;
    Loader load(weights, *backend);

    const std::string enc = "model.encoder.";
    impl->conv1 = {load.matrix(enc + "conv1.weight", {d, config.num_mel_bins, 3}),
                   load.get(enc + "conv1.bias", {d})};
    impl->conv2 = {load.matrix(enc + "conv2.weight", {d, d, 3}), load.get(enc + "conv2.bias", {d})};
    impl->encoder_positions = load.get(enc + "embed_positions.weight", {config.max_source_positions, d});
    for (std::size_t i = 0; i < config.encoder_layers; ++i) {
      std::string p = enc + "layers." + std::to_string(i) + ".";
      EncoderLayer l;
      l.attn_norm = load.norm(p + "self_attn_layer_norm", d);
      l.attn = load.attention(p + "self_attn", d);
      l.attn_out = load.linear(p + "self_attn.out_proj", d, d);
      l.mlp_norm = load.norm(p + "final_layer_norm", d);
      l.fc1 = load.linear(p + "fc1", ffn, d);
      l.fc2 = load.linear(p + "fc2", d, ffn);
      impl->encoder.push_back(std::move(l));
    }
    impl->encoder_norm = load.norm(enc + "layer_norm", d);

    const std::string dec = "model.decoder.";
    // The decoder's weights are read at load: the first decoding step would
    // otherwise pay for the first read of a few hundred MB of pages. The encoder's
    // are not, as the load would then take longer than a first pass gains.
    load.read_now = true;
    impl->token_embedding = load.matrix(dec + "embed_tokens.weight", {config.vocab_size, d});
    impl->decoder_positions = load.get(dec + "embed_positions.weight", {config.max_target_positions, d});
    for (std::size_t i = 0; i < config.decoder_layers; ++i) {
      std::string p = dec + "layers." + std::to_string(i) + ".";
      DecoderLayer l;
      l.self_norm = load.norm(p + "self_attn_layer_norm", d);
      l.self_qkv = load.fused(p + "self_attn", d);
      l.self_out = load.linear(p + "self_attn.out_proj", d, d);
      l.cross_norm = load.norm(p + "encoder_attn_layer_norm", d);
      l.cross_attn = load.attention(p + "encoder_attn", d);
      l.cross_out = load.linear(p + "encoder_attn.out_proj", d, d);
      l.mlp_norm = load.norm(p + "final_layer_norm", d);
      l.fc1 = load.linear(p + "fc1", ffn, d);
      l.fc2 = load.linear(p + "fc2", d, ffn);
      impl->decoder.push_back(std::move(l));
    }
    impl->decoder_norm = load.norm(dec + "layer_norm", d);
    impl->reserve_decoder();
    return Network(std::move(impl));
  });
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

tensor::Backend& Network::backend() const { return *impl_->backend; }
const Config& Network::config() const { return impl_->config; }
void Network::reset_caches() { impl_->reset(); }

std::expected<Tensor, Error> Network::encode(const Tensor& mel) {
  return guarded([&] { return impl_->encode(mel); });
}

std::expected<Tensor, Error> Network::decode(std::span<const std::uint32_t> tokens,
                                             const Tensor& audio_features, bool flush) {
  return guarded([&] {
    try {
      return impl_->decode(tokens, audio_features, flush);
    } catch (...) {
      impl_->reset(); // a half-written cache must not be trusted by the next call
      throw;
    }
  });
}

std::expected<Tensor, Error> Network::logits(const Tensor& hidden) {
  return guarded([&] { return impl_->logits(hidden); });
}

} // namespace talmoro::whisper
