// The capture thread's command and event protocol, over the scripted host and a
// resampler that hands each block back.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_handle.h"
#include "fake_audio_host.h"
#include "samples/sample_chunk.h"

namespace talmoro::audio {

// Readable events in failure messages.
void PrintTo(const AudioEvent& event, std::ostream* out) {
  // Google Test finds this PrintTo through argument-dependent lookup, which is why it sits in the
  // audio namespace and not the anonymous one. It prints each event alternative by name with its
  // payload, so failed comparisons show readable values.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AudioEvent::Prepared>) *out << "Prepared";
        if constexpr (std::is_same_v<E, AudioEvent::Started>) *out << "Started(" << e.sample_rate << ")";
        if constexpr (std::is_same_v<E, AudioEvent::Error>) *out << "Error(" << e.message << ")";
        if constexpr (std::is_same_v<E, AudioEvent::Stopped>) *out << "Stopped";
        if constexpr (std::is_same_v<E, AudioEvent::Dropped>) *out << "Dropped";
        if constexpr (std::is_same_v<E, AudioEvent::DeviceLost>) *out << "DeviceLost";
        if constexpr (std::is_same_v<E, AudioEvent::Devices>) {
          *out << "Devices(";
          for (const auto& name : e.names)
            *out << '"' << name << "\" ";
          *out << ")";
        }
      },
      event.value);
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeAudioSystem;
using testing::FakeDevice;
using testing::FakeResamplers;
using testing::FakeScript;
using ::testing::HasSubstr;

using Chunks = runtime::Receiver<samples::SampleChunk>;

// Builds a scripted device with the rate required. The remaining three fields stay empty, so
// nothing fails unless a test scripts it.
FakeDevice device(std::string name, std::uint32_t rate, SampleFormat format = SampleFormat::F32,
                  std::uint16_t channels = 2) {
  return FakeDevice{std::move(name), {channels, rate, format}, {}, {}, {}};
}

// Each test runs the real capture thread against a fake system. The fixture keeps the fake system,
// the resampler fake, the receiving end of the thread's events and the handle that owns the
// thread. Tests call start, or spawn the handle themselves, before anything else.
class CaptureThread : public ::testing::Test {
protected:
  // Replaces any earlier system, then spawns the thread with an unbounded event channel, the fake
  // host and resampler factories, and the refresh interval. The 3 s default keeps device-list
  // refreshes out of most tests.
  void start(FakeScript script, std::chrono::nanoseconds refresh = 3s,
             FakeResamplers resampler = FakeResamplers()) {
    system = FakeAudioSystem::create(std::move(script));
    resamplers = resampler;
    auto [sender, receiver] = runtime::unbounded<AudioEvent>();
    events = std::move(receiver);
    handle.emplace(AudioHandle::spawn(std::move(sender), {.make_host = system->host_factory(),
                                                          .make_resampler = resamplers.factory(),
                                                          .refresh_interval = refresh}));
  }

  // Dropping the handle shuts the thread down. Waiting for the event channel to close makes sure
  // the thread has ended before the fixture's members go away.
  void TearDown() override {
    handle.reset();
    wait_for_thread_end();
  }

  // Discards events until the thread closes the event channel; 5 s without any event means the
  // thread is stuck and fails the test.
  void wait_for_thread_end() {
    for (;;) {
      auto event = events.recv_timeout(5s);
      if (!event && event.error() == runtime::RecvError::Closed) return;
      if (!event) FAIL() << "the capture thread did not end";
    }
  }

  AudioEvent next_event(std::chrono::nanoseconds timeout = 5s) {
    auto event = events.recv_timeout(timeout);
    EXPECT_TRUE(event) << "no event";
    // On timeout a default event is returned, so the caller's comparison fails instead of reading
    // a missing value.
    return event ? *event : AudioEvent{};
  }

  // Waits the whole quiet period; any event that arrives in it is a failure.
  void expect_no_event(std::chrono::nanoseconds quiet) {
    auto event = events.recv_timeout(quiet);
    if (event) ADD_FAILURE() << "unexpected event " << ::testing::PrintToString(*event);
  }

  // ASSERT_TRUE here only leaves this helper, so a failed send is reported but the test goes on.
  void send(AudioCommand command) { ASSERT_TRUE(handle->command_sender.send(std::move(command))); }

