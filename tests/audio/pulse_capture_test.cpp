// The capture thread over the real audio layer, with a private PulseAudio server
// whose null sinks serve as microphones (through their monitors) and espeak-ng
// speech played into them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_handle.h"
#include "pulse_server.h"
#include "samples/sample_chunk.h"
#include "stderr_capture.h"

namespace talmoro::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::NullSink;
using testing::PulseServer;
using ::testing::StartsWith;
using talmoro::testing::StderrCapture;

// The last field is the name the devices are listed under, as in "Monitor of Mic48k".
const NullSink kStereo48{"mic48", 48000, 2, "s16le", "Mic48k"};
const NullSink kMonoFloat16{"mic16", 16000, 1, "float32le", "Mic16k"};
const NullSink kUnsigned8{"micu8", 8000, 1, "u8", "MicU8"};

struct Wave {
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

// A 16-bit mono WAV file, as espeak-ng writes it.
Wave read_wave(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  Wave wave;
  // Chunks start after the 12-byte RIFF header. Each chunk has a 4-byte id, then a 4-byte
  // little-endian size (read here by memcpy on a little-endian host), then its body.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      std::uint16_t channels = 0, bits = 0;
      // These are the standard fmt offsets: channel count at 2, sample rate at 4, bits per sample
      // at 14.
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(&wave.rate, bytes.data() + body + 4, 4);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      EXPECT_EQ(channels, 1);
      EXPECT_EQ(bits, 16);
    } else if (id == "data") {
      // The size is clamped to the bytes actually present, so a data size larger than the file
      // reads only what is there.
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - body) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + body + 2 * i, 2);
        // Dividing by 32768 maps the range -32768..32767 into [-1, 1).
        wave.samples.push_back(sample / 32768.0f);
      }
    }
    // Chunk bodies are padded to an even length; a chunk of size 3 puts the next one at body + 4.
    at = body + size + (size & 1);
  }
  return wave;
}

// Louder than the silence of a null sink.
bool loud(float sample) { return std::abs(sample) > 0.01f; }

// Seconds from the first to the last loud sample.
double sounding_span(const std::vector<float>& samples, std::uint32_t rate) {
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return 0.0;
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  // last.base() points one past the last loud sample. Loud samples at indices 16000 and 47999 at
  // 16000 Hz give 32000 / 16000 = 2.0 seconds.
  return static_cast<double>(std::distance(first, last.base())) / rate;
}

class PulseCapture : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp skips the test body as well.
    for (const char* tool : {"pulseaudio", "pactl", "pacmd", "paplay", "espeak-ng", "timeout"})
      if (!testing::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Dropping the handle ends the capture thread, and the events are drained until the channel
  // reports Closed. A 10-second timeout counts as a failure instead of hanging.
  void TearDown() override {
    if (handle) {
      handle.reset();
      // The thread must let go of the server before the server goes.
      for (;;) {
        auto event = events.recv_timeout(10s);
        if (!event && event.error() == runtime::RecvError::Closed) break;
        if (!event) {
          ADD_FAILURE() << "the capture thread did not end";
          break;
        }
      }
    }
    server.reset();
  }

  void start_server(const std::vector<NullSink>& sinks) {
    std::string error;
    server = PulseServer::start(sinks, error);
    ASSERT_TRUE(server) << error;
    // The first sink's monitor becomes the default, which is why it is listed first with
    // "(Default)".
    server->pactl({"set-default-source", sinks.front().name + ".monitor"});
  }

  // Starts the capture thread and returns its first device list.
  std::vector<std::string> start_capture() {
    auto [sender, receiver] = runtime::unbounded<AudioEvent>();
    events = std::move(receiver);
    // Taken before the spawn, so the three-second refresh test measures from the thread's start.
    started_at = std::chrono::steady_clock::now();
    handle.emplace(AudioHandle::spawn(std::move(sender)));
    auto first = next_event();
    auto* devices = std::get_if<AudioEvent::Devices>(&first.value);
    EXPECT_TRUE(devices) << "the first event is the device list";
    return devices ? devices->names : std::vector<std::string>{};
  }

  AudioEvent next_event(std::chrono::nanoseconds timeout = 10s) {
    auto event = events.recv_timeout(timeout);
    EXPECT_TRUE(event) << "no event";
    // On timeout a default event is returned, so the caller's comparison fails instead of reading
    // an empty result.
    return event ? *event : AudioEvent{};
  }

  void send(AudioCommand command) { ASSERT_TRUE(handle->command_sender.send(std::move(command))); }

  // Sends Start and reads the recording's chunks as they come, as the transcription
  // does, until the channel closes.
  class Recording {
  public:
    explicit Recording(runtime::Receiver<samples::SampleChunk> chunks)
        : reader_([this, chunks = std::move(chunks)]() mutable {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
              auto chunk = chunks.recv_timeout(100ms);
              std::lock_guard lock(mutex_);
              if (chunk) samples_.insert(samples_.end(), chunk->begin(), chunk->end());
              if (!chunk && chunk.error() == runtime::RecvError::Closed) closed_ = true;
              changed_.notify_all();
              if (closed_) return;
            }
          }) {}
    ~Recording() {
      if (reader_.joinable()) reader_.join();
    }
    // Waits until sound has come and then `quiet` of silence after it.
    bool wait_for_sound_then(std::chrono::milliseconds quiet) {
      // Chunks arrive at 16 kHz, so 16 samples make a millisecond; 300 ms needs 4800 samples after
      // the last loud one.
      const std::size_t quiet_samples = quiet.count() * 16;
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, 20s, [&] {
        const auto last = std::find_if(samples_.rbegin(), samples_.rend(), [](float s) { return loud(s); });
        return last != samples_.rend() && static_cast<std::size_t>(last - samples_.rbegin()) >= quiet_samples;
      });
    }
    // Every sample, once the channel has closed.
    std::vector<float> samples() {
      // Blocks until the channel closes or the reader's 60-second deadline passes.
      reader_.join();
      EXPECT_TRUE(closed_) << "the recording's channel stayed open";
      return samples_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    bool closed_ = false;
    // Declared after the mutex, condition and buffers, so those exist before the thread that uses
    // them starts.
    std::thread reader_;
  };

  // Speech of a few seconds, made once per test.
  std::filesystem::path speech_file() {
    const auto file = server->folder() / "speech.wav";
    // The file is made once per server folder and reused by later recordings.
    if (!std::filesystem::exists(file)) {
      const auto made =
          testing::run_command({"espeak-ng", "-w", file.string(), "Please talk to the microphone now."});
      EXPECT_EQ(made.status, 0) << made.output;
    }
    return file;
  }

  std::unique_ptr<Recording> start_recording() {
    auto [sender, receiver] = samples::sample_channel();
    // Start carries the sender, and the Recording reads the matching receiver.
    send(AudioCommand::Start{std::move(sender)});
    return std::make_unique<Recording>(std::move(receiver));
  }

  std::unique_ptr<PulseServer> server;
  runtime::Receiver<AudioEvent> events;
  std::optional<AudioHandle> handle;
  std::chrono::steady_clock::time_point started_at;
};

