// Device listing and preparation, called directly on a capture state over the
// scripted host.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture_thread.h"
#include "fake_audio_host.h"

namespace talmoro::audio {
namespace {

using ::testing::ElementsAre;
using testing::FakeAudioSystem;
using testing::FakeDevice;
using testing::FakeScript;

// Builds a scripted device with the given name and a config of channels, rate and format. The
// remaining three fields stay empty, so no layer fails for it.
FakeDevice device(std::string name, std::uint32_t rate = 48000, SampleFormat format = SampleFormat::F32,
                  std::uint16_t channels = 2) {
  return FakeDevice{std::move(name), {channels, rate, format}, {}, {}, {}};
}

// A script for the fake host, paired with the names list_input_devices should return for it.
struct ListCase {
  const char* what;
  FakeScript script;
  std::vector<std::string> expected;
};

// The placeholder entry stands in for both an empty and a failed enumeration. The default is
// matched by name, so every duplicate of its name gets the suffix. A device whose name cannot be
// read is left out, and if it is the default, no entry is marked.
TEST(ListInputDevices, MarksTheDefaultAndNeverComesBackEmpty) {
  FakeDevice unreadable = device("ignored");
  unreadable.name_error = "no name";
  const std::vector<ListCase> cases = {
      {"no devices", {}, {"(No devices found)"}},
      {"a failing enumeration",
       {.devices = {device("Mic")}, .enumeration_error = "boom"},
       {"(No devices found)"}},
      {"the default carries the suffix",
       {.devices = {device("Line"), device("Mic")}, .default_device = 1},
       {"Line", "Mic (Default)"}},
      {"every device with the default's name is marked",
       {.devices = {device("Mic"), device("USB"), device("Mic")}, .default_device = 0},
       {"Mic (Default)", "USB", "Mic (Default)"}},
      {"an unreadable name is skipped", {.devices = {unreadable, device("Mic")}}, {"Mic"}},
      {"a default whose name cannot be read marks nothing",
       {.devices = {unreadable, device("Mic")}, .default_device = 0},
       {"Mic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake system per case keeps one script from leaking into the next; the factory is
    // called to make the host the state owns.
    auto system = FakeAudioSystem::create(c.script);
    CaptureState state(system->host_factory()());
    EXPECT_EQ(list_input_devices(state), c.expected);
  }
}

// One lookup: the name passed in, the expected error text, and on success the rate of the opened
// device, which tells apart devices that share a name.
struct PrepareCase {
  const char* what;
  std::optional<std::string> name;
  std::optional<std::string> error; // the failure text, or none for success
  std::uint32_t prepared_rate = 0;  // the rate of the device that opened
};

// Two devices share the name Mic and one has an empty name; index 3, Line at 16000 Hz, is the
// default. Only a trailing " (Default)" is stripped, so " (Default)" alone looks up the empty name
// (22050 Hz). "Mic)" is too short to hold the suffix and is looked up whole. Among equal names,
// the first one listed wins.
TEST(PrepareDevice, FindsTheDeviceByItsListedName) {
  FakeScript script{
      .devices = {device("Mic", 48000), device("Mic", 44100), device("", 22050), device("Line", 16000)},
      .default_device = 3};
  const std::vector<PrepareCase> cases = {
      {"an exact name", "Line", std::nullopt, 16000},
      {"the suffix is removed", "Line (Default)", std::nullopt, 16000},
      {"the first of two equal names", "Mic", std::nullopt, 48000},
      {"the suffix alone names the empty name", " (Default)", std::nullopt, 22050},
      {"no name opens the default device", std::nullopt, std::nullopt, 16000},
      {"an unknown name keeps its suffix in the error", "USB (Default)",
       "Input device not found: USB (Default)"},
      {"a name shorter than the suffix is used as it is", "Mic)", "Input device not found: Mic)"},
      {"the placeholder entry", "(No devices found)", "Input device not found: (No devices found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto system = FakeAudioSystem::create(script);
    CaptureState state(system->host_factory()());
    auto result = prepare_device(state, c.name);
    // A failed lookup must leave the state unprepared, with no stream held.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(state.route, CaptureRoute::Unprepared);
      EXPECT_FALSE(state.stream);
    } else {
      ASSERT_TRUE(result) << result.error();
      // Preparing builds the stream but must leave it not playing; recording starts it later.
      EXPECT_EQ(system->live_stream()->sample_rate, c.prepared_rate);
      EXPECT_FALSE(system->live_stream()->playing);
    }
  }
}

// Only a rate of exactly 16000 Hz takes the direct route. One hertz more already needs the
// resample queue, which exists only on that route.
TEST(PrepareDevice, ChoosesTheRouteByTheExactRate) {
  for (auto [rate, route] :
       std::vector<std::pair<std::uint32_t, CaptureRoute>>{{16000, CaptureRoute::Direct},
                                                           {16001, CaptureRoute::Resampled},
                                                           {44100, CaptureRoute::Resampled},
                                                           {48000, CaptureRoute::Resampled}}) {
    SCOPED_TRACE(rate);
    auto system = FakeAudioSystem::create({.devices = {device("Mic", rate)}, .default_device = 0});
    CaptureState state(system->host_factory()());
    ASSERT_TRUE(prepare_device(state, std::nullopt));
    EXPECT_EQ(state.route, route);
    EXPECT_EQ(state.sample_rate, rate);
    EXPECT_EQ(static_cast<bool>(state.resample_queue), route == CaptureRoute::Resampled);
  }
}

// The device's config is read and reported on standard error before the format check. That line
// therefore appears even though the refusal follows and no stream is ever built.
TEST(PrepareDevice, RefusesFormatsOtherThan16BitAndFloatAfterItsPreparedLine) {
  for (auto format : {SampleFormat::I8, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                      SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F64}) {
    const std::string name(sample_format_name(format));
    SCOPED_TRACE(name);
    auto system = FakeAudioSystem::create({.devices = {device("Mic", 8000, format, 1)}, .default_device = 0});
    CaptureState state(system->host_factory()());
    ::testing::internal::CaptureStderr();
    auto result = prepare_device(state, "Mic");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Prepared device: 8000 Hz, 1 ch\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unsupported sample format: " + name);
    EXPECT_EQ(state.route, CaptureRoute::Unprepared);
    EXPECT_EQ(system->streams_built(), 0);
  }
}

// Each case first prepares Old successfully, then injects one failure into the next preparation of
// New, which is devices[1].
TEST(PrepareDevice, ALayerFailureLeavesNothingPrepared) {
  struct LayerCase {
    const char* what;
    void (*script)(FakeScript&);
    const char* error;
  };
  const std::vector<LayerCase> cases = {
      {"enumeration", [](FakeScript& s) { s.enumeration_error = "enumeration failed"; },
       "enumeration failed"},
      {"configuration", [](FakeScript& s) { s.devices[1].config_error = "no config"; }, "no config"},
      {"stream building", [](FakeScript& s) { s.devices[1].build_error = "cannot open"; }, "cannot open"},
      {"pausing", [](FakeScript& s) { s.pause_error = "cannot pause"; }, "cannot pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto system =
        FakeAudioSystem::create({.devices = {device("Old", 16000), device("New")}, .default_device = 0});
    CaptureState state(system->host_factory()());
    ASSERT_TRUE(prepare_device(state, "Old"));
    // The mutator edits the script the fake host reads on its later calls.
    system->update(c.script);

    auto result = prepare_device(state, "New");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The failure must release the old stream as well as any half-built new one, and clear the
    // resample queue, so nothing from the earlier preparation survives.
    EXPECT_EQ(state.route, CaptureRoute::Unprepared);
    EXPECT_FALSE(state.stream);
    EXPECT_FALSE(state.resample_queue);
    EXPECT_FALSE(system->live_stream()) << "the old stream and any new one are released";
  }
}

// The script sets no default device, so preparing without a name has nothing to open.
TEST(PrepareDevice, NoDefaultDevice) {
  auto system = FakeAudioSystem::create({.devices = {device("Mic")}});
  CaptureState state(system->host_factory()());
  auto result = prepare_device(state, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No input device found");
}

// Destroying a prepared state must drop the stream before the host it came from.
TEST(CaptureState, ReleasesTheStreamBeforeTheHost) {
  auto system = FakeAudioSystem::create({.devices = {device("Mic")}, .default_device = 0});
  {
    CaptureState state(system->host_factory()());
    ASSERT_TRUE(prepare_device(state, std::nullopt));
  }
  EXPECT_THAT(system->releases(), ElementsAre("stream released", "host released"));
}

} // namespace
} // namespace talmoro::audio
