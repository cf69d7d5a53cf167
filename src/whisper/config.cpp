/*
 * Turns the text of a Whisper config.json into a Config. The text first goes through a reader that
 * refuses nesting deeper than kMaxDepth and keeps the last of repeated keys. Then nine integer
 * fields are required in a fixed order, and the first one that is missing or not a non-negative
 * integer becomes the error. suppress_tokens is optional, and a null there counts as absent.
 */
#include "whisper/config.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace talmoro::whisper {
namespace {

// Real files nest a few levels. Printing or copying a JSON value recurses once per
// level, so a hostile file nested tens of thousands deep would overflow the stack;
// anything deeper than this is refused while reading.
constexpr std::size_t kMaxDepth = 64;

} // namespace

std::expected<Config, std::string> Config::parse(std::string_view json_text) {
  using nlohmann::json;
  platform::JsonReader reader(kMaxDepth, platform::JsonReader::RepeatedKeys::LastWins);
  if (!reader.read(json_text)) {
    if (reader.stop() == platform::JsonReader::Stop::TooDeep)
      return std::unexpected("the JSON text is nested too deeply");
    return std::unexpected(reader.syntax_error());
  }
  const json& j = reader.document();
  if (!j.is_object()) return std::unexpected("invalid type: expected a JSON object");
  Config c;
  // Accepts only values the JSON library stores as unsigned integers, so 80 passes while -1, 80.5
  // or "80" are refused; the error shows the offending value as JSON.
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
      // Ids above 4294967295 would not fit the 32-bit field and are refused rather than truncated;
      // the first bad id stops the parse.
      if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("invalid token id {} in `suppress_tokens`", id.dump()));
      c.suppress_tokens.push_back(id.get<std::uint32_t>());
    }
  }
  return c;
}

} // namespace talmoro::whisper
