// A window application without a window: a headless Dear ImGui context, a recording
// frame with a clock the test moves, the capture thread's command channel read
// directly, and the router's ends of the UI channels held by the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/dictation_app.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "whisper/model.h"

namespace talmoro::testing {

class FakeFrame : public app::Frame {
public:
  bool space_down() const override { return space; }
  bool close_requested() const override { return close_request; }
  std::optional<bool> minimized() const override { return minimised; }
  void cancel_close() override { ++cancelled_closes; }
  void close() override { ++closes; }
  void request_frame_within(std::chrono::milliseconds delay) override { frame_requests.push_back(delay); }
  void request_animation_frame() override { ++animation_requests; }
  void copy_to_clipboard(const std::string& text) override { clipboard.push_back(text); }
  void hide_window(platform::WindowHandle) override { ++hides; }
  Clock::time_point now() const override { return Clock::time_point{} + std::chrono::hours(1) + clock; }

  // Inputs.
  bool space = false;
  bool close_request = false;
  std::optional<bool> minimised;
  std::chrono::milliseconds clock{0};
  // Outputs.
  int cancelled_closes = 0;
  int closes = 0;
  int hides = 0;
  std::vector<std::chrono::milliseconds> frame_requests;
  int animation_requests = 0;
  std::vector<std::string> clipboard;
};

// One Dear ImGui context with a display and a built font atlas, and no renderer.
class HeadlessImGui {
public:
  explicit HeadlessImGui(ImVec2 display = ImVec2(500.0f, 800.0f)) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessImGui() { ImGui::DestroyContext(context_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

private:
  ImGuiContext* context_;
};

inline std::filesystem::path test_model_dir(const std::string& name) {
  return std::filesystem::path(TALMORO_BUILD_DIR) / "test-models" / name;
}

inline download::ModelPaths test_model_paths(const std::string& name) {
  const auto dir = test_model_dir(name);
  return {dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"};
}

inline whisper::SharedModel load_test_model(const std::string& name) {
  auto model = whisper::WhisperModel::load(test_model_paths(name), std::nullopt);
  if (!model) throw std::runtime_error(model.error().message());
  return *model;
}

// An audio command as a short text: "Start", "Stop", "Shutdown", "Prepare:NAME" or
// "Prepare:" for the default device.
inline std::string describe(const audio::AudioCommand& command) {
  if (const auto* prepare = std::get_if<audio::AudioCommand::PrepareDevice>(&command.value))
    return "Prepare:" + prepare->device_name.value_or("");
  if (std::holds_alternative<audio::AudioCommand::Start>(command.value)) return "Start";
  if (std::holds_alternative<audio::AudioCommand::Stop>(command.value)) return "Stop";
  return "Shutdown";
}

struct AppOptions {
  bool model_files_ready = true;
  bool with_audio = true;
  std::vector<whisper::GpuInfo> gpus;
  app::AppConfig config;
};

// The application with the test holding the other end of each of its channels.
class AppHarness {
public:
  explicit AppHarness(AppOptions options = {}) {
    auto [audio_tx, audio_rx] = runtime::unbounded<audio::AudioCommand>();
    auto [events_tx, events_rx] = runtime::unbounded<events::UiEvent>();
    auto [commands_tx, commands_rx] = runtime::unbounded<events::UiCommand>();
    auto [load_tx, load_rx] = runtime::oneshot<events::ModelLoadResult>();
    audio_commands = std::move(audio_rx);
    ui_events = std::move(events_tx);
    ui_commands = std::move(commands_rx);
    first_load = std::move(load_rx);

    app::DictationApp::Parts parts;
    parts.runtime = std::make_unique<runtime::Runtime>();
    if (options.with_audio) parts.audio.emplace(std::move(audio_tx));
    parts.ui_events = std::move(events_rx);
    parts.ui_commands = std::move(commands_tx);
    parts.gpus = std::move(options.gpus);
    parts.config = std::move(options.config);
    parts.initial_load_sender = std::move(load_tx);
    parts.model_files_ready = options.model_files_ready;
    app = std::make_unique<app::DictationApp>(std::move(parts));
  }

  // One whole frame of the window.
  void frame() {
    ImGui::NewFrame();
    app->update(window);
    ImGui::Render();
  }

  void send(events::UiEvent event) { (void)ui_events.send(std::move(event)); }

  // The audio commands sent since the last call.
  std::vector<std::string> sent_audio() {
    std::vector<std::string> sent;
    while (auto command = audio_commands.try_recv()) {
      if (auto* start = std::get_if<audio::AudioCommand::Start>(&command->value))
        starts.push_back(std::move(start->sample_sender));
      sent.push_back(describe(*command));
    }
    return sent;
  }

  HeadlessImGui imgui;
  FakeFrame window;
  runtime::Receiver<audio::AudioCommand> audio_commands;
  runtime::Sender<events::UiEvent> ui_events;
  runtime::Receiver<events::UiCommand> ui_commands;
  runtime::OneshotReceiver<events::ModelLoadResult> first_load;
  std::vector<runtime::Sender<samples::SampleChunk>> starts; // the sample senders of the Starts seen
  std::unique_ptr<app::DictationApp> app;
};

} // namespace talmoro::testing

namespace talmoro::testing {

// The id Dear ImGui gives the widget `label` drawn in the window `window_name`,
// inside a PushID(`pushed`) when given.
inline ImGuiID widget_id(const char* window_name, const char* label,
                         std::optional<int> pushed = std::nullopt) {
  ImGuiWindow* window = ImGui::FindWindowByName(window_name);
  if (!window) return 0;
  ImGuiID seed = window->ID;
  if (pushed) seed = ImHashData(&*pushed, sizeof(int), seed);
  return ImHashStr(label, 0, seed);
}

// Moves the mouse over the window frame by frame until the widget is hovered, and
// returns where. The panel's layout is Dear ImGui's, so the test finds widgets the
// way a user does: by pointing at them.
template <typename IdFn> std::optional<ImVec2> find_widget(AppHarness& h, IdFn id) {
  ImGuiIO& io = ImGui::GetIO();
  for (float y = 2.0f; y < io.DisplaySize.y; y += 4.0f) {
    for (float x : {12.0f, 40.0f, 100.0f, 250.0f, 400.0f}) {
      io.MousePos = ImVec2(x, y);
      h.frame();
      if (GImGui->HoveredId != 0 && GImGui->HoveredId == id()) return ImVec2(x, y);
    }
  }
  return std::nullopt;
}

// A press and release of the primary button at `at`, over two frames.
inline void click(AppHarness& h, ImVec2 at) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  io.MouseDown[0] = true;
  h.frame();
  io.MouseDown[0] = false;
  h.frame();
}

// Finds and clicks a widget of the main panel; false when it is not there.
inline bool click_widget(AppHarness& h, const char* window_name, const char* label,
                         std::optional<int> pushed = std::nullopt) {
  auto at = find_widget(h, [&] { return widget_id(window_name, label, pushed); });
  if (!at) return false;
  click(h, *at);
  return true;
}

inline constexpr const char* kPanelWindow = "##main_panel";
inline constexpr const char* kComboPopup = "##Combo_00";

} // namespace talmoro::testing
