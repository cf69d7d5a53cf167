#include "audio/capture_thread.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/callbacks.h"
#include "platform/diagnostics.h"

namespace talmoro::audio {

namespace {

constexpr std::string_view kDefaultSuffix = " (Default)";

// Why a resampler thread ended abnormally is not carried across the join.
constexpr std::string_view kPanicPlaceholder = "(reason not available)";

void send_event(const runtime::Sender<AudioEvent>& events, AudioEvent event) {
  (void)events.send(std::move(event)); // the router has gone: carry on without it
}

template <typename S>
DataCallback make_data_callback(CaptureRoute route, const CaptureState& state, const ResampleQueue& queue,
                                std::uint64_t channels) {
  using Callback = std::function<void(std::span<const S>)>;
  if (route == CaptureRoute::Direct)
    return Callback([sender = state.sample_sender, channels](std::span<const S> buffer) {
      deliver_samples(*sender, channels, buffer);
    });
  return Callback([queue, channels](std::span<const S> buffer) { buffer_samples(*queue, channels, buffer); });
}

bool has_failed_stream(const CaptureState& state) {
  return state.stream_failed && state.stream_failed->load();
}

// Runs Start; false when the resampler thread could not be created, which ends the
// capture thread.
bool start_recording(CaptureState& state, SampleSender sender, const runtime::Sender<AudioEvent>& events,
                     const CaptureEnvironment& environment) {
  // With nothing prepared, the default device. A stream that has failed (a passing
  // error, or its device went away and came back) would refuse to play: the device
  // it was prepared for is prepared once more instead.
  if (!state.stream || has_failed_stream(state)) {
    const std::optional<std::string> request = state.stream ? state.device_request : std::nullopt;
    if (auto prepared = prepare_device(state, request); !prepared) {
      send_event(events, AudioEvent::Error{prepared.error()});
      sender.reset();
      return true;
    }
  }
  // A Start after a failed play left that attempt's resampler waiting on the queue:
  // end it first, so that one resampler works the queue and Stop has one to wait for.
  if (state.resampler) stop_capture(state);

  state.sample_sender->install(std::move(sender));

  if (state.route == CaptureRoute::Resampled) {
    try {
      state.resampler.emplace(ResamplerThread::start(state.resample_queue, state.sample_sender,
                                                     state.sample_rate, environment.make_resampler));
    } catch (const std::system_error& e) {
      platform::diag("Failed to spawn resample thread: {}", e.what());
      return false;
    }
  }

  if (auto played = state.stream->play(); played) {
    state.recording = true;
    send_event(events, AudioEvent::Started{state.sample_rate});
  } else {
    send_event(events, AudioEvent::Error{played.error()});
  }
  return true;
}

// The input devices: the names as the layer gives them, and the list as the window
// shows it.
struct DeviceList {
  std::vector<std::string> names;
  std::vector<std::string> shown;
};

DeviceList take_device_list(CaptureState& state) {
  std::optional<std::string> default_name;
  if (auto device = state.host->default_input_device()) {
    if (auto name = device->name()) default_name = std::move(*name);
  }

  DeviceList list;
  if (auto devices = state.host->input_devices()) {
    for (const auto& device : *devices) {
      auto name = device->name();
      if (!name) continue;
      list.names.push_back(*name);
      if (default_name && *name == *default_name) *name += kDefaultSuffix;
      list.shown.push_back(std::move(*name));
    }
  }
  if (list.shown.empty()) list.shown.emplace_back("(No devices found)");
  return list;
}

// Takes the list and sends it when it has changed. A running recording whose device
// is no longer listed (unplugged, or the sound server gone) is ended as Stop ends it,
// so that what it captured is still transcribed; a recording on a device that stays
// goes on whatever else changed.
void refresh_device_list(CaptureState& state, std::vector<std::string>& last_list,
                         const runtime::Sender<AudioEvent>& events) {
  DeviceList list = take_device_list(state);
  if (state.recording && state.device_name &&
      std::ranges::find(list.names, *state.device_name) == list.names.end()) {
    stop_capture(state);
    send_event(events, AudioEvent::DeviceLost{});
  }
  if (list.shown != last_list) {
    last_list = std::move(list.shown);
    send_event(events, AudioEvent::Devices{last_list});
  }
}

// When to try the sound server again: the first delay after a failure or a loss, then
// twice the last delay each time, up to the longest; back to the first once connected.
class Reconnection {
public:
  using Clock = std::chrono::steady_clock;
  explicit Reconnection(const CaptureEnvironment& environment)
      : first_(environment.first_reconnect_delay), longest_(environment.longest_reconnect_delay),
        delay_(first_) {}