  // Sends Start with a new recording channel and returns its receiving end.
  Chunks start_recording() {
    auto [sender, receiver] = samples::sample_channel();
    send(AudioCommand::Start{std::move(sender)});
    return std::move(receiver);
  }

  // Collects every chunk until the sending side closes, which is how a recording ends. 5 s without
  // a chunk or a close fails the test.
  static std::vector<samples::SampleChunk> until_closed(Chunks& chunks) {
    std::vector<samples::SampleChunk> all;
    for (;;) {
      auto chunk = chunks.recv_timeout(5s);
      if (chunk) {
        all.push_back(std::move(*chunk));
        continue;
      }
      EXPECT_EQ(chunk.error(), runtime::RecvError::Closed) << "the recording's channel stayed open";
      return all;
    }
  }

  std::shared_ptr<FakeAudioSystem> system;
  FakeResamplers resamplers;
  runtime::Receiver<AudioEvent> events;
  std::optional<AudioHandle> handle;
};

// Start on an unprepared thread prepares the default device itself and sends Started without
// Prepared. At 16000 Hz the route is direct: each stereo push averages to {0, 0.5}, the empty push
// adds nothing, and Stop flushes all four samples as one short chunk. No resampler is ever
// created.
TEST_F(CaptureThread, StartWithNothingPreparedRecordsTheDefaultDeviceDirectly) {
  start({.devices = {device("Line", 44100), device("Mic", 16000)}, .default_device = 1});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"Line", "Mic (Default)"}}));

  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{16000})) << "no Prepared comes first";
  const std::vector<float> stereo = {0.5f, -0.5f, 1.0f, 0.0f};
  const std::vector<float> empty;
  ASSERT_TRUE(system->push(stereo));
  ASSERT_TRUE(system->push(empty));
  ASSERT_TRUE(system->push(stereo));

  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  EXPECT_THAT(until_closed(chunks), ElementsAre(ElementsAre(0.0f, 0.5f, 0.0f, 0.5f)));
  // After Stop the stream is paused, so the fake refuses further frames.
  EXPECT_FALSE(system->push(stereo)) << "the stream is paused between recordings";
  EXPECT_TRUE(resamplers.input_rates().empty());
}

// Without a default device, Start fails with an error event and the recording's channel closes
// without any chunk.
TEST_F(CaptureThread, StartWithoutAnyDefaultDeviceFailsAndClosesTheRecording) {
  start({.devices = {device("Mic", 16000)}});
  next_event(); // Devices
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Error{"No input device found"}));
  EXPECT_TRUE(until_closed(chunks).empty());
}

// Stop is answered with Stopped whether or not anything is prepared, and a prepared stream
// survives Stop without being rebuilt.
TEST_F(CaptureThread, StopAlwaysAnswersStopped) {
  start({.devices = {device("Mic", 48000)}, .default_device = 0});
  next_event();
  handle->stop(); // nothing prepared
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  send(AudioCommand::PrepareDevice{});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
  handle->stop(); // prepared, not recording
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  EXPECT_EQ(system->streams_built(), 1) << "the prepared stream is kept for the next Start";
}

// At 48000 Hz the route goes through the resampler. Its fake hands each input block back, so the
// output equals the mono input: 1500 frames of 16384 become 1500 samples of 0.5.
TEST_F(CaptureThread, ResampledRecordingDeliversAllOfItsAudioBeforeItsChannelCloses) {
  start({.devices = {device("Mic", 48000, SampleFormat::I16)}, .default_device = 0});
  next_event();
  send(AudioCommand::PrepareDevice{"Mic (Default)"});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));

  // Two recordings on the same stream: the queue is reset in between.
  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    auto chunks = start_recording();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
    const std::vector<std::int16_t> frames(2 * 1500, 16384); // 1500 stereo frames of 0.5
    ASSERT_TRUE(system->push(frames));
    handle->stop();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));

    // A whole block and the rest, as one last chunk shorter than the others.
    EXPECT_EQ(until_closed(chunks), (std::vector<samples::SampleChunk>{std::vector<float>(1500, 0.5f)}));
  }
  // One resampler is created per recording, each for the device rate.
  EXPECT_EQ(resamplers.input_rates(), (std::vector<std::uint32_t>{48000, 48000}));
}

