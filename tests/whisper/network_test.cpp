// The network against a plain double-precision computation written from the
// published architecture, on the tiny random model; and the scripted model's chain.
#include "whisper/network.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tensor/cpu_backend.h"

namespace talmoro::whisper {
namespace {

using tensor::Tensor;
using Matrix = std::vector<double>; // row-major, with the width carried alongside

// The test models are read from a "test-models" folder under the build directory, one subfolder
// per model name.
std::filesystem::path model_dir(const char* name) {
  return std::filesystem::path(TALMORO_BUILD_DIR) / "test-models" / name;
}

// Reads all of config.json into one string and hands it to Config::parse, then dereferences the
// parsed result.
Config read_config(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  return *Config::parse(text.str());
}

// Keeps the config and weights alive next to the network, because Reference holds references to
// both and must not outlive this struct.
struct Loaded {
  Config config;
  tensor::SafeTensors weights;
  Network net;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed build still reports its error message.
Loaded load(const char* name) {
  auto dir = model_dir(name);
  Config config = read_config(dir);
  auto st = tensor::SafeTensors::open(dir / "model.safetensors");
  EXPECT_TRUE(st);
  auto net = Network::build(*st, config, tensor::cpu_backend());
  EXPECT_TRUE(net) << net.error().message;
  return {config, std::move(*st), std::move(*net)};
}

// The reference: straight loops in double precision.
class Reference {
public:
  // Holds references to the weights and config rather than copies, and keeps d_model as d_ because
  // nearly every loop uses it.
  Reference(const tensor::SafeTensors& st, const Config& c) : st_(st), c_(c), d_(c.d_model) {}

  // The mel input arrives band-major (index m * frames + t), as the network's {1, bins, frames}
  // tensor is laid out; it is turned into time-major rows first.
  Matrix encode(const std::vector<float>& mel, std::size_t frames) const {
    std::size_t n_mels = c_.num_mel_bins;
    Matrix x(frames * n_mels); // time-major
    for (std::size_t m = 0; m < n_mels; ++m)
      for (std::size_t t = 0; t < frames; ++t)
        x[t * n_mels + m] = mel[m * frames + t];
    // The first convolution has stride 1, so its output has `frames` rows of width d_.
    Matrix h = conv(x, frames, n_mels, "model.encoder.conv1", 1);
    // Rows left after the stride-2 convolution; with frames = 300 this is 299 / 2 + 1 = 150, the
    // frames / 2 the test expects.
    std::size_t t2 = (frames - 1) / 2 + 1;
    h = conv(h, frames, d_, "model.encoder.conv2", 2);
    auto pos = w("model.encoder.embed_positions.weight");
    // Only the first t2 rows of the position table are added, so the table must hold at least t2
    // rows.
    for (std::size_t i = 0; i < t2 * d_; ++i)
      h[i] += pos[i];
    // Each layer is pre-norm: normalise, attend, then add the result back to h; mlp then does the
    // same with its own norm.
    for (std::size_t l = 0; l < c_.encoder_layers; ++l) {
      std::string p = "model.encoder.layers." + std::to_string(l) + ".";
      Matrix n = norm(h, p + "self_attn_layer_norm");
      add(h, attention(n, n, t2, t2, p + "self_attn", c_.encoder_attention_heads, false));
      mlp(h, p);
    }
    // The final norm is applied to every row, and decode_logits uses this output directly as the
    // audio for cross-attention.
    return norm(h, "model.encoder.layer_norm");
  }

  // Logits of the last position for the whole token sequence.
  Matrix decode_logits(const std::vector<std::uint32_t>& tokens, const Matrix& audio,
                       std::size_t audio_rows) const {
    // Position i of the token sequence uses row i of the decoder position table.
    std::size_t n = tokens.size();
    auto emb = w("model.decoder.embed_tokens.weight");
    auto pos = w("model.decoder.embed_positions.weight");
    Matrix h(n * d_);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d_; ++j)
        h[i * d_ + j] = emb[tokens[i] * d_ + j] + pos[i * d_ + j];
    for (std::size_t l = 0; l < c_.decoder_layers; ++l) {
      std::string p = "model.decoder.layers." + std::to_string(l) + ".";
      Matrix nrm = norm(h, p + "self_attn_layer_norm");
      // Self-attention is causal, so each token only sees itself and the tokens before it.
      add(h, attention(nrm, nrm, n, n, p + "self_attn", c_.decoder_attention_heads, true));
      nrm = norm(h, p + "encoder_attn_layer_norm");
      // Cross-attention takes its keys and values from the audio rows and is not causal; the audio
      // is not normalised again here.
      add(h, attention(nrm, audio, n, audio_rows, p + "encoder_attn", c_.decoder_attention_heads, false));
      mlp(h, p);
    }
    // Only the last row is kept; since norm works row by row, normalising this row alone gives the
    // same result as normalising every row.
    Matrix last(h.end() - static_cast<long>(d_), h.end());
    last = norm(last, "model.decoder.layer_norm");
    // Output weights are tied to the token embedding: each logit is the dot product of the last
    // row with one embedding row, with no bias.
    Matrix logits(c_.vocab_size);
    for (std::size_t v = 0; v < c_.vocab_size; ++v)
      for (std::size_t j = 0; j < d_; ++j)
        logits[v] += last[j] * emb[v * d_ + j];
    return logits;
  }

private:
  // Reads each tensor once and then serves it from cache_. The return is by value, so callers get
  // their own copy in double precision.
  Matrix w(const std::string& name) const {
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    auto v = st_.read(name);
    EXPECT_TRUE(v) << name;
    return cache_[name] = Matrix(v->begin(), v->end());
  }

