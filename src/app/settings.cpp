#include "app/settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/app_data.h"
#include "platform/json_reader.h"
#include "platform/regular_file.h"
#include "platform/utf8.h"

namespace talmoro::app {

namespace {

using nlohmann::json;

constexpr std::string_view kKeys[] = {"last_device", "inference_device", "preload"};

// The values that are read nest two levels in a valid file; a much deeper one is
// refused as soon as it shows.
constexpr std::size_t kMaxDepth = 64;

// Real settings take about a hundred bytes.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Each field's reader; false when the value is not allowed.
bool read_last_device(const json& v, AppConfig& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.last_device = v.get<std::string>();
  return true;
}

bool read_inference_device(const json& v, AppConfig& out) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() != "Cpu") return false; // "Gpu" lacks its ordinal
    out.inference_device = InferenceDevice::Cpu{};
    return true;
  }
  if (!v.is_object() || v.size() != 1) return false;
  const auto entry = v.begin();
  const std::string& name = entry.key();
  const json& inner = entry.value();
  if (name == "Cpu") {
    if (!inner.is_null()) return false;
    out.inference_device = InferenceDevice::Cpu{};
    return true;
  }
  if (name == "Gpu") {
    if (inner.is_number_unsigned()) {
      out.inference_device = InferenceDevice::Gpu{inner.get<std::uint64_t>()};
      return true;
    }
    if (inner.is_number_integer() && inner.get<std::int64_t>() >= 0) {
      out.inference_device = InferenceDevice::Gpu{static_cast<std::uint64_t>(inner.get<std::int64_t>())};
      return true;
    }
  }
  return false;
}

bool read_preload(const json& v, AppConfig& out) {
  if (!v.is_boolean()) return false;
  out.preload = v.get<bool>();
  return true;
}

bool read_field(std::size_t index, const json& v, AppConfig& out) {
  switch (index) {
  case 0: return read_last_device(v, out);
  case 1: return read_inference_device(v, out);
  default: return read_preload(v, out);
  }
}

// The values of unknown keys are skipped unread, however deep they nest. A key given
// twice, at any level that is read, makes the file invalid.
class SettingsReader : public platform::JsonReader {
public:
  SettingsReader() : JsonReader(kMaxDepth, RepeatedKeys::Refuse) {}

protected:
  bool keep_member(const std::string& key) override {
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
  }
};

} // namespace

std::optional<std::filesystem::path> config_path() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "talmoro" / "config.json";
}

std::optional<AppConfig> parse_config(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  // The JSON library would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  SettingsReader reader;
  if (!reader.read(text)) return std::nullopt;
  const json& doc = reader.document();

  AppConfig config;
  if (doc.is_object()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = doc.find(std::string(kKeys[i]));
      if (it != doc.end() && !read_field(i, *it, config)) return std::nullopt;
    }
    return config;
  }
  if (doc.is_array()) {
    if (doc.size() > std::size(kKeys)) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!read_field(i, doc[i], config)) return std::nullopt;
    }
    return config;
  }
  return std::nullopt;
}

std::string format_config(const AppConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["last_device"] = config.last_device ? nlohmann::ordered_json(*config.last_device) : nullptr;
  if (!config.inference_device) {
    doc["inference_device"] = nullptr;
  } else if (const auto* gpu = config.inference_device->gpu()) {
    doc["inference_device"] = {{"Gpu", gpu->ordinal}};
  } else {
    doc["inference_device"] = "Cpu";
  }
  doc["preload"] = config.preload;
  // A device name that is not valid UTF-8 is written with replacement characters
  // rather than failing the write.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AppConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = platform::read_regular_file(*path, kMaxFileBytes);
  if (!text) return {};
  return parse_config(*text).value_or(AppConfig{});
}

void save_config(const AppConfig& config) {
  auto path = config_path();
  if (!path) return;
  std::error_code ignored;
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ignored);
  const std::string text = format_config(config);
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace talmoro::app
