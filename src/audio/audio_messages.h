// The capture thread's protocol: the commands the window sends it and the events it
// answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio/sample_delivery.h"

namespace talmoro::audio {

struct AudioCommand {
  // Open and pause an input device: the name exactly as listed (it may end in
  // " (Default)"), or none for the default input device.
  struct PrepareDevice {
    std::optional<std::string> device_name;
  };
  // Record into this sender's channel until the next Stop.
  struct Start {
    SampleSender sample_sender;
  };
  struct Stop {};
  // Ends the capture thread.
  struct Shutdown {};

  std::variant<PrepareDevice, Start, Stop, Shutdown> value;

  AudioCommand() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> AudioCommand(V&& v) : value(std::forward<V>(v)) {}
};

struct AudioEvent {
  struct Prepared {
    bool operator==(const Prepared&) const = default;
  };
  // The prepared device's own rate; the recording's chunks are at 16000 Hz whatever
  // it says.
  struct Started {
    std::uint32_t sample_rate = 0;
    bool operator==(const Started&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // The answer to every Stop.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  // The current input-device list.
  struct Devices {
    std::vector<std::string> names;
    bool operator==(const Devices&) const = default;
  };

  // The recording lost audio: its channel was full (kAudioDroppedText). Sent once per
  // recording.
  struct Dropped {
    bool operator==(const Dropped&) const = default;
  };

  // The device of the running recording has gone from the list: the recording has
  // ended as on Stop, its channel closed after its last chunk.
  struct DeviceLost {
    bool operator==(const DeviceLost&) const = default;
  };

  std::variant<Prepared, Started, Error, Stopped, Devices, Dropped, DeviceLost> value;

  AudioEvent() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> AudioEvent(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const AudioEvent&) const = default;
};

} // namespace talmoro::audio
