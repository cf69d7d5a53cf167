#include "audio/soundio_host.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <soundio/soundio.h>

#include "platform/utf8.h"

namespace talmoro::audio {

namespace {

// Capture latency asked of the backend: short, so that a recording's last words
// arrive before its Stop and chunks flow steadily.
constexpr double kSoftwareLatency = 0.02;

std::string error_text(int error) { return soundio_strerror(error); }

// The texts a failing stream reports, in the words the program shows.
std::string stream_error_text(int error) {
  if (error == SoundIoErrorNoSuchDevice)
    return "The requested device is no longer available. For example, it has been unplugged.";
  return std::string("A backend-specific error has occurred: ") + soundio_strerror(error);
}

std::optional<SampleFormat> sample_format_of(SoundIoFormat format) {
  switch (format) {
  case SoundIoFormatS8: return SampleFormat::I8;
  case SoundIoFormatU8: return SampleFormat::U8;
  case SoundIoFormatS16LE:
  case SoundIoFormatS16BE: return SampleFormat::I16;
  case SoundIoFormatU16LE:
  case SoundIoFormatU16BE: return SampleFormat::U16;
  case SoundIoFormatS24LE:
  case SoundIoFormatS24BE: return SampleFormat::I24;
  case SoundIoFormatU24LE:
  case SoundIoFormatU24BE: return SampleFormat::U24;
  case SoundIoFormatS32LE:
  case SoundIoFormatS32BE: return SampleFormat::I32;
  case SoundIoFormatU32LE:
  case SoundIoFormatU32BE: return SampleFormat::U32;
  case SoundIoFormatFloat32LE:
  case SoundIoFormatFloat32BE: return SampleFormat::F32;
  case SoundIoFormatFloat64LE:
  case SoundIoFormatFloat64BE: return SampleFormat::F64;
  case SoundIoFormatInvalid: break;
  }
  return std::nullopt;
}

// One connection to the system's sound server: the library's state, which every
// device and stream taken through it needs until it is released. They hold the
// connection, so that after a loss the host can connect afresh while a stream of the
// lost connection is still released through the state it was made with.
class Connection {
public:
  // Only the sound servers: WASAPI, CoreAudio or PulseAudio, whichever the library
  // has. Its ALSA back end, when it cannot start (no /dev/snd, or no inotify watch
  // left), closes two pipe descriptors that it never opened, and zeroed they are
  // descriptor 0: a file of the program's own that happens to hold that number would
  // be closed under it, on every attempt. JACK is left out too, so that a lost
  // server is always taken up again rather than swapped for another back end.
  static HostResult<std::shared_ptr<Connection>> open() {
    auto connection = std::shared_ptr<Connection>(new Connection());
    SoundIo* soundio = connection->soundio_;
    if (!soundio) return std::unexpected(error_text(SoundIoErrorNoMem));
    int last_error = SoundIoErrorBackendUnavailable;
    for (SoundIoBackend backend : {SoundIoBackendWasapi, SoundIoBackendCoreAudio, SoundIoBackendPulseAudio}) {
      if (!soundio_have_backend(backend)) continue;
      last_error = soundio_connect_backend(soundio, backend);
      if (!last_error) return connection;
    }
    return std::unexpected(error_text(last_error));
  }

  ~Connection() {
    if (soundio_) soundio_destroy(soundio_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SoundIo* soundio() const { return soundio_; }

  // Takes in the server's news (the device snapshot among it); the error once the
  // connection has been lost.
  HostResult<void> refresh() {
    if (!lost_) soundio_flush_events(soundio_);
    if (lost_) return std::unexpected(error_text(lost_));
    return {};
  }

private:
  Connection() : soundio_(soundio_create()) {
    if (!soundio_) return;
    soundio_->app_name = "Talmoro";
    soundio_->userdata = this;
    // The library's default handler ends the process; a lost server only means no
    // devices until the next connection.
    soundio_->on_backend_disconnect = [](SoundIo* soundio, int error) {
      static_cast<Connection*>(soundio->userdata)->lost_ = error ? error : SoundIoErrorBackendDisconnected;
    };
    soundio_->emit_rtprio_warning = [] {};
  }

  SoundIo* soundio_;
  int lost_ = 0; // set by the library's callback, inside refresh
};

class SoundioInputStream final : public InputStream {
public:
  SoundioInputStream(std::shared_ptr<Connection> connection, DataCallback data, StreamErrorCallback error)
      : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)) {}
  ~SoundioInputStream() override {
    if (stream_) soundio_instream_destroy(stream_);
  }
  SoundioInputStream(const SoundioInputStream&) = delete;
  SoundioInputStream& operator=(const SoundioInputStream&) = delete;