  // The exact erf form of GELU, not the tanh approximation.
  static double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

  // Kernel 3, padding 1, GELU; x is (t, c_in) time-major.
  Matrix conv(const Matrix& x, std::size_t t_in, std::size_t c_in, const std::string& p,
              std::size_t stride) const {
    auto wt = w(p + ".weight"), b = w(p + ".bias");
    // With padding 1 and kernel 3: t_in = 300 gives 300 rows at stride 1 and (299) / 2 + 1 = 150
    // at stride 2.
    std::size_t t_out = (t_in - 1) / stride + 1;
    Matrix y(t_out * d_);
    for (std::size_t t = 0; t < t_out; ++t)
      for (std::size_t o = 0; o < d_; ++o) {
        double s = b[o];
        for (std::size_t c = 0; c < c_in; ++c)
          for (std::size_t k = 0; k < 3; ++k) {
            // Padding 1 moves each window one step left. For t = 0 and k = 0, src is -1 and is
            // skipped, which acts as a zero.
            long src = long(t * stride + k) - 1;
            // Weights are laid out as (out channel, in channel, kernel tap), flattened.
            if (src >= 0 && src < long(t_in)) s += wt[(o * c_in + c) * 3 + k] * x[src * c_in + c];
          }
        y[t * d_ + o] = gelu(s);
      }
    return y;
  }

  // Layer norm over each row of width d_. It uses the population variance (divided by d_) and an
  // epsilon of 1e-5 inside the square root.
  Matrix norm(const Matrix& x, const std::string& p) const {
    auto g = w(p + ".weight"), b = w(p + ".bias");
    Matrix y(x.size());
    for (std::size_t r = 0; r < x.size() / d_; ++r) {
      double mean = 0, var = 0;
      for (std::size_t j = 0; j < d_; ++j)
        mean += x[r * d_ + j] / d_;
      for (std::size_t j = 0; j < d_; ++j)
        var += (x[r * d_ + j] - mean) * (x[r * d_ + j] - mean) / d_;
      for (std::size_t j = 0; j < d_; ++j)
        y[r * d_ + j] = (x[r * d_ + j] - mean) / std::sqrt(var + 1e-5) * g[j] + b[j];
    }
    return y;
  }

  // Weights are stored as (out, in), so y = x W^T + b. Without a bias a zero vector is used, and
  // the row count is x.size() / in.
  Matrix linear(const Matrix& x, const std::string& p, std::size_t in, std::size_t out,
                bool bias = true) const {
    auto wt = w(p + ".weight");
    Matrix b = bias ? w(p + ".bias") : Matrix(out);
    std::size_t rows = x.size() / in;
    Matrix y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t o = 0; o < out; ++o) {
        double s = b[o];
        for (std::size_t i = 0; i < in; ++i)
          s += x[r * in + i] * wt[o * in + i];
        y[r * out + o] = s;
      }
    return y;
  }

