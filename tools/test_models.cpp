/*
 * Builds the model folders for tests and benchmarks. write_config_and_tokenizer creates the folder
 * with a config and the fixture tokenizer. layout declares every weight in a fixed order, and a
 * fill callback streams the values through SafeTensorsWriter. write_random_model fills from a
 * seeded generator scaled by fan-in. write_scripted_model turns the script into a chain of token
 * ids and sets a few weights so greedy decoding walks that chain; apart from layer-norm weights of
 * 1, everything else is zero.
 */
#include "test_models.h"

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "safetensors_writer.h"
#include "tokenizer/byte_level.h"
#include "tokenizer_fixture.h"

namespace talmoro::tools {
namespace {

namespace fs = std::filesystem;
using tensor::DType;

constexpr std::uint64_t kMelBins = 128;
constexpr std::uint64_t kAudioPositions = 1500;
constexpr std::uint64_t kTextPositions = 448;

std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::expected<void, std::string> write_config_and_tokenizer(const fs::path& dir, const ModelShape& s) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  nlohmann::ordered_json config = {
      {"model_type", "whisper"}, // keys beyond the ten the loader reads, as in a published config
      {"num_mel_bins", kMelBins},
      {"max_source_positions", kAudioPositions},
      {"d_model", s.d_model},
      {"encoder_attention_heads", s.encoder_heads},
      {"encoder_layers", s.encoder_layers},
      {"encoder_ffn_dim", 4 * s.d_model},
      {"vocab_size", fixtures::kTestVocabSize},
      {"max_target_positions", kTextPositions},
      {"decoder_attention_heads", s.decoder_heads},
      {"decoder_layers", s.decoder_layers},
      {"decoder_ffn_dim", 4 * s.d_model},
      {"suppress_tokens", {1, 2, 7}},
      {"torch_dtype", "float16"},
  };
  if (auto ok = write_text(dir / "config.json", config.dump(2) + "\n"); !ok) return ok;
  return write_text(dir / "tokenizer.json", fixtures::whisper_test_tokenizer_json());
}

// Every weight of the network, in the published layout.
SafeTensorsWriter layout(const ModelShape& s) {
  // The order of the add calls is the order in which fill runs, so it also fixes which random
  // numbers each weight gets for a given seed.
  SafeTensorsWriter w;
  const std::uint64_t d = s.d_model, ffn = 4 * d;
  auto norm = [&](const std::string& p) {
    w.add(p + ".weight", DType::F16, {d});
    w.add(p + ".bias", DType::F16, {d});
  };
  auto linear = [&](const std::string& p, std::uint64_t out, std::uint64_t in, bool bias = true) {
    w.add(p + ".weight", DType::F16, {out, in});
    if (bias) w.add(p + ".bias", DType::F16, {out});
  };
  auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", d, d);
    linear(p + ".k_proj", d, d, false);
    linear(p + ".v_proj", d, d);
    linear(p + ".out_proj", d, d);
  };
  w.add("model.encoder.conv1.weight", DType::F16, {d, kMelBins, 3});
  w.add("model.encoder.conv1.bias", DType::F16, {d});
  w.add("model.encoder.conv2.weight", DType::F16, {d, d, 3});
  w.add("model.encoder.conv2.bias", DType::F16, {d});
  w.add("model.encoder.embed_positions.weight", DType::F16, {kAudioPositions, d});
  for (std::uint64_t i = 0; i < s.encoder_layers; ++i) {
    std::string p = fmt::format("model.encoder.layers.{}.", i);
    attention(p + "self_attn");
    norm(p + "self_attn_layer_norm");
    linear(p + "fc1", ffn, d);
    linear(p + "fc2", d, ffn);
    norm(p + "final_layer_norm");
  }
  norm("model.encoder.layer_norm");
  w.add("model.decoder.embed_tokens.weight", DType::F16, {fixtures::kTestVocabSize, d});
  w.add("model.decoder.embed_positions.weight", DType::F16, {kTextPositions, d});
  for (std::uint64_t i = 0; i < s.decoder_layers; ++i) {
    std::string p = fmt::format("model.decoder.layers.{}.", i);
    attention(p + "self_attn");
    norm(p + "self_attn_layer_norm");
    attention(p + "encoder_attn");
    norm(p + "encoder_attn_layer_norm");
    linear(p + "fc1", ffn, d);
    linear(p + "fc2", d, ffn);
    norm(p + "final_layer_norm");
  }
  norm("model.decoder.layer_norm");
  return w;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// xorshift64*: fast enough to fill a full-size model in seconds.
class Random {
public:
  // Multiplying spreads small seeds apart, and the +1 turns seed 0 into state 1 rather than a zero
  // state, which the shifts below could never leave.
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  float uniform() { // in [-1, 1)
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    std::uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    // The top 24 bits (0 to 16777215) are scaled by 2/2^24 and shifted, giving [-1, 1). The
    // midpoint 8388608 maps to 0.
    return static_cast<float>(r >> 40) * (2.0f / 16777216.0f) - 1.0f;
  }

private:
  std::uint64_t state_;
};

} // namespace

