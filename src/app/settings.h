// The settings file: the three choices the program remembers between runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talmoro::app {

// Where the speech model runs.
struct InferenceDevice {
  struct Cpu {
    bool operator==(const Cpu&) const = default;
  };
  // A CUDA GPU, by its device ordinal in the CUDA driver.
  struct Gpu {
    std::uint64_t ordinal = 0;
    bool operator==(const Gpu&) const = default;
  };

  std::variant<Cpu, Gpu> kind;

  InferenceDevice() = default;
  InferenceDevice(Cpu cpu) : kind(cpu) {}
  InferenceDevice(Gpu gpu) : kind(gpu) {}

  bool is_cpu() const { return std::holds_alternative<Cpu>(kind); }
  const Gpu* gpu() const { return std::get_if<Gpu>(&kind); }
  bool operator==(const InferenceDevice&) const = default;
};

struct AppConfig {
  // The input device the user last chose, without the " (Default)" suffix.
  std::optional<std::string> last_device;
  std::optional<InferenceDevice> inference_device;
  // "Keep model in VRAM".
  bool preload = false;

  bool operator==(const AppConfig&) const = default;
};

// APPDATA/talmoro/config.json; none without an application-data folder.
std::optional<std::filesystem::path> config_path();

// The stored settings, or the defaults when the file is missing, unreadable or
// invalid in any way. Reports nothing.
AppConfig load_config();

// Writes the whole record, creating the folder as needed. Failures are ignored.
void save_config(const AppConfig& config);

// The file's text for a record, and the record for a file's text (none when the
// text is invalid); exposed for tests.
std::string format_config(const AppConfig& config);
std::optional<AppConfig> parse_config(std::string_view text);

} // namespace talmoro::app