// Preparing another device ends the running recording: its channel closes with no chunk, and only
// Prepared is sent. The new stream belongs to Line and stays paused.
TEST_F(CaptureThread, PrepareDeviceDuringARecordingEndsItWithoutStopped) {
  start({.devices = {device("Mic", 16000), device("Line", 44100)}, .default_device = 0});
  next_event();
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{16000}));

  send(AudioCommand::PrepareDevice{"Line"});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
  EXPECT_TRUE(until_closed(chunks).empty());
  expect_no_event(100ms);
  EXPECT_EQ(system->live_stream()->device_name, "Line");
  EXPECT_FALSE(system->live_stream()->playing);
}

// The first Start fails at play and is answered with an error. The second succeeds once the script
// allows play, and by then the failed recording's channel is closed.
TEST_F(CaptureThread, AStartAfterAFailedPlayLeavesOneResamplerOnTheQueue) {
  start({.devices = {device("Mic", 48000)}, .default_device = 0, .play_error = "device busy"});
  next_event();
  auto failed = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Error{"device busy"}));

  system->update([](FakeScript& s) { s.play_error.reset(); });
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  EXPECT_TRUE(until_closed(failed).empty());

  const std::vector<float> frames(2 * 1500, 0.25f);
  ASSERT_TRUE(system->push(frames));
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  // A second resampler on the queue would have split the samples differently.
  EXPECT_EQ(until_closed(chunks), (std::vector<samples::SampleChunk>{std::vector<float>(1500, 0.25f)}));
  // Empty blocks are skipped. The nonempty input sizes 1024 and 476 add up to the 1500 samples, a
  // full block and the rest, as fed to a single resampler.
  std::vector<std::size_t> inputs;
  for (const auto& block : resamplers.blocks())
    if (!block.empty()) inputs.push_back(block.size());
  EXPECT_THAT(inputs, ElementsAre(1024u, 476u));
}

// A failing resampler factory does not stop Started or Stopped from being sent. The recording gets
// no audio, and the failure shows only on standard error, followed by the resample thread's panic
// line.
TEST_F(CaptureThread, AResamplerThatCannotBeCreatedIsReportedWhenTheRecordingStops) {
  start({.devices = {device("Mic", 44100)}, .default_device = 0}, 3s,
        FakeResamplers({}, "unsupported ratio"));
  next_event();
  ::testing::internal::CaptureStderr();
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{44100}));
  const std::vector<float> frames(2 * 2048, 0.25f);
  ASSERT_TRUE(system->push(frames));
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  EXPECT_TRUE(until_closed(chunks).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to create resampler: unsupported ratio\n"));
  EXPECT_THAT(err, HasSubstr("\nResample thread panicked: "));
}

// A stream error is written to standard error but sends no event and does not stop the stream.
// Frames still flow, and the recording ends normally with one chunk.
TEST_F(CaptureThread, AStreamErrorIsOnlyWrittenToStandardError) {
  start({.devices = {device("Mic", 16000)}, .default_device = 0});
  next_event();
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{16000}));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(system->raise_stream_error("device unplugged"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Audio stream error: device unplugged\n");
  expect_no_event(100ms);
  EXPECT_TRUE(system->live_stream()->playing);
  const std::vector<float> frames = {0.5f, 0.5f};
  EXPECT_TRUE(system->push(frames));
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  EXPECT_EQ(until_closed(chunks).size(), 1u);
}

// Covers both endings: dropping the handle, which shuts the thread down, and dropping only the
// command sender while the handle stays.
TEST_F(CaptureThread, EndsOnShutdownOrWhenItsCommandSenderIsGone) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "sender dropped");
    start({.devices = {device("Mic", 48000)}, .default_device = 0});
    next_event();
    auto chunks = start_recording();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
    handle->stop();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));

    if (shutdown) {
      handle.reset();
    } else {
      // Moving the sender out of the handle and resetting it leaves the thread with no command
      // source.
      runtime::Sender<AudioCommand> sender = std::move(handle->command_sender);
      sender.reset();
    }
    wait_for_thread_end();
    // The event sender goes first; the state (stream, then host) right after it.
    for (int i = 0; i < 500 && system->releases().size() < 2; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_THAT(system->releases(), ElementsAre("stream released", "host released"));
    // Destroys the handle before the next pass spawns a new thread.
    handle.reset();
  }
}