  // Queries and keys both scaled by head_dim^-1/4, as the published model does.
  Matrix attention(const Matrix& xq, const Matrix& xkv, std::size_t nq, std::size_t nk, const std::string& p,
                   std::size_t heads, bool causal) const {
    // The key projection is read without a bias; the query, value and output projections have one.
    Matrix q = linear(xq, p + ".q_proj", d_, d_), k = linear(xkv, p + ".k_proj", d_, d_, false),
           v = linear(xkv, p + ".v_proj", d_, d_);
    std::size_t hd = d_ / heads;
    // Applying hd^-0.25 to both query and key gives hd^-0.5 on their product. For hd = 64 each
    // factor is about 0.354 and the product is scaled by 1/8.
    double scale = std::pow(double(hd), -0.25);
    Matrix out(nq * d_);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < nq; ++i) {
        // Under the causal mask, query i sees keys 0 to i.
        std::size_t n = causal ? i + 1 : nk;
        Matrix s(n);
        // The running maximum m is subtracted before exp, so large scores cannot overflow and the
        // weights are unchanged.
        double m = -1e300, z = 0;
        for (std::size_t t = 0; t < n; ++t) {
          for (std::size_t j = 0; j < hd; ++j)
            s[t] += q[i * d_ + h * hd + j] * scale * k[t * d_ + h * hd + j] * scale;
          m = std::max(m, s[t]);
        }
        // Each score is replaced by its exponential, and the sum z is accumulated in the same
        // pass.
        for (auto& e : s)
          z += (e = std::exp(e - m));
        for (std::size_t t = 0; t < n; ++t)
          for (std::size_t j = 0; j < hd; ++j)
            out[i * d_ + h * hd + j] += s[t] / z * v[t * d_ + h * hd + j];
      }
    return linear(out, p + ".out_proj", d_, d_);
  }

  // Pre-norm feed-forward: normalise, widen to 4 * d_, GELU, narrow back, and add the result to h
  // in place.
  void mlp(Matrix& h, const std::string& p) const {
    Matrix f = linear(norm(h, p + "final_layer_norm"), p + "fc1", d_, 4 * d_);
    for (auto& x : f)
      x = gelu(x);
    add(h, linear(f, p + "fc2", 4 * d_, d_));
  }

  // Adds element by element over a's length, so b must be at least as long.
  static void add(Matrix& a, const Matrix& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      a[i] += b[i];
  }

  const tensor::SafeTensors& st_;
  const Config& c_;
  std::size_t d_;
  // Mutable so the const reference methods can fill the weight cache.
  mutable std::map<std::string, Matrix> cache_;
};

