/*
 * Turns the application's recording, download and device fields into the texts, colours, enable
 * flags and bar values that the main panel draws, without drawing anything itself. Each variant
 * state is mapped by std::visit over an Overload of lambdas, one lambda per alternative, so every
 * state yields exactly one label or view. fmt turns byte counts into megabyte and gigabyte
 * strings, and a small UTF-8 decoder supports the leading-space trim. Each function reads only its
 * arguments, so the panel can call them in any order each frame.
 */
#include "app/panel_decisions.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

namespace talmoro::app {

namespace {

// Inherits every lambda and brings all their call operators into scope, so std::visit calls the
// one that matches the held alternative.
template <typename... Fs> struct Overload : Fs... { using Fs::operator()...; };

// Gigabytes are binary, so 8589934592 bytes shows as 8.0 GB, while megabytes are decimal, so
// 1500000000 bytes shows as 1500 MB.
constexpr double kBytesPerGb = 1073741824.0; // 2^30
constexpr double kBytesPerMb = 1000000.0;    // decimal megabytes

// Rounds to whole megabytes, so 2499999 bytes gives "2".
std::string mb_total(std::uint64_t bytes) {
  return fmt::format("{:.0f}", static_cast<double>(bytes) / kBytesPerMb);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at the start of `text` (well-formed UTF-8 assumed; a
// malformed byte reads as one non-space unit).
std::pair<char32_t, std::size_t> decode_first(std::string_view text) {
  // The caller must pass a non-empty view; trim_leading_white_space checks for an empty view
  // before each call.
  const auto b0 = static_cast<unsigned char>(text[0]);
  auto cont = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]) & 0x3F);
  };
  // The lead byte's high bits give the sequence length and its low bits the top of the code point;
  // cont adds six low bits from each following byte.
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2) return {((b0 & 0x1Fu) << 6) | cont(1), 2};
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3) return {((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  if ((b0 & 0xF8) == 0xF0 && text.size() >= 4)
    return {((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  // A lead byte that matches no pattern, or a sequence cut short by the end of the view, yields
  // U+FFFD with length 1; that is not white space, so trimming stops there.
  return {0xFFFD, 1};
}

} // namespace

// Starting keeps one label whether or not a transcription runs; both recording modes share a
// single red label while transcribing.
ColouredText state_label(const RecState& state, bool transcribing) {
  return std::visit(Overload{
                        [&](const RecState::Idle&) {
                          return transcribing ? ColouredText{"Transcribing...", {100, 150, 255}}
                                              : ColouredText{"Idle", {150, 150, 150}};
                        },
                        [](const RecState::Starting&) {
                          return ColouredText{"Starting...", {255, 200, 100}};
                        },
                        [&](const RecState::RecordingPushToTalk&) {
                          return transcribing ? ColouredText{"Recording... (transcribing)", {255, 100, 100}}
                                              : ColouredText{"Recording (Push-to-Talk)", {255, 150, 100}};
                        },
                        [&](const RecState::RecordingContinuous&) {
                          return transcribing ? ColouredText{"Recording... (transcribing)", {255, 100, 100}}
                                              : ColouredText{"Recording (Continuous)", {255, 100, 100}};
                        },
                    },
                    state.value);
}

RecordButton record_button(const RecState& state, bool model_files_ready, bool model_loading) {
  // Any non-idle state, Starting included, gives a Stop button that is always enabled, so
  // recording can be stopped even while the model loads.
  const bool active = !state.is_idle();
  if (active) return {"\u23F9  Stop", {200, 50, 50}, true, true};
  // Record is enabled only when the model files are present and no load is under way.
  return {"\u23FA  Record", {50, 140, 80}, model_files_ready && !model_loading, false};
}

std::string inference_device_label(const InferenceDevice& device, const std::vector<whisper::GpuInfo>& gpus) {
  const auto* gpu = device.gpu();
  if (!gpu) return "CPU";
  const auto found = std::ranges::find(gpus, gpu->ordinal, &whisper::GpuInfo::ordinal);
  // An ordinal that no listed GPU has still gets a GPU label rather than falling back to CPU.
  if (found == gpus.end()) return fmt::format("GPU {}", gpu->ordinal);
  return fmt::format("GPU {}: {} ({:.1f} GB)", gpu->ordinal, found->name,
                     static_cast<double>(found->total_memory) / kBytesPerGb);
}

bool inference_combo_enabled(const RecState& state, bool transcribing, bool model_loading) {
  return state.is_idle() && !transcribing && !model_loading;
}

bool preload_checkbox_enabled(const RecState& state, bool transcribing, bool model_files_ready) {
  return model_files_ready && !transcribing && state.is_idle();
}

DownloadView download_view(const download::DownloadStatus& status, std::uint64_t download_total_bytes,
                           std::uint16_t download_fraction) {
  using S = download::DownloadStatus;
  // Maps 0..65535 onto 0..1: 32768 gives about 0.50001, so a total of 1500000000 bytes shows
  // "750.0 / 1500 MB".
  const float fraction = static_cast<float>(download_fraction) / 65535.0f;
  auto downloaded_mb = [&](std::uint64_t total) {
    return fmt::format("{:.1f}", static_cast<double>(fraction) * static_cast<double>(total) / kBytesPerMb);
  };
  const DownloadView::Bar progress{std::min(fraction, 1.0f), false};
  return std::visit(Overload{
                        [](const S::Text& s) {
                          // Plain text carries no size, so the bar runs busy with zero fill.
                          return DownloadView{{{s.text, std::nullopt}}, DownloadView::Bar{0.0f, true}};
                        },
                        [&](const S::Started& s) {
                          return DownloadView{
                              {{"Downloading model (" + mb_total(s.total) + " MB)...", std::nullopt},
                               {downloaded_mb(s.total) + " / " + mb_total(s.total) + " MB", std::nullopt}},
                              progress};
                        },
                        [&](const S::Progress&) {
                          return DownloadView{{{"Downloading model: " + downloaded_mb(download_total_bytes) +
                                                    " / " + mb_total(download_total_bytes) + " MB",
                                                std::nullopt}},
                                              progress};
                        },
                        [](const S::Finalizing&) {
                          return DownloadView{{{"Finalizing...", std::nullopt}}, std::nullopt};
                        },
                        [](const S::Error& s) {
                          return DownloadView{{{"Error: " + s.text, kErrorColour}}, std::nullopt};
                        },
                    },
                    status.value);
}

std::string_view without_default_suffix(std::string_view name) {
  // Removes only one suffix: "Mic (Default) (Default)" becomes "Mic (Default)".
  if (name.ends_with(kDefaultSuffix)) name.remove_suffix(kDefaultSuffix.size());
  return name;
}

// With duplicate names the lowest index wins; only the list entries are stripped, not `device`.
std::optional<std::size_t> find_device(const std::vector<std::string>& names, std::string_view device) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (without_default_suffix(names[i]) == device) return i;
  return std::nullopt;
}

std::string_view trim_leading_white_space(std::string_view text) {
  // Removes one code point per pass; text made only of white space ends as an empty view.
  while (!text.empty()) {
    const auto [c, length] = decode_first(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

} // namespace talmoro::app