TEST_F(PulseCapture, SpeechArrivesAs16kHzChunksOverBothRoutes) {
  ASSERT_NO_FATAL_FAILURE(start_server({kStereo48, kMonoFloat16}));
  const auto speech_file = server->folder() / "speech.wav";
  ASSERT_EQ(
      testing::run_command({"espeak-ng", "-w", speech_file.string(), "Please talk to the microphone now."})
          .status,
      0);
  const Wave speech = read_wave(speech_file);
  const double speech_span = sounding_span(speech.samples, speech.rate);
  // Speech of more than a second keeps the 0.25-second span tolerance meaningful.
  ASSERT_GT(speech_span, 1.0);

  EXPECT_EQ(start_capture(), (std::vector<std::string>{"Monitor of Mic48k (Default)", "Monitor of Mic16k"}));

  struct Route {
    NullSink sink;
    std::string listed_name;
    std::string prepared_line;
  };
  // One route has a 48 kHz stereo s16 device and one a 16 kHz mono float device, so both
  // conversion paths are checked.
  for (const Route& route :
       {Route{kStereo48, "Monitor of Mic48k (Default)", "Prepared device: 48000 Hz, 2 ch\n"},
        Route{kMonoFloat16, "Monitor of Mic16k", "Prepared device: 16000 Hz, 1 ch\n"}}) {
    SCOPED_TRACE(route.listed_name);
    StderrCapture err(server->folder() / ("stderr-" + route.sink.name));
    send(AudioCommand::PrepareDevice{route.listed_name});
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
    EXPECT_THAT(err.contents(), HasSubstr(route.prepared_line));

    auto recording = start_recording();
    // Started reports the device's own rate, not the 16 kHz of the chunks.
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{route.sink.rate}));
    {
      // The player runs only while this block lasts.
      auto playback = server->play(route.sink.name, speech_file);
      EXPECT_TRUE(recording->wait_for_sound_then(300ms)) << "the speech did not come through";
    }
    // Stopping closes the recording's channel, which ends the reader.
    handle->stop();
    EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));

    // At 16 kHz the speech lasts as long as it does in the file; a wrong rate would
    // stretch or squeeze it by a third or more. The margin allows for a hiccup of the
    // player on a busy machine.
    const auto recorded = recording->samples();
    EXPECT_GE(recorded.size(), static_cast<std::size_t>(speech_span * 16000));
    EXPECT_NEAR(sounding_span(recorded, 16000), speech_span, 0.25);
  }
}

