// One frame of the window application while a long transcript is being streamed:
// a transcript update arrives, update applies it and draws the whole panel, wrapped
// live text included. Headless: Dear ImGui builds the frame's draw lists, no
// renderer draws them.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/dictation_app.h"

namespace {

using namespace talmoro;

// A frame whose queries return fixed answers (Space never held, no close asked, not minimized) and
// whose requests do nothing, so update can run with no window behind it; only now reads the real
// clock.
class BenchFrame : public app::Frame {
public:
  bool space_down() const override { return false; }
  bool close_requested() const override { return false; }
  std::optional<bool> minimized() const override { return false; }
  void cancel_close() override {}
  void close() override {}
  void request_frame_within(std::chrono::milliseconds) override {}
  void request_animation_frame() override {}
  void copy_to_clipboard(const std::string&) override {}
  void hide_window(platform::WindowHandle) override {}
  Clock::time_point now() const override { return Clock::now(); }
};

// Text of words of mixed length, `length` bytes long.
std::string words(std::size_t length) {
  static const char* const kWords[] = {"the ",    "transcript ", "grows ", "while ", "you ",
                                       "speak, ", "and ",        "wraps ", "at ",    "the ",
                                       "width ",  "of ",         "its ",   "area. "};
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i)
    text += kWords[i % std::size(kWords)];
  // Cuts the last word so the text is exactly length bytes; for 10 the loop builds "the transcript
  // " (15 bytes) and this keeps "the transc".
  text.resize(length);
  return text;
}

void BM_UpdateWhileStreaming(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(500.0f, 400.0f);
  io.DeltaTime = 1.0f / 60.0f;
  // With no ini file, the run neither reads nor writes window settings on disk.
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Builds the font atlas, so that NewFrame has the fonts the panel's text is measured with.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

  // events_tx stays here to feed the app each iteration; commands_rx is held but never read.
  auto [events_tx, events_rx] = runtime::unbounded<events::UiEvent>();
  auto [commands_tx, commands_rx] = runtime::unbounded<events::UiCommand>();
  app::DictationApp::Parts parts;
  parts.runtime = std::make_unique<runtime::Runtime>();
  parts.ui_events = std::move(events_rx);
  parts.ui_commands = std::move(commands_tx);
  parts.model_files_ready = true;
  app::DictationApp app(std::move(parts));
  // A continuous recording with its transcription running is the state in which transcript updates
  // arrive; range(0) bytes of transcript text are already there.
  app.transcribing = true;
  app.rec_state = app::RecState::RecordingContinuous{};
  app.transcript = words(static_cast<std::size_t>(state.range(0)));
  BenchFrame frame;

  // Three pending tails of different lengths, cycled so each frame's live text differs from the
  // previous frame's.
  const std::string pending[] = {" and the pending", " and the pending words", " and the"};
  std::size_t i = 0;
  // Each iteration queues one update, lets update apply it and lay out the panel, then Render
  // finishes the draw lists, which DoNotOptimize keeps from being discarded.
  for (auto _ : state) {
    (void)events_tx.send(events::UiEvent::Transcript{whisper::TranscriptText{"", pending[i++ % 3]}});
    ImGui::NewFrame();
    app.update(frame);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_UpdateWhileStreaming)->Arg(10'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
