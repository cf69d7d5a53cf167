// What the panel and the event handling decide from the application's fields, as
// plain functions: the texts, colours and enable rules, apart from the drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dictation_app.h"
#include "app/settings.h"
#include "download/download_status.h"
#include "whisper/gpu_discovery.h"

namespace talmoro::app {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct ColouredText {
  std::string text;
  Rgb colour;
  bool operator==(const ColouredText&) const = default;
};

inline constexpr Rgb kCopiedColour{100, 200, 100};
inline constexpr Rgb kErrorColour{255, 0, 0};
inline constexpr Rgb kPendingColour{140, 140, 140};
inline constexpr Rgb kPlaceholderColour{120, 120, 120};
inline constexpr Rgb kButtonTextColour{255, 255, 255};

inline constexpr std::string_view kDefaultSuffix = " (Default)";
inline constexpr std::string_view kRefreshingDevices = "(Refreshing...)";

ColouredText state_label(const RecState& state, bool transcribing);

struct RecordButton {
  std::string text;
  Rgb fill;
  bool enabled = false;
  bool active = false; // a click stops
  bool operator==(const RecordButton&) const = default;
};
RecordButton record_button(const RecState& state, bool model_files_ready, bool model_loading);

// "CPU", "GPU n: name (x.y GB)", or "GPU n" for an ordinal no listed GPU has.
std::string inference_device_label(const InferenceDevice& device, const std::vector<whisper::GpuInfo>& gpus);

// Enable rules of the two settings that a recording or a load locks.
bool inference_combo_enabled(const RecState& state, bool transcribing, bool model_loading);
bool preload_checkbox_enabled(const RecState& state, bool transcribing, bool model_files_ready);

// The download view while the model files are missing.
struct DownloadView {
  struct Label {
    std::string text;
    std::optional<Rgb> colour; // none: the theme's text colour
    bool operator==(const Label&) const = default;
  };
  struct Bar {
    float fraction = 0;
    bool busy = false; // animated, with no text; else the bar shows its percentage
    bool operator==(const Bar&) const = default;
  };
  std::vector<Label> labels;
  std::optional<Bar> bar;
  bool operator==(const DownloadView&) const = default;
};
DownloadView download_view(const download::DownloadStatus& status, std::uint64_t download_total_bytes,
                           std::uint16_t download_fraction);

// The name without one trailing " (Default)".
std::string_view without_default_suffix(std::string_view name);

// The first entry that names `device` (with or without the suffix).
std::optional<std::size_t> find_device(const std::vector<std::string>& names, std::string_view device);

// `text` without its leading Unicode White_Space characters.
std::string_view trim_leading_white_space(std::string_view text);

} // namespace talmoro::app
