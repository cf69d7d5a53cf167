/*
 * Implements the scripted fake audio host on top of one shared FakeAudioSystem. FakeHost hands out
 * FakeInputDevice objects, each built from a copy of a FakeDevice in the current script. A device
 * builds a FakeInputStream by filling the system's single stream slot, and the test then drives
 * that slot through push and raise_stream_error. The host, device and stream classes take the
 * system's mutex for every access to the script, the slot and the recorded history, so the test
 * may change the script while the capture thread calls in. FakeResamplers records, under its own
 * mutex, the rates and blocks its resamplers are given.
 */
#include "fake_audio_host.h"

#include <utility>
#include <variant>

namespace talmoro::audio::testing {

class FakeInputStream final : public InputStream {
public:
  explicit FakeInputStream(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {}
  // Emptying the slot is what lets the next build_input_stream succeed. The entry in releases_
  // lets a test check that the stream went before its host.
  ~FakeInputStream() override {
    std::lock_guard lock(system_->mutex_);
    system_->stream_.reset();
    system_->releases_.push_back("stream released");
  }
  HostResult<void> play() override { return set_playing(true, &FakeScript::play_error); }
  HostResult<void> pause() override { return set_playing(false, &FakeScript::pause_error); }

private:
  // A failure raised by raise_stream_error is checked before the scripted error, and either one
  // leaves the playing flag unchanged. The member pointer selects play_error or pause_error.
  // stream_ is set for this object's whole life, since only its destructor empties it.
  HostResult<void> set_playing(bool playing, std::optional<std::string> FakeScript::*error) {
    std::lock_guard lock(system_->mutex_);
    if (const auto& failure = system_->stream_->failure) return std::unexpected(*failure);
    if (const auto& failure = system_->script_.*error) return std::unexpected(*failure);
    system_->stream_->info.playing = playing;
    return {};
  }
  std::shared_ptr<FakeAudioSystem> system_;
};

class FakeInputDevice final : public InputDevice {
public:
  // The device keeps a copy of its FakeDevice, so script changes made after listing do not reach
  // it.
  FakeInputDevice(std::shared_ptr<FakeAudioSystem> system, FakeDevice device)
      : system_(std::move(system)), device_(std::move(device)) {}

  HostResult<std::string> name() const override {
    if (device_.name_error) return std::unexpected(*device_.name_error);
    return device_.name;
  }
  HostResult<InputConfig> default_input_config() const override {
    if (device_.config_error) return std::unexpected(*device_.config_error);
    return device_.config;
  }
  HostResult<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels,
                                                              std::uint32_t sample_rate, DataCallback data,
                                                              StreamErrorCallback error) override {
    // build_error is checked before the slot, so a failing device never counts as a built stream.
    if (device_.build_error) return std::unexpected(*device_.build_error);
    {
      std::lock_guard lock(system_->mutex_);
      // One device stream at a time, as the capture thread holds at most one.
      if (system_->stream_) return std::unexpected(std::string("fake: a stream is already open"));
      // A new stream starts paused, with no failure, until play is called.
      system_->stream_ = FakeAudioSystem::Stream{
          {device_.name, channels, sample_rate, false}, std::move(data), std::move(error), {}};
      // Counts successful builds only.
      ++system_->streams_built_;
    }
    return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(system_));
  }

private:
  std::shared_ptr<FakeAudioSystem> system_;
  FakeDevice device_;
};

class FakeHost final : public AudioHost {
public:
  // Connected from the start when the server is up, so that a state made directly on
  // a new host lists its devices.
  explicit FakeHost(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {
    std::lock_guard lock(system_->mutex_);
    // A host made while server_down is set starts disconnected and needs a successful connect.
    connected_ = !system_->script_.server_down;
  }
  ~FakeHost() override {
    std::lock_guard lock(system_->mutex_);
    system_->releases_.push_back("host released");
  }

  HostResult<void> connect() override {
    std::lock_guard lock(system_->mutex_);
    // The time is recorded before server_down is checked, so failed attempts are listed too.
    system_->connect_attempts_.push_back(std::chrono::steady_clock::now());
    if (const auto& down = system_->script_.server_down) return std::unexpected(*down);
    connected_ = true;
    return {};
  }

  bool connected() override {
    std::lock_guard lock(system_->mutex_);
    return connected_locked();
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    std::lock_guard lock(system_->mutex_);
    if (!connected_locked()) return nullptr;
    const auto& script = system_->script_;
    // An unset or out-of-range index gives no device; for example, default_device 2 with two
    // scripted devices returns nullptr.
    if (!script.default_device || *script.default_device >= script.devices.size()) return nullptr;
    return std::make_unique<FakeInputDevice>(system_, script.devices[*script.default_device]);
  }

  HostResult<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    std::lock_guard lock(system_->mutex_);
    const auto& script = system_->script_;
    // The not-connected check comes before the scripted enumeration_error.
    if (!connected_locked()) return std::unexpected(std::string("fake: not connected"));
    if (script.enumeration_error) return std::unexpected(*script.enumeration_error);
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (const auto& device : script.devices)
      devices.push_back(std::make_unique<FakeInputDevice>(system_, device));
    return devices;
  }

private:
  // The caller must hold the mutex. server_down clears connected_ for good, so clearing
  // server_down later leaves this host disconnected until connect succeeds.
  bool connected_locked() {
    if (system_->script_.server_down) connected_ = false;
    return connected_;
  }