  HostResult<void> open(SoundIoDevice* device, std::uint16_t channels, std::uint32_t sample_rate) {
    int error = open_stream(device, channels, sample_rate, "Talmoro");
    // The name only labels the stream in the system's volume mixer, but the WASAPI
    // back end gives up on the whole stream when the audio layer cannot take it (Wine's
    // does not implement session names): such a layer gets an unnamed stream.
    if (error == SoundIoErrorOpeningDevice && device->soundio->current_backend == SoundIoBackendWasapi) {
      soundio_instream_destroy(stream_);
      stream_ = nullptr;
      error = open_stream(device, channels, sample_rate, nullptr);
    }
    if (error) return std::unexpected(error_text(error));
    channels_ = static_cast<std::size_t>(stream_->layout.channel_count);
    return {};
  }

  // The backend starts delivering on the first play; a stream that never played
  // delivers nothing.
  HostResult<void> play() override {
    if (int failure = failure_.load()) return std::unexpected(stream_error_text(failure));
    int error = started_ ? soundio_instream_pause(stream_, false) : soundio_instream_start(stream_);
    if (error) return std::unexpected(error_text(error));
    started_ = true;
    return {};
  }

  HostResult<void> pause() override {
    if (int failure = failure_.load()) return std::unexpected(stream_error_text(failure));
    if (!started_) return {};
    if (int error = soundio_instream_pause(stream_, true)) return std::unexpected(error_text(error));
    return {};
  }

private:
  int open_stream(SoundIoDevice* device, std::uint16_t channels, std::uint32_t sample_rate,
                  const char* name) {
    stream_ = soundio_instream_create(device);
    if (!stream_) return SoundIoErrorNoMem;
    stream_->format =
        std::holds_alternative<I16DataCallback>(data_) ? SoundIoFormatS16NE : SoundIoFormatFloat32NE;
    stream_->sample_rate = static_cast<int>(sample_rate);
    if (device->current_layout.channel_count == channels) {
      stream_->layout = device->current_layout;
    } else if (const SoundIoChannelLayout* layout = soundio_channel_layout_get_default(channels)) {
      stream_->layout = *layout;
    } else {
      return SoundIoErrorIncompatibleDevice;
    }
    stream_->software_latency = kSoftwareLatency;
    stream_->name = name;
    stream_->userdata = this;
    stream_->read_callback = &SoundioInputStream::on_read;
    stream_->error_callback = &SoundioInputStream::on_error;
    return soundio_instream_open(stream_);
  }

  static void on_read(SoundIoInStream* stream, int /*frame_count_min*/, int frame_count_max) {
    auto* self = static_cast<SoundioInputStream*>(stream->userdata);
    int left = frame_count_max;
    while (left > 0) {
      int frames = left;
      SoundIoChannelArea* areas = nullptr;
      if (int error = soundio_instream_begin_read(stream, &areas, &frames)) {
        self->fail(error);
        return;
      }
      if (frames == 0) break;
      std::visit([&](const auto& callback) { self->deliver(callback, areas, frames); }, self->data_);
      if (int error = soundio_instream_end_read(stream)) {
        self->fail(error);
        return;
      }
      left -= frames;
    }
  }

  static void on_error(SoundIoInStream* stream, int error) {
    static_cast<SoundioInputStream*>(stream->userdata)->fail(error);
  }

  // A failed stream is dead for good. Pausing or playing it again would also leave
  // the library's PulseAudio lock taken, which hangs every later call.
  void fail(int error) {
    failure_.store(error);
    error_(stream_error_text(error));
  }

  // Interleaves the frames into whole frames for the callback; a hole in the
  // backend's buffer comes through as silence.
  void deliver(const I16DataCallback& callback, SoundIoChannelArea* areas, int frames) {
    interleave<std::int16_t>(areas, frames, i16_);
    callback(i16_);
  }
  void deliver(const F32DataCallback& callback, SoundIoChannelArea* areas, int frames) {
    interleave<float>(areas, frames, f32_);
    callback(f32_);
  }