// Divides the largest absolute difference by the largest absolute reference value. The error is
// measured against the overall scale, not per element, so it is not finite when the reference is
// all zeros.
double relative_error(const std::vector<float>& got, const Matrix& want) {
  EXPECT_EQ(got.size(), want.size());
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    diff = std::max(diff, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return diff / scale;
}

constexpr std::uint32_t kSot = 50258, kTranscribe = 50360, kNoTimestamps = 50364, kEot = 50257;

// Compares the CPU network with the double-precision reference, first on encoder output and then
// on the last-position logits of a short prompt.
TEST(Network, TinyModelAgreesWithReference) {
  auto m = load("tiny");
  auto& b = m.net.backend();
  // A short input keeps the double-precision reference quick; the layers see the
  // same arithmetic whatever the length.
  const std::size_t frames = 300;
  // Laid out band-major, matching the {1, bins, frames} shape passed to the network.
  std::vector<float> mel(m.config.num_mel_bins * frames);
  for (std::size_t i = 0; i < mel.size(); ++i)
    mel[i] = float(std::sin(0.37 * double(i)) * 0.8 + 0.1);
  auto features = m.net.encode(b.from_vector(mel, {1, m.config.num_mel_bins, frames}));
  ASSERT_TRUE(features) << features.error().message;
  ASSERT_EQ(features->shape(), (tensor::Shape{frames / 2, m.config.d_model}));

  Reference ref(m.weights, m.config);
  Matrix ref_features = ref.encode(mel, frames);
  EXPECT_LT(relative_error(b.to_vector(*features), ref_features), 1e-4);

  std::vector<std::uint32_t> prompt = {50362, 256, 257, kSot, kTranscribe, kNoTimestamps};
  // The final true starts the decode fresh, as the caching test below shows, so no earlier state
  // takes part.
  auto hidden = m.net.decode(prompt, *features, true);
  ASSERT_TRUE(hidden) << hidden.error().message;
  auto logits = m.net.logits(*hidden);
  ASSERT_TRUE(logits);
  // The reference gets the reference features and their row count, frames / 2, so encoder and
  // decoder errors add up in this check.
  EXPECT_LT(relative_error(b.to_vector(*logits), ref.decode_logits(prompt, ref_features, frames / 2)), 1e-4);
}

// The cached decode must give the same logits and the same greedy tokens as recomputing the whole
// sequence each time.
TEST(Network, CachedDecodingMatchesFullRecomputation) {
  auto m = load("tiny");
  auto& b = m.net.backend();
  // 3000 frames give (2999) / 2 + 1 = 1500 feature rows after the stride-2 convolution.
  std::vector<float> mel(m.config.num_mel_bins * 3000);
  for (std::size_t i = 0; i < mel.size(); ++i)
    mel[i] = float(std::cos(0.011 * double(i)));
  auto features = m.net.encode(b.from_vector(mel, {1, m.config.num_mel_bins, 3000}));
  ASSERT_TRUE(features);
  EXPECT_EQ(features->rows(), 1500u);

  // Greedy steps fed the whole sequence each time: once with the caches (flushed
  // only at the first step), once recomputing everything at every step.
  std::vector<std::uint32_t> cached = {kSot, kTranscribe, kNoTimestamps}, full = cached;
  for (int step = 0; step < 12; ++step) {
    // Only the first step flushes; later steps pass the grown sequence and rely on the cache
    // keeping the common prefix.
    auto h1 = m.net.decode(cached, *features, step == 0);
    ASSERT_TRUE(h1);
    auto l1 = b.to_vector(*m.net.logits(*h1));
    auto h2 = m.net.decode(full, *features, true);
    ASSERT_TRUE(h2);
    auto l2 = b.to_vector(*m.net.logits(*h2));
    EXPECT_LT(relative_error(l1, Matrix(l2.begin(), l2.end())), 1e-5) << "step " << step;
    // Each path extends its own sequence with its own argmax, so a difference in logits would show
    // up as a different token in the check below.
    cached.push_back(b.argmax(*m.net.logits(*h1), 0));
    full.push_back(b.argmax(*m.net.logits(*h2), 0));
  }
  EXPECT_EQ(cached, full);

  // A sequence that leaves the cached one is recomputed from where they differ.
  std::vector<std::uint32_t> other = {kSot, kTranscribe, kNoTimestamps, 300, 301};
  // Decoding without a flush on a sequence that shares only a prefix with the cached one must
  // match a fresh decode.
  auto h_other = m.net.decode(other, *features, false);
  auto h_fresh = m.net.decode(other, *features, true);
  ASSERT_TRUE(h_other && h_fresh);
  auto fresh = b.to_vector(*h_fresh);
  EXPECT_LT(relative_error(b.to_vector(*h_other), Matrix(fresh.begin(), fresh.end())), 1e-5);
}

// Whether the audio is silent or constant, the scripted model's greedy chain must give hello,
// world and then end-of-text.
TEST(Network, ScriptedModelFollowsItsChainWhateverTheAudio) {
  auto m = load("scripted");
  auto& b = m.net.backend();
  const std::uint32_t hello = 256, world = 257;
  for (float level : {0.0f, 1.0f}) {
    std::vector<float> mel(m.config.num_mel_bins * 3000, level);
    auto features = m.net.encode(b.from_vector(mel, {1, m.config.num_mel_bins, 3000}));
    ASSERT_TRUE(features);
    std::vector<std::uint32_t> tokens = {50362, 300, 301, kSot, kTranscribe, kNoTimestamps};
    for (std::uint32_t expected : {hello, world, kEot}) {
      // Flushes only on the first call, while the sequence still holds the six prompt tokens.
      auto h = m.net.decode(tokens, *features, tokens.size() == 6);
      ASSERT_TRUE(h);
      std::uint32_t next = b.argmax(*m.net.logits(*h), 0);
      ASSERT_EQ(next, expected);
      tokens.push_back(next);
    }
  }
}

TEST(Network, RejectsBadInputsWithoutBreaking) {
  auto m = load("tiny");
  auto& b = m.net.backend();
  // A mel input with 80 bands is rejected, with a message naming the expected (1, 128, frames)
  // shape.
  auto wrong_bands = m.net.encode(b.zeros({1, 80, 3000}));
  ASSERT_FALSE(wrong_bands);
  EXPECT_NE(wrong_bands.error().message.find("is not (1, 128, frames)"), std::string::npos);
  // 3002 frames give 3001 / 2 + 1 = 1501 positions, one more than the 1500 accepted above.
  EXPECT_FALSE(m.net.encode(b.zeros({1, 128, 3002}))); // 1501 positions
  auto features = m.net.encode(b.zeros({1, 128, 200}));
  ASSERT_TRUE(features);
  std::vector<std::uint32_t> too_long(449, kSot);
  EXPECT_FALSE(m.net.decode(too_long, *features, true));
  // 51866 is the first id past the end of a 51866-token vocabulary, the smallest value that must
  // be rejected.
  std::vector<std::uint32_t> bad_id = {kSot, 51866};
  auto bad = m.net.decode(bad_id, *features, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "token id 51866 is outside the vocabulary of 51866 tokens");
  // After the rejected calls, a decode without a flush must still succeed, so a failure leaves the
  // network usable.
  std::vector<std::uint32_t> ok = {kSot};
  EXPECT_TRUE(m.net.decode(ok, *features, false));
}

} // namespace
} // namespace talmoro::whisper