// Covers both the direct (16000 Hz) and the resampled (48000 Hz) route, each ended both ways
// without a Stop. In every case the 1500 pushed samples must arrive as one chunk before the
// recording channel closes.
TEST_F(CaptureThread, EndingDuringARecordingClosesItsChannelAfterItsLastChunk) {
  const std::vector<float> frames(2 * 1500, 0.5f); // 1500 stereo frames
  struct Case {
    std::uint32_t rate;
    bool shutdown;
  };
  for (const Case c : {Case{16000, true}, Case{16000, false}, Case{48000, true}, Case{48000, false}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << (c.shutdown ? "Shutdown" : "sender dropped"));
    start({.devices = {device("Mic", c.rate)}, .default_device = 0});
    next_event();
    auto chunks = start_recording();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{c.rate}));
    ASSERT_TRUE(system->push(frames));

    if (c.shutdown) {
      handle.reset();
    } else {
      runtime::Sender<AudioCommand> sender = std::move(handle->command_sender);
      sender.reset();
    }
    // No Stop came: the thread still lets the resampler finish before the sender goes.
    EXPECT_EQ(until_closed(chunks), (std::vector<samples::SampleChunk>{std::vector<float>(1500, 0.5f)}));
    wait_for_thread_end();
    handle.reset();
  }
}

// A mono 16000 Hz device on the direct route makes each push exactly one chunk. Capacity plus
// three pushes with no reader lose three chunks. Yet each recording yields one Dropped event and
// one standard error line, and the channel keeps capacity chunks.
TEST_F(CaptureThread, AudioLostToAFullChannelIsReportedOncePerRecording) {
  start({.devices = {device("Mic", 16000, SampleFormat::F32, 1)}, .default_device = 0});
  next_event();
  send(AudioCommand::PrepareDevice{});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
  const std::vector<float> chunk(samples::kSampleChunkSamples, 0.25f);
  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    ::testing::internal::CaptureStderr();
    auto chunks = start_recording();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{16000}));
    // Nobody takes the chunks: the last three find the channel full.
    for (std::size_t i = 0; i < samples::kSampleChannelCapacity + 3; ++i)
      ASSERT_TRUE(system->push(chunk));
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Dropped{}));
    handle->stop();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kAudioDroppedText) + "\n");
    EXPECT_EQ(until_closed(chunks).size(), samples::kSampleChannelCapacity);
  }
}

// With a 400 ms refresh, 900 ms of silence spans two refreshes of an unchanged list and must send
// nothing, while adding C is sent as a new list. The later reorder is also a change. But eight
// Stops 40 ms apart keep every gap under the interval, so the new list arrives only after all
// eight Stopped events.
TEST_F(CaptureThread, TakesTheListAgainAfterCommandSilence) {
  start({.devices = {device("A", 16000), device("B", 16000)}, .default_device = 0}, 400ms);
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"A (Default)", "B"}}));
  expect_no_event(900ms); // an unchanged list sends nothing

  system->update([](FakeScript& s) { s.devices.push_back(device("C", 8000)); });
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"A (Default)", "B", "C"}}));

  system->update([](FakeScript& s) {
    std::swap(s.devices[0], s.devices[1]);
    s.default_device = 1;
  });
  // Commands closer together than the interval hold the refresh back.
  for (int i = 0; i < 8; ++i) {
    handle->stop();
    std::this_thread::sleep_for(40ms);
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"B", "A (Default)", "C"}}))
      << "a new order is a change";
}

// A 100 ms refresh makes device changes show up quickly; the 48000 Hz Mic records through the
// resampler.
TEST_F(CaptureThread, ARecordingEndsAsStopWouldWhenItsOwnDeviceLeavesTheList) {
  start({.devices = {device("Mic", 48000), device("Line", 16000)}, .default_device = 0}, 100ms);
  next_event();
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  const std::vector<float> frames(2 * 1500, 0.5f);
  ASSERT_TRUE(system->push(frames));

  // Another device comes: the recording goes on.
  system->update([](FakeScript& s) { s.devices.push_back(device("USB", 44100)); });
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"Mic (Default)", "Line", "USB"}}));
  ASSERT_TRUE(system->push(frames));

  // Its own device goes: it ends with everything captured, as one last chunk.
  system->update([](FakeScript& s) {
    s.devices.erase(s.devices.begin());
    s.default_device = 0;
  });
  // Removing Mic, the recording's own device, sends DeviceLost before the new list. It closes the
  // channel with both 1500-sample pushes as one 3000-sample chunk, and no Stopped follows.
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::DeviceLost{}));
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"Line (Default)", "USB"}}));
  EXPECT_EQ(until_closed(chunks), (std::vector<samples::SampleChunk>{std::vector<float>(3000, 0.5f)}));
  expect_no_event(300ms);
}

