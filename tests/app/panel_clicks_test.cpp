// The panel under the mouse, in a headless Dear ImGui context: the Record / Stop
// button and the three settings with their change handlers.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "app_fixture.h"
#include "env_guard.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::app;
using namespace talmoro::testing;

namespace {

// Each test points APPDATA at its own temporary directory; the choices the clicks save are read
// back from there through load_config.
class PanelClicks : public ::testing::Test {
protected:
  void SetUp() override { env.set("APPDATA", dir.path().string()); }

  // The first load's result, as the router would deliver it.
  void deliver_first_load(AppHarness& h) {
    // Blocks until the load the click started has finished. It then feeds that result in as a
    // ModelLoaded event and runs one frame so the app handles it.
    auto result = h.first_load.recv();
    ASSERT_TRUE(result.has_value());
    h.send(events::UiEvent::ModelLoaded{std::move(*result)});
    h.frame();
  }

  TempDir dir;
  EnvGuard env;
};

// The first click sends Start and enters Starting in Continuous mode. Only after the Started event
// at 16000 does a second click on the same button stop it.
TEST_F(PanelClicks, RecordStartsAContinuousRecordingAndStopStopsIt) {
  AppHarness h;
  ASSERT_TRUE(click_widget(h, kPanelWindow, "###record"));
  EXPECT_EQ(h.app->rec_state, RecState(RecState::Starting{RecordingMode::Continuous}));
  EXPECT_EQ(h.app->status, "Starting...");
  EXPECT_EQ(h.sent_audio(), std::vector<std::string>{"Start"});

  h.send(events::UiEvent::Audio{audio::AudioEvent::Started{16000}});
  h.frame();
  ASSERT_TRUE(click_widget(h, kPanelWindow, "###record"));
  EXPECT_EQ(h.app->rec_state, RecState(RecState::Idle{}));
  EXPECT_EQ(h.app->status, "Recording..."); // the stop leaves the status alone
  // Start is not listed again here, so sent_audio only reports the commands sent since its
  // previous call.
  EXPECT_EQ(h.sent_audio(), std::vector<std::string>{"Stop"});
}

// The click still lands on the button, as click_widget returns true. But with model_loading set,
// nothing is sent and the state stays Idle.
TEST_F(PanelClicks, RecordIsDisabledWhileAModelLoads) {
  AppHarness h;
  h.app->model_loading = true;
  ASSERT_TRUE(click_widget(h, kPanelWindow, "###record"));
  EXPECT_TRUE(h.sent_audio().empty());
  EXPECT_EQ(h.app->rec_state, RecState(RecState::Idle{}));
}

// With one GPU reported, option 0 is that GPU and option 1 is the CPU, following the GPUs-then-CPU
// order of the options.
TEST_F(PanelClicks, ChangingTheInferenceDeviceDropsTheModelAndLoadsOnTheNewDevice) {
  AppOptions options;
  options.gpus = {{"Test GPU", 0, 8ull << 30, 8, 6}};
  AppHarness h(options);
  const auto held = load_test_model("scripted");
  h.app->model = held;
  h.app->model_paths = test_model_paths("scripted");
  ASSERT_EQ(h.app->selected_inference_device, 0u); // the GPU

  ASSERT_TRUE(click_widget(h, kPanelWindow, "Inference Device"));
  ASSERT_TRUE(click_widget(h, kComboPopup, "CPU", 1));
  EXPECT_EQ(h.app->selected_inference_device, 1u);
  // Switching the device drops the held model and starts a reload at once, and the new choice is
  // saved straight away.
  EXPECT_FALSE(h.app->model);
  EXPECT_TRUE(h.app->model_loading);
  EXPECT_EQ(h.app->status, "Loading model...");
  EXPECT_EQ(load_config().inference_device, InferenceDevice(InferenceDevice::Cpu{}));

  deliver_first_load(h); // loaded on the CPU: a GPU load fails here, without CUDA
  ASSERT_TRUE(h.app->model);
  // The delivered model differs from the one that was dropped, so it comes from the new load.
  EXPECT_NE(*h.app->model, held);
  EXPECT_EQ(h.app->status, "Ready (model loaded)");
}

// With no model held, switching saves the new device but starts no load, even though model paths
// are known.
TEST_F(PanelClicks, ChangingTheInferenceDeviceWithoutAModelOnlySavesTheChoice) {
  AppOptions options;
  options.gpus = {{"Test GPU", 0, 8ull << 30, 8, 6}};
  AppHarness h(options);
  h.app->model_paths = test_model_paths("scripted");
  ASSERT_TRUE(click_widget(h, kPanelWindow, "Inference Device"));
  ASSERT_TRUE(click_widget(h, kComboPopup, "CPU", 1));
  EXPECT_FALSE(h.app->model_loading);
  EXPECT_EQ(load_config().inference_device, InferenceDevice(InferenceDevice::Cpu{}));
}

// Turning the box on saves preload and starts a load right away. Turning it off drops the held
// model and saves false.
TEST_F(PanelClicks, KeepModelInVramOnStartsALoadAndOffDropsTheModel) {
  AppHarness h;
  h.app->model_paths = test_model_paths("scripted");
  ASSERT_TRUE(click_widget(h, kPanelWindow, "Keep model in VRAM"));
  EXPECT_TRUE(h.app->preload);
  EXPECT_TRUE(h.app->model_loading);
  EXPECT_TRUE(load_config().preload);
  deliver_first_load(h);
  ASSERT_TRUE(h.app->model);

  ASSERT_TRUE(click_widget(h, kPanelWindow, "Keep model in VRAM"));
  EXPECT_FALSE(h.app->preload);
  EXPECT_FALSE(h.app->model);
  EXPECT_FALSE(load_config().preload);
}

TEST_F(PanelClicks, ChoosingAnInputDeviceSavesItWithoutTheSuffixAndPreparesItsFullName) {
  // Preparing a device ends the audio of a recording that runs, so during one the
  // choice waits for the recording's end.
  for (const bool recording : {false, true}) {
    // The same clicks run once idle and once mid-recording, on a fresh harness each time.
    SCOPED_TRACE(recording ? "during a recording" : "idle");
    AppHarness h;
    h.app->input_devices = {"USB Mic", "Built-in (Default)"};
    // Setting rec_state directly puts the app mid-recording without any capture behind it.
    if (recording) h.app->rec_state = RecState::RecordingContinuous{};
    ASSERT_TRUE(click_widget(h, kPanelWindow, "Input Device"));
    ASSERT_TRUE(click_widget(h, kComboPopup, "Built-in (Default)", 1));
    EXPECT_EQ(h.app->selected_input_device, 1u);
    // The saved name has its " (Default)" suffix removed, while the Prepare command carries the
    // full list entry.
    EXPECT_EQ(load_config().last_device, "Built-in");
    if (recording) {
      EXPECT_TRUE(h.sent_audio().empty()) << "the recording's audio would end";
      EXPECT_EQ(h.app->rec_state, RecState(RecState::RecordingContinuous{}));
      // Stopping lets the deferred Prepare go out after Stop within one frame.
      h.app->stop_recording();
      h.frame();
      EXPECT_EQ(h.sent_audio(), (std::vector<std::string>{"Stop", "Prepare:Built-in (Default)"}));
    } else {
      EXPECT_EQ(h.sent_audio(), std::vector<std::string>{"Prepare:Built-in (Default)"});
    }
  }
}

// Holding Space, even as the fake clock passes 400 ms, while the transcript editor has focus must
// add a space to the text and must neither start a recording nor send audio commands.
TEST_F(PanelClicks, ASpaceTypedIntoTheTranscriptEditorIsOnlyText) {
  AppHarness h;
  h.app->transcript = "hello";
  // The editor sits in the transcript area near the top: click down the window's
  // middle until it takes the keyboard.
  ImGuiIO& io = ImGui::GetIO();
  // Steps down from y = 2 in 4-point steps to just under 300, one frame per click, and stops as
  // soon as the editor reports focus.
  for (float y = 2.0f; y < 300.0f && !h.app->transcript_has_focus; y += 4.0f) {
    click(h, ImVec2(250.0f, y));
    h.frame();
  }
  ASSERT_TRUE(h.app->transcript_has_focus);
  // Both the window's space flag and ImGui's character input are set, so the key is seen both as
  // held and as typed.
  h.window.space = true;
  io.AddInputCharacter(' ');
  h.frame();
  // The clock moves to 400 ms while the key is still held; the key is released on the frame after.
  h.window.clock = 400ms;
  h.frame();
  h.window.space = false;
  h.frame();
  EXPECT_NE(h.app->transcript.find(' '), std::string::npos);
  EXPECT_EQ(h.app->rec_state, RecState(RecState::Idle{}));
  EXPECT_TRUE(h.sent_audio().empty());
}

} // namespace