std::expected<void, std::string> write_random_model(const fs::path& dir, const ModelShape& shape,
                                                    std::uint64_t seed) {
  if (auto ok = write_config_and_tokenizer(dir, shape); !ok) return ok;
  Random rng(seed);
  auto fill = [&](const std::string& name, std::span<float> v) {
    // Scales that keep activations of order one through the layers: weights of
    // variance about 1/(3 fan-in), norms near 1, small biases and embeddings.
    float scale;
    float offset = 0.0f;
    // The checks run in order. Layer-norm biases fall under the .bias branch, and both
    // embed_tokens and embed_positions get 0.5. Conv1's fan-in is 384, for a scale near 0.051. In
    // the tiny shape, fc2 has fan-in 128 and the remaining weights 32.
    if (ends_with(name, "layer_norm.weight")) {
      scale = 0.1f, offset = 1.0f;
    } else if (ends_with(name, ".bias")) {
      scale = 0.1f;
    } else if (name.find("embed") != std::string::npos) {
      scale = 0.5f;
    } else {
      std::size_t fan_in = name.find("conv1") != std::string::npos   ? kMelBins * 3
                           : name.find("conv2") != std::string::npos ? shape.d_model * 3
                           : name.find("fc2") != std::string::npos   ? 4 * shape.d_model
                                                                     : shape.d_model;
      scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
    }
    for (float& x : v)
      x = offset + scale * rng.uniform();
  };
  return layout(shape).write(dir / "model.safetensors", fill);
}

std::expected<void, std::string> write_scripted_model(const fs::path& dir,
                                                      const std::vector<std::string>& script) {
  if (script.empty()) return std::unexpected("the script is empty");
  // Token ids by text, from the same tokenizer file the model ships with.
  auto tokenizer = nlohmann::json::parse(fixtures::whisper_test_tokenizer_json());
  std::map<std::string, std::uint32_t> ids;
  // Added tokens are read after the vocabulary, so when both hold the same text the added token's
  // id wins.
  for (auto& [text, id] : tokenizer["model"]["vocab"].items())
    ids[text] = id.get<std::uint32_t>();
  for (auto& added : tokenizer["added_tokens"])
    ids[added["content"].get<std::string>()] = added["id"].get<std::uint32_t>();
  // The byte tokens by the byte each stands for, as "<0xHH>".
  for (auto& [text, id] : tokenizer["model"]["vocab"].items()) {
    const auto bytes = tokenizer::byte_level_to_bytes(text);
    if (bytes && bytes->size() == 1)
      ids[fmt::format("<0x{:02X}>", static_cast<unsigned char>(bytes->front()))] = id.get<std::uint32_t>();
  }

  // The chain: "<|notimestamps|>" (the prompt's last token), then the script.
  std::vector<std::uint32_t> chain = {ids.at("<|notimestamps|>")};
  for (auto& text : script) {
    auto it = ids.find(text);
    if (it == ids.end()) return std::unexpected(fmt::format("the test tokenizer has no token {}", text));
    chain.push_back(it->second);
  }
  // Each chain token owns one embedding direction and one successor, so a repeated id is refused.
  // This includes a script token equal to <|notimestamps|>.
  if (std::set<std::uint32_t>(chain.begin(), chain.end()).size() != chain.size())
    return std::unexpected("a token appears twice in the script");
  const std::uint32_t eot = ids.at("<|endoftext|>");
  const bool loops = chain.back() != eot;

  // d_model 32, one encoder layer, two decoder layers and two heads each. Chain position k uses
  // embedding coordinate k, so d_model bounds the chain.
  const ModelShape shape{32, 1, 2, 2, 2};
  const std::size_t d = shape.d_model;
  // The chain also counts <|notimestamps|>, so 32 coordinates leave room for 31 script tokens.
  if (chain.size() > d) return std::unexpected(fmt::format("a script holds at most {} tokens", d - 1));
  if (auto ok = write_config_and_tokenizer(dir, shape); !ok) return ok;

  // Chain token k has embedding e_k (a unit vector); every other token and every
  // position embeds as zero, and every attention output is zero, so each position
  // sees only its own token. In the first decoder layer, hidden unit k fires for e_k
  // alone and writes the successor's direction, so after the final norm the
  // successor has the largest logit.
  auto successor = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k + 1 < chain.size()) return k + 1;
    if (loops) return 1;
    return std::nullopt;
  };
  auto fill = [&](const std::string& name, std::span<float> v) {
    std::fill(v.begin(), v.end(), 0.0f);
    if (ends_with(name, "layer_norm.weight")) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (name == "model.decoder.embed_tokens.weight") {
      // The embedding matrix is {vocab, d}, so setting row chain[k], column k to 1 gives token
      // chain[k] the unit vector e_k.
      for (std::size_t k = 0; k < chain.size(); ++k)
        v[chain[k] * d + k] = 1.0f;
    } else if (name == "model.decoder.layers.0.fc1.weight") {
      // fc1 is {4d, d}: unit k reads coordinate k with weight 4. With the -10 bias, its input is
      // positive only when that coordinate exceeds 2.5.
      for (std::size_t k = 0; k < chain.size(); ++k)
        v[k * d + k] = 4.0f;
    } else if (name == "model.decoder.layers.0.fc1.bias") {
      std::fill(v.begin(), v.end(), -10.0f);
    } else if (name == "model.decoder.layers.0.fc2.weight") {
      // fc2 is {d, 4d}, so row next, column k sends unit k's output into the successor's
      // coordinate.
      for (std::size_t k = 0; k < chain.size(); ++k)
        if (auto next = successor(k)) v[*next * (4 * d) + k] = 1.0f;
    }
  };
  return layout(shape).write(dir / "model.safetensors", fill);
}

} // namespace talmoro::tools