  std::shared_ptr<FakeAudioSystem> system_;
  bool connected_ = false;
};

std::shared_ptr<FakeAudioSystem> FakeAudioSystem::create(FakeScript script) {
  // Must be made through make_shared, because host_factory calls shared_from_this.
  auto system = std::make_shared<FakeAudioSystem>();
  system->script_ = std::move(script);
  return system;
}

HostFactory FakeAudioSystem::host_factory() {
  // Each call makes a new host that shares this system; its starting connection follows the script
  // at that moment.
  return [system = shared_from_this()] {
    return std::unique_ptr<AudioHost>(std::make_unique<FakeHost>(system));
  };
}

// change runs under the non-recursive mutex, so it must not call back into this FakeAudioSystem.
void FakeAudioSystem::update(const std::function<void(FakeScript&)>& change) {
  std::lock_guard lock(mutex_);
  change(script_);
}

template <typename S> bool FakeAudioSystem::push_typed(std::span<const S> buffer) {
  // The lock is held through the callback: once pause returns, no buffer arrives.
  std::lock_guard lock(mutex_);
  if (!stream_ || !stream_->info.playing) return false;
  // data holds one callback type per sample format; a buffer of the other type is refused with
  // false.
  auto* callback = std::get_if<std::function<void(std::span<const S>)>>(&stream_->data);
  if (!callback) return false;
  (*callback)(buffer);
  return true;
}

bool FakeAudioSystem::push(std::span<const float> buffer) { return push_typed(buffer); }
bool FakeAudioSystem::push(std::span<const std::int16_t> buffer) { return push_typed(buffer); }

bool FakeAudioSystem::raise_stream_error(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!stream_) return false;
  // The failure is stored before the callback runs, so play and pause fail from then on. The
  // callback runs with the mutex held and must not call into the fake.
  stream_->failure = text;
  stream_->error(text);
  return true;
}

std::optional<FakeStreamInfo> FakeAudioSystem::live_stream() {
  std::lock_guard lock(mutex_);
  if (!stream_) return std::nullopt;
  return stream_->info;
}

int FakeAudioSystem::streams_built() {
  std::lock_guard lock(mutex_);
  return streams_built_;
}

std::vector<std::chrono::steady_clock::time_point> FakeAudioSystem::connect_attempts() {
  std::lock_guard lock(mutex_);
  return connect_attempts_;
}

std::vector<std::string> FakeAudioSystem::releases() {
  std::lock_guard lock(mutex_);
  return releases_;
}

FakeResamplers::FakeResamplers(Process process, std::optional<std::string> create_error)
    : shared_(std::make_shared<Shared>()) {
  shared_->process = std::move(process);
  shared_->create_error = std::move(create_error);
}

namespace {

class FakeResampler final : public BlockResampler {
public:
  using Shared = std::function<std::expected<std::vector<float>, std::string>(std::span<const float>)>;
  // process and finish call the same function, so the shorter remainder passed to finish is
  // recorded as one more block.
  explicit FakeResampler(Shared process) : process_(std::move(process)) {}
  std::expected<std::vector<float>, std::string> process(std::span<const float> block) override {
    return process_(block);
  }
  std::expected<std::vector<float>, std::string> finish(std::span<const float> rest) override {
    return process_(rest);
  }

private:
  Shared process_;
};

} // namespace

ResamplerFactory FakeResamplers::factory() {
  return
      [shared = shared_](std::uint32_t rate) -> std::expected<std::unique_ptr<BlockResampler>, std::string> {
        {
          std::lock_guard lock(shared->mutex);
          // The rate is recorded even when creation then fails with create_error.
          shared->rates.push_back(rate);
          if (shared->create_error) return std::unexpected(*shared->create_error);
        }
        return std::make_unique<FakeResampler>(
            [shared](std::span<const float> block) -> std::expected<std::vector<float>, std::string> {
              std::size_t call = 0;
              Process process;
              {
                std::lock_guard lock(shared->mutex);
                // The call index counts blocks across every resampler made by this factory; the
                // third block recorded gets call 2.
                call = shared->blocks.size();
                shared->blocks.emplace_back(block.begin(), block.end());
                // process is copied under the lock and called after it is released, so a process
                // function may itself read input_rates or blocks.
                process = shared->process;
              }
              if (process) return process(call, block);
              // With no process set, the block comes back unchanged.
              return std::vector<float>(block.begin(), block.end());
            });
      };
}

std::vector<std::uint32_t> FakeResamplers::input_rates() {
  std::lock_guard lock(shared_->mutex);
  return shared_->rates;
}

std::vector<std::vector<float>> FakeResamplers::blocks() {
  std::lock_guard lock(shared_->mutex);
  return shared_->blocks;
}

} // namespace talmoro::audio::testing