  template <typename S> void interleave(SoundIoChannelArea* areas, int frames, std::vector<S>& out) {
    out.assign(static_cast<std::size_t>(frames) * channels_, S{});
    if (!areas) return;
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
      for (std::size_t ch = 0; ch < channels_; ++ch) {
        std::memcpy(&out[frame * channels_ + ch],
                    areas[ch].ptr + frame * static_cast<std::size_t>(areas[ch].step), sizeof(S));
      }
    }
  }

  std::shared_ptr<Connection> connection_; // released after the stream
  DataCallback data_;
  StreamErrorCallback error_;
  SoundIoInStream* stream_ = nullptr;
  std::size_t channels_ = 0;
  bool started_ = false;
  std::atomic<int> failure_{0}; // set on the library's thread
  std::vector<std::int16_t> i16_;
  std::vector<float> f32_;
};

class SoundioDevice final : public InputDevice {
public:
  // Takes over a reference.
  SoundioDevice(std::shared_ptr<Connection> connection, SoundIoDevice* device)
      : connection_(std::move(connection)), device_(device) {}
  ~SoundioDevice() override { soundio_device_unref(device_); }
  SoundioDevice(const SoundioDevice&) = delete;
  SoundioDevice& operator=(const SoundioDevice&) = delete;

  HostResult<std::string> name() const override {
    if (!device_->name) return std::unexpected(std::string("The device has no name"));
    // Names travel on into the window and the settings file, which hold UTF-8 only.
    if (!platform::is_valid_utf8(device_->name))
      return std::unexpected(std::string("The device name is not valid UTF-8"));
    return std::string(device_->name);
  }

  HostResult<InputConfig> default_input_config() const override {
    if (device_->probe_error) return std::unexpected(error_text(device_->probe_error));
    const int channels = device_->current_layout.channel_count;
    const int rate = device_->sample_rate_current;
    const auto format = sample_format_of(device_->current_format);
    if (channels <= 0 || channels > SOUNDIO_MAX_CHANNELS || rate <= 0 || !format)
      return std::unexpected(std::string("The device reports no current configuration"));
    return InputConfig{static_cast<std::uint16_t>(channels), static_cast<std::uint32_t>(rate), *format};
  }

  HostResult<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels,
                                                              std::uint32_t sample_rate, DataCallback data,
                                                              StreamErrorCallback error) override {
    auto stream = std::make_unique<SoundioInputStream>(connection_, std::move(data), std::move(error));
    if (auto opened = stream->open(device_, channels, sample_rate); !opened)
      return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

private:
  std::shared_ptr<Connection> connection_; // released after the device
  SoundIoDevice* device_;
};

class SoundioHost final : public AudioHost {
public:
  HostResult<void> connect() override {
    if (connected()) return {};
    auto connection = Connection::open();
    if (!connection) {
      error_ = connection.error();
      return std::unexpected(error_);
    }
    connection_ = std::move(*connection);
    return {};
  }

  bool connected() override {
    if (!connection_) return false;
    if (auto alive = connection_->refresh(); !alive) {
      error_ = alive.error();
      connection_.reset(); // its devices and streams keep it until they go
    }
    return connection_ != nullptr;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    if (!connected()) return nullptr;
    SoundIo* soundio = connection_->soundio();
    const int index = soundio_default_input_device_index(soundio);
    if (index < 0) return nullptr;
    SoundIoDevice* device = soundio_get_input_device(soundio, index);
    if (!device) return nullptr;
    return std::make_unique<SoundioDevice>(connection_, device);
  }

  HostResult<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    if (!connected()) return std::unexpected(error_);
    SoundIo* soundio = connection_->soundio();
    const int count = soundio_input_device_count(soundio);
    if (count < 0) return std::unexpected(error_text(SoundIoErrorInvalid));
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (int i = 0; i < count; ++i) {
      SoundIoDevice* device = soundio_get_input_device(soundio, i);
      if (!device) continue;
      // A raw device would be taken from every other program; a device without a
      // format or a rate cannot be opened.
      if (device->is_raw || device->format_count <= 0 || device->sample_rate_count <= 0) {
        soundio_device_unref(device);
        continue;
      }
      devices.push_back(std::make_unique<SoundioDevice>(connection_, device));
    }
    return devices;
  }

private:
  std::shared_ptr<Connection> connection_;                       // none while not connected
  std::string error_ = error_text(SoundIoErrorInitAudioBackend); // why not
};

} // namespace

std::unique_ptr<AudioHost> make_soundio_host() { return std::make_unique<SoundioHost>(); }

} // namespace talmoro::audio