// After a stream error the prepared stream counts as failed, so the next Start prepares Line again
// by name. A second stream is built if Line is still listed; otherwise Start fails with the lookup
// error and no new stream.
TEST_F(CaptureThread, AStartOnAFailedStreamPreparesItsDeviceOnceMore) {
  struct Case {
    const char* what;
    bool device_stays;
    AudioEvent answer;
  };
  for (const Case& c :
       {Case{"the device is there", true, AudioEvent::Started{16000}},
        Case{"the device has gone", false, AudioEvent::Error{"Input device not found: Line"}}}) {
    SCOPED_TRACE(c.what);
    start({.devices = {device("Mic", 48000), device("Line", 16000)}, .default_device = 0});
    next_event();
    send(AudioCommand::PrepareDevice{"Line"});
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
    auto first = start_recording();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{16000}));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(system->raise_stream_error("device unplugged"));
    ::testing::internal::GetCapturedStderr();
    handle->stop();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
    if (!c.device_stays) system->update([](FakeScript& s) { s.devices.pop_back(); });

    auto second = start_recording();
    EXPECT_EQ(next_event(), c.answer);
    EXPECT_EQ(system->streams_built(), c.device_stays ? 2 : 1);
    if (c.device_stays) {
      EXPECT_EQ(system->live_stream()->device_name, "Line");
      const std::vector<float> frames = {0.25f, 0.25f};
      ASSERT_TRUE(system->push(frames));
      handle->stop();
      EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
      EXPECT_EQ(until_closed(second).size(), 1u);
    } else {
      EXPECT_TRUE(until_closed(second).empty());
    }
    handle.reset();
    wait_for_thread_end();
  }
}

// The thread is spawned by hand to set the reconnect delays. While the sound server is down, the
// list holds only the placeholder entry.
TEST_F(CaptureThread, TheSoundServerIsTriedAgainAfterGrowingDelaysUntilItIsBack) {
  system = FakeAudioSystem::create(
      {.devices = {device("Mic", 48000)}, .default_device = 0, .server_down = "connection refused"});
  auto [sender, receiver] = runtime::unbounded<AudioEvent>();
  events = std::move(receiver);
  handle.emplace(AudioHandle::spawn(std::move(sender), {.make_host = system->host_factory(),
                                                        .make_resampler = resamplers.factory(),
                                                        .refresh_interval = 150ms,
                                                        .first_reconnect_delay = 50ms,
                                                        .longest_reconnect_delay = 200ms}));
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"(No devices found)"}}));

  // Tries at start, then after 50, 100, 200, 200 ms: never sooner, and once at the
  // longest delay no longer doubling (with room for a busy machine).
  const std::vector<std::chrono::milliseconds> delays = {50ms, 100ms, 200ms, 200ms, 200ms};
  // Waits up to 300 × 10 ms for six attempts, which give the five gaps checked below.
  for (int i = 0; i < 300 && system->connect_attempts().size() <= delays.size(); ++i)
    std::this_thread::sleep_for(10ms);
  const auto attempts = system->connect_attempts();
  ASSERT_GT(attempts.size(), delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const auto gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, delays[i] - 5ms) << "attempt " << i + 1;
    // From the fourth gap on, a doubled delay would be 400 ms, so a shorter gap shows the 200 ms
    // cap holds.
    if (i >= 3) {
      EXPECT_LT(gap, 400ms) << "attempt " << i + 1;
    }
  }
  expect_no_event(100ms); // the list stays as it was

  // Back: the list comes at the next try. Lost again: the list says so, and the
  // devices return with the server.
  system->update([](FakeScript& s) { s.server_down.reset(); });
  // Each change in the server's state shows up as a new list within a second, since retries are at
  // most about 200 ms apart.
  EXPECT_EQ(next_event(1s), AudioEvent(AudioEvent::Devices{{"Mic (Default)"}}));
  system->update([](FakeScript& s) { s.server_down = "connection reset"; });
  EXPECT_EQ(next_event(1s), AudioEvent(AudioEvent::Devices{{"(No devices found)"}}));
  system->update([](FakeScript& s) { s.server_down.reset(); });
  EXPECT_EQ(next_event(1s), AudioEvent(AudioEvent::Devices{{"Mic (Default)"}}));

  // Once the server is back, recording works as usual.
  auto chunks = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
}

} // namespace
} // namespace talmoro::audio