TEST_F(PulseCapture, AnEightBitDeviceIsRefusedAfterItsPreparedLine) {
  ASSERT_NO_FATAL_FAILURE(start_server({kUnsigned8}));
  EXPECT_EQ(start_capture(), std::vector<std::string>{"Monitor of MicU8 (Default)"});

  // The prepared line must reach standard error even though preparing ends in an error.
  StderrCapture err(server->folder() / "stderr");
  send(AudioCommand::PrepareDevice{"Monitor of MicU8 (Default)"});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Error{"Unsupported sample format: U8"}));
  EXPECT_THAT(err.contents(), HasSubstr("Prepared device: 8000 Hz, 1 ch\n"));
}

TEST_F(PulseCapture, ASinkAddedWhileRunningIsListedAfterThreeSecondsWithoutCommands) {
  ASSERT_NO_FATAL_FAILURE(start_server({kStereo48}));
  EXPECT_THAT(start_capture(), Not(Contains("Monitor of LateMic")));

  server->add_sink({"late", 44100, 1, "s16le", "LateMic"});
  const AudioEvent event = next_event(8s);
  // The device list refreshes on its own about every three seconds; 2900 ms leaves a small margin.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 2900ms);
  EXPECT_EQ(event, AudioEvent(AudioEvent::Devices{{"Monitor of Mic48k (Default)", "Monitor of LateMic"}}));
}

TEST_F(PulseCapture, AStreamThatFailsDuringARecordingIsOnlyWrittenToStandardError) {
  ASSERT_NO_FATAL_FAILURE(start_server({kStereo48}));
  start_capture();
  auto recording = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));

  {
    StderrCapture err(server->folder() / "stderr");
    // The server ends the stream as it does when its source fails.
    server->kill_recording_streams();
    EXPECT_TRUE(err.wait_for("Audio stream error: ")) << err.contents();
  }
  // A stream failure during a recording produces no event; only standard error hears of it.
  auto event = events.recv_timeout(300ms);
  EXPECT_FALSE(event) << "the window is not told";

  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
  // Waits for the first recording's channel to close before the next Start.
  recording->samples();

  // The next Start prepares the device afresh and records from it.
  auto again = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  {
    auto playback = server->play(kStereo48.name, speech_file());
    EXPECT_TRUE(again->wait_for_sound_then(300ms)) << "nothing was recorded";
  }
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
}

TEST_F(PulseCapture, UnloadingTheRecordingsDeviceEndsTheRecordingWithWhatItCaptured) {
  // The audio layer cannot take a server without any device (it fails on the missing
  // default), so one stays throughout.
  ASSERT_NO_FATAL_FAILURE(start_server({kStereo48, kMonoFloat16, kUnsigned8}));
  start_capture();
  auto recording = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  {
    auto playback = server->play(kStereo48.name, speech_file());
    EXPECT_TRUE(recording->wait_for_sound_then(300ms)) << "the speech did not come through";
  }

  // Another device going leaves the recording alone; its own device ends it.
  server->remove_sink(kMonoFloat16.name);
  EXPECT_EQ(next_event(),
            AudioEvent(AudioEvent::Devices{{"Monitor of Mic48k (Default)", "Monitor of MicU8"}}));
  server->remove_sink(kStereo48.name);
  // Removing the recording's own device brings DeviceLost and then the shortened list.
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::DeviceLost{}));
  const auto devices = next_event();
  ASSERT_TRUE(std::holds_alternative<AudioEvent::Devices>(devices.value));
  EXPECT_THAT(std::get<AudioEvent::Devices>(devices.value).names,
              ElementsAre(StartsWith("Monitor of MicU8")));
  const auto samples = recording->samples();
  // The kept samples are at 16 kHz, so the span is measured at that rate.
  EXPECT_GT(sounding_span(samples, 16000), 1.0) << "the speech it captured is kept";
}

TEST_F(PulseCapture, TheDevicesComeBackWithTheSoundServer) {
  ASSERT_NO_FATAL_FAILURE(start_server({kStereo48}));
  const auto devices = start_capture();
  ASSERT_EQ(devices, std::vector<std::string>{"Monitor of Mic48k (Default)"});
  send(AudioCommand::PrepareDevice{devices.front()});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));

  server->kill_server();
  // With the server gone, the list falls back to its placeholder entry.
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{{"(No devices found)"}}));
  ASSERT_EQ(server->restart(), std::nullopt);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Devices{devices}));
  // The devices must return within five seconds of the restart, well before the three-second
  // refresh could repeat many times.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 5s);

  // The device is prepared again after the restart before recording from it.
  send(AudioCommand::PrepareDevice{devices.front()});
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Prepared{}));
  auto recording = start_recording();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Started{48000}));
  {
    auto playback = server->play(kStereo48.name, speech_file());
    EXPECT_TRUE(recording->wait_for_sound_then(300ms)) << "nothing was recorded";
  }
  handle->stop();
  EXPECT_EQ(next_event(), AudioEvent(AudioEvent::Stopped{}));
}

} // namespace
} // namespace talmoro::audio
