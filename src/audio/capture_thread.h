// The "audio-capture" thread: the one place where the program opens, plays, pauses
// and releases an input device. It reports the device list at start and whenever it
// changes, prepares (opens and pauses) the chosen device, starts and stops
// recordings, and ends on Shutdown or when its command sender is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "audio/audio_messages.h"
#include "audio/resampler.h"
#include "audio/sample_delivery.h"
#include "audio/soundio_host.h"
#include "runtime/channel.h"

namespace talmoro::audio {

// How the prepared stream delivers: Direct for a device at exactly 16000 Hz, whose
// data callback sends the chunks itself; Resampled for any other rate, whose
// callback fills the resample queue.
enum class CaptureRoute { Direct, Resampled, Unprepared };

// Owned by the capture thread alone. Releasing it first ends a running recording
// as Stop does, then releases the fields in their order: the stream first (which
// stops the device), the host last.
struct CaptureState {
  std::unique_ptr<InputStream> stream;
  SharedSampleSender sample_sender = make_shared_sample_sender();
  ResampleQueue resample_queue; // set exactly when the route is Resampled
  std::optional<ResamplerThread> resampler;
  std::uint32_t sample_rate = 16000;
  CaptureRoute route = CaptureRoute::Unprepared;
  // What the held stream was prepared for: the name asked for (none for the default
  // device), the device's own name (none when it cannot be read), and whether the
  // stream has failed since (set by its error callback).
  std::optional<std::string> device_request;
  std::optional<std::string> device_name;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  // A recording plays: from a Start whose play succeeded to the next stop_capture.
  bool recording = false;
  std::unique_ptr<AudioHost> host;

  explicit CaptureState(std::unique_ptr<AudioHost> audio_host) : host(std::move(audio_host)) {}
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;
  ~CaptureState();
};

// What the thread is built from; tests replace the parts that touch real devices.
struct CaptureEnvironment {
  HostFactory make_host = make_soundio_host;
  ResamplerFactory make_resampler = make_fft_resampler;
  // Without a command for this long, the device list is taken again.
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(3);
  // While the sound server cannot be reached, it is tried again after the first
  // delay, then after twice the last one, up to the longest.
  std::chrono::nanoseconds first_reconnect_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds longest_reconnect_delay = std::chrono::seconds(30);
};

void run_audio_thread(runtime::Receiver<AudioCommand> command_receiver,
                      runtime::Sender<AudioEvent> event_sender, CaptureEnvironment environment = {});

// Opens the named device (or the default one) and leaves its stream paused. Any
// failure leaves nothing prepared; the error is the text to report.
std::expected<void, std::string> prepare_device(CaptureState& state,
                                                const std::optional<std::string>& device_name);

// The device names as the window lists them: the default device's name carries
// " (Default)"; an empty list is the single entry "(No devices found)".
std::vector<std::string> list_input_devices(CaptureState& state);

// Ends the current recording: pauses the stream, lets the resampler deliver its last
// chunk and end, then releases the recording's sender and resets the queue.
void stop_capture(CaptureState& state);

} // namespace talmoro::audio