  const std::optional<Clock::time_point>& due() const { return due_; }
  void try_later(Clock::time_point now) {
    due_ = now + delay_;
    delay_ = std::min(delay_ * 2, longest_);
  }
  void connected() {
    due_.reset();
    delay_ = first_;
  }

private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds longest_;
  std::chrono::nanoseconds delay_;
  std::optional<Clock::time_point> due_;
};

} // namespace

CaptureState::~CaptureState() {
  // A recording may still run (Shutdown without Stop): end it as Stop does. Only
  // the stop signal ends a resampler thread, and it holds the recording's sender
  // until it ends, so without this its channel would never close.
  stop_capture(*this);
  stream.reset();
  sample_sender.reset();
  resample_queue.reset();
  resampler.reset();
  host.reset();
}

std::expected<void, std::string> prepare_device(CaptureState& state,
                                                const std::optional<std::string>& device_name) {
  stop_capture(state);
  state.stream.reset();
  state.route = CaptureRoute::Unprepared;
  state.resample_queue.reset();
  state.device_request.reset();
  state.device_name.reset();
  state.stream_failed.reset();

  std::unique_ptr<InputDevice> device;
  std::optional<std::string> opened_name;
  if (device_name) {
    std::string_view wanted = *device_name;
    if (wanted.ends_with(kDefaultSuffix)) wanted.remove_suffix(kDefaultSuffix.size());
    auto devices = state.host->input_devices();
    if (!devices) return std::unexpected(devices.error());
    for (auto& candidate : *devices) {
      auto name = candidate->name();
      if (name && *name == wanted) {
        device = std::move(candidate);
        opened_name = std::move(*name);
        break;
      }
    }
    if (!device) return std::unexpected("Input device not found: " + *device_name);
  } else {
    device = state.host->default_input_device();
    if (!device) return std::unexpected(std::string("No input device found"));
    if (auto name = device->name()) opened_name = std::move(*name);
  }

  auto config = device->default_input_config();
  if (!config) return std::unexpected(config.error());
  state.sample_rate = config->sample_rate;
  platform::diag("Prepared device: {} Hz, {} ch", config->sample_rate, config->channels);

  const CaptureRoute route =
      config->sample_rate == kTargetSampleRate ? CaptureRoute::Direct : CaptureRoute::Resampled;
  ResampleQueue queue = route == CaptureRoute::Resampled ? make_resample_queue() : nullptr;

  const std::uint64_t channels = config->channels;
  DataCallback data;
  switch (config->sample_format) {
  case SampleFormat::I16: data = make_data_callback<std::int16_t>(route, state, queue, channels); break;
  case SampleFormat::F32: data = make_data_callback<float>(route, state, queue, channels); break;
  default:
    return std::unexpected(
        fmt::format("Unsupported sample format: {}", sample_format_name(config->sample_format)));
  }

  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto stream = device->build_input_stream(config->channels, config->sample_rate, std::move(data),
                                           [failed](std::string_view error) {
                                             failed->store(true);
                                             on_stream_error(error);
                                           });
  if (!stream) return std::unexpected(stream.error());
  if (auto paused = (*stream)->pause(); !paused) return std::unexpected(paused.error());

  state.stream = std::move(*stream);
  state.resample_queue = std::move(queue);
  state.route = route;
  state.device_request = device_name;
  state.device_name = std::move(opened_name);
  state.stream_failed = std::move(failed);
  return {};
}

std::vector<std::string> list_input_devices(CaptureState& state) { return take_device_list(state).shown; }

void stop_capture(CaptureState& state) {
  if (state.stream) (void)state.stream->pause();
  if (state.resample_queue) state.resample_queue->signal_stop();
  if (state.resampler) {
    ResamplerThread resampler = std::move(*state.resampler);
    state.resampler.reset();
    if (!resampler.join()) platform::diag("Resample thread panicked: {}", kPanicPlaceholder);
  }
  state.sample_sender->clear();
  if (state.resample_queue) state.resample_queue->reset();
  state.recording = false;
}

void run_audio_thread(runtime::Receiver<AudioCommand> command_receiver,
                      runtime::Sender<AudioEvent> event_sender, CaptureEnvironment environment) {
  using Clock = Reconnection::Clock;
  auto state = std::make_unique<CaptureState>(environment.make_host());
  state->sample_sender->on_first_drop([event_sender] { send_event(event_sender, AudioEvent::Dropped{}); });

  // The sound server is tried again on a timed schedule only: while it is away the
  // thread sleeps until the next try or the next list, and uses no processor between.
  Reconnection reconnection(environment);
  (void)state->host->connect();

  std::vector<std::string> last_list = list_input_devices(*state);
  send_event(event_sender, AudioEvent::Devices{last_list});
  auto refresh_at = Clock::now() + environment.refresh_interval;

  for (bool running = true; running;) {
    // A failed start, or a connection lost since the last look.
    if (!reconnection.due() && !state->host->connected()) reconnection.try_later(Clock::now());
    auto wake = refresh_at;
    if (const auto& due = reconnection.due()) wake = std::min(wake, *due);
    auto command = command_receiver.recv_timeout(std::max(wake - Clock::now(), Clock::duration::zero()));
    if (!command) {
      if (command.error() == runtime::RecvError::Closed) break;
      const auto now = Clock::now();
      bool refresh = now >= refresh_at;
      if (const auto& due = reconnection.due(); due && now >= *due) {
        if (state->host->connect()) {
          reconnection.connected();
          refresh = true; // the devices of the server that is back
        } else {
          reconnection.try_later(now);
        }
      }
      if (refresh) {
        refresh_device_list(*state, last_list, event_sender);
        refresh_at = now + environment.refresh_interval;
      }
      continue;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, AudioCommand::PrepareDevice>) {
            if (auto prepared = prepare_device(*state, c.device_name); prepared)
              send_event(event_sender, AudioEvent::Prepared{});
            else
              send_event(event_sender, AudioEvent::Error{prepared.error()});
          } else if constexpr (std::is_same_v<C, AudioCommand::Start>) {
            running = start_recording(*state, std::move(c.sample_sender), event_sender, environment);
          } else if constexpr (std::is_same_v<C, AudioCommand::Stop>) {
            stop_capture(*state);
            send_event(event_sender, AudioEvent::Stopped{});
          } else {
            running = false;
          }
        },
        command->value);
    // Any command puts the next list off.
    refresh_at = Clock::now() + environment.refresh_interval;
  }

  last_list.clear();
  state->sample_sender->on_first_drop({});
  event_sender.reset();
  command_receiver.reset();
  state.reset();
}

} // namespace talmoro::audio
