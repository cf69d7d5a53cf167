#include "whisper/config.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talmoro::whisper {
namespace {

// Real files nest a few levels. Printing or copying a JSON value recurses once per
// level, so a hostile file nested tens of thousands deep would overflow the stack;
// anything deeper than this is refused while parsing.
constexpr int kMaxDepth = 64;

} // namespace

std::expected<Config, std::string> Config::parse(std::string_view json_text) {
  using nlohmann::json;
  json j;
  bool too_deep = false;
  try {
    j = json::parse(json_text, [&](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxDepth) {
        too_deep = true;
        return false;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
  if (too_deep) return std::unexpected("the JSON text is nested too deeply");
  if (!j.is_object()) return std::unexpected("invalid type: expected a JSON object");
  Config c;
  auto number = [&](const char* key, std::uint64_t& field) -> std::expected<void, std::string> {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_number_unsigned())
      return std::unexpected(
          fmt::format("invalid value {} for `{}`: expected a non-negative integer", it->dump(), key));
    field = it->get<std::uint64_t>();
    return {};
  };
  for (auto [key, field] :
       {std::pair{"num_mel_bins", &c.num_mel_bins},
        std::pair{"max_source_positions", &c.max_source_positions}, std::pair{"d_model", &c.d_model},
        std::pair{"encoder_attention_heads", &c.encoder_attention_heads},
        std::pair{"encoder_layers", &c.encoder_layers}, std::pair{"vocab_size", &c.vocab_size},
        std::pair{"max_target_positions", &c.max_target_positions},
        std::pair{"decoder_attention_heads", &c.decoder_attention_heads},
        std::pair{"decoder_layers", &c.decoder_layers}}) {
    if (auto ok = number(key, *field); !ok) return std::unexpected(ok.error());
  }
  if (auto it = j.find("suppress_tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected("invalid type for `suppress_tokens`: expected a list of token ids");
    for (auto& id : *it) {
      if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("invalid token id {} in `suppress_tokens`", id.dump()));
      c.suppress_tokens.push_back(id.get<std::uint32_t>());
    }
  }
  return c;
}

} // namespace talmoro::whisper
