// The audio input layer as the capture thread sees it: a host that lists input
// devices and names the default one, devices with a name and a default input
// configuration, and input streams that deliver whole interleaved frames to a data
// callback until they are released.
//
// Every failure carries the layer's own text. All calls on a host, its devices and
// its streams are made from one thread (the capture thread); the callbacks run on
// the layer's own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talmoro::audio {

template <typename T> using HostResult = std::expected<T, std::string>;

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "I16", "F32", "U8", ...: the name a format has in the program's messages.
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// The stream delivers samples of the type its data callback takes.
using I16DataCallback = std::function<void(std::span<const std::int16_t>)>;
using F32DataCallback = std::function<void(std::span<const float>)>;
using DataCallback = std::variant<I16DataCallback, F32DataCallback>;
// A run-time failure of a stream, as the layer's text.
using StreamErrorCallback = std::function<void(std::string_view)>;

class InputStream {
public:
  virtual ~InputStream() = default; // releasing a stream stops it
  virtual HostResult<void> play() = 0;
  virtual HostResult<void> pause() = 0;
};

class InputDevice {
public:
  virtual ~InputDevice() = default;
  virtual HostResult<std::string> name() const = 0;
  virtual HostResult<InputConfig> default_input_config() const = 0;
  // A stream at the device's default buffer size; it starts paused.
  virtual HostResult<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels,
                                                                      std::uint32_t sample_rate,
                                                                      DataCallback data,
                                                                      StreamErrorCallback error) = 0;
};

// A host is connected to the system's sound server, or not: it connects only when
// asked to, and a connection that is lost stays lost until the next connect. Devices
// and streams taken from a lost connection may still be released.
class AudioHost {
public:
  virtual ~AudioHost() = default;
  // Succeeds at once while connected.
  virtual HostResult<void> connect() = 0;
  // Whether the connection stands; takes notice of a connection lost since the last
  // call.
  virtual bool connected() = 0;
  // None when the system has no default input device, or the host is not connected.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  // The usable input devices in the layer's own order, taken afresh; an error while
  // the host is not connected.
  virtual HostResult<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
};

using HostFactory = std::function<std::unique_ptr<AudioHost>()>;

} // namespace talmoro::audio
