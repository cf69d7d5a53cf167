// A scripted audio input layer for tests: the devices, the default device and the
// failures of each call are set by the test (also while the capture thread runs);
// the test plays the layer's own thread by pushing buffers through the playing
// stream's data callback and raising stream errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "audio/resampler.h"

namespace talmoro::audio::testing {

struct FakeDevice {
  std::string name;
  InputConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> name_error = {};
  std::optional<std::string> config_error = {};
  std::optional<std::string> build_error = {};
};

struct FakeScript {
  std::vector<FakeDevice> devices = {};
  std::optional<std::size_t> default_device = {}; // an index into `devices`
  std::optional<std::string> enumeration_error = {};
  std::optional<std::string> play_error = {};  // for every stream's play
  std::optional<std::string> pause_error = {}; // for every stream's pause
  // The sound server is away: connecting fails with this text, and a host that was
  // connected has lost its connection (for good: only a new connect restores it).
  std::optional<std::string> server_down = {};
};

struct FakeStreamInfo {
  std::string device_name;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool playing = false;
};

class FakeAudioSystem : public std::enable_shared_from_this<FakeAudioSystem> {
public:
  static std::shared_ptr<FakeAudioSystem> create(FakeScript script = {});

  HostFactory host_factory();
  void update(const std::function<void(FakeScript&)>& change);

  // Delivers one buffer to the playing stream, as the layer's thread would; false
  // when no stream plays or it takes the other sample type.
  bool push(std::span<const float> buffer);
  bool push(std::span<const std::int16_t> buffer);
  // Reports a failure of the stream, which from then on refuses to play or pause, as
  // the real layer's streams do.
  bool raise_stream_error(const std::string& text);

  // The stream that is built and not yet released, if any.
  std::optional<FakeStreamInfo> live_stream();
  int streams_built();
  // When each host's connect was called (successful or not).
  std::vector<std::chrono::steady_clock::time_point> connect_attempts();
  // "stream released" and "host released", in the order they happened.
  std::vector<std::string> releases();

private:
  friend class FakeHost;
  friend class FakeInputDevice;
  friend class FakeInputStream;
  struct Stream {
    FakeStreamInfo info;
    DataCallback data;
    StreamErrorCallback error;
    std::optional<std::string> failure;
  };
  template <typename S> bool push_typed(std::span<const S> buffer);

  std::mutex mutex_;
  FakeScript script_;
  std::optional<Stream> stream_;
  int streams_built_ = 0;
  std::vector<std::chrono::steady_clock::time_point> connect_attempts_;
  std::vector<std::string> releases_;
};

// A resampler for tests: records the input rate it was made for and every block it
// is given, the last, shorter input of `finish` included, and answers with `process`
// (the block itself unless set).
class FakeResamplers {
public:
  using Process = std::function<std::expected<std::vector<float>, std::string>(std::size_t call,
                                                                               std::span<const float> block)>;
  explicit FakeResamplers(Process process = {}, std::optional<std::string> create_error = {});

  ResamplerFactory factory();
  std::vector<std::uint32_t> input_rates();
  std::vector<std::vector<float>> blocks();

private:
  struct Shared {
    std::mutex mutex;
    Process process;
    std::optional<std::string> create_error;
    std::vector<std::uint32_t> rates;
    std::vector<std::vector<float>> blocks;
  };
  std::shared_ptr<Shared> shared_;
};

} // namespace talmoro::audio::testing
