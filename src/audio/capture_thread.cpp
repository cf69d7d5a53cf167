#include "audio/capture_thread.h"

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

// Runs Start; false when the resampler thread could not be created, which ends the
// capture thread.
bool start_recording(CaptureState& state, SampleSender sender, const runtime::Sender<AudioEvent>& events,
                     const CaptureEnvironment& environment) {
  if (!state.stream) {
    if (auto prepared = prepare_device(state, std::nullopt); !prepared) {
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

  if (auto played = state.stream->play(); played)
    send_event(events, AudioEvent::Started{state.sample_rate});
  else
    send_event(events, AudioEvent::Error{played.error()});
  return true;
}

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

  std::unique_ptr<InputDevice> device;
  if (device_name) {
    std::string_view wanted = *device_name;
    if (wanted.ends_with(kDefaultSuffix)) wanted.remove_suffix(kDefaultSuffix.size());
    auto devices = state.host->input_devices();
    if (!devices) return std::unexpected(devices.error());
    for (auto& candidate : *devices) {
      auto name = candidate->name();
      if (name && *name == wanted) {
        device = std::move(candidate);
        break;
      }
    }
    if (!device) return std::unexpected("Input device not found: " + *device_name);
  } else {
    device = state.host->default_input_device();
    if (!device) return std::unexpected(std::string("No input device found"));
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

  auto stream = device->build_input_stream(config->channels, config->sample_rate, std::move(data),
                                           [](std::string_view error) { on_stream_error(error); });
  if (!stream) return std::unexpected(stream.error());
  if (auto paused = (*stream)->pause(); !paused) return std::unexpected(paused.error());

  state.stream = std::move(*stream);
  state.resample_queue = std::move(queue);
  state.route = route;
  return {};
}

std::vector<std::string> list_input_devices(CaptureState& state) {
  std::optional<std::string> default_name;
  if (auto device = state.host->default_input_device()) {
    if (auto name = device->name()) default_name = std::move(*name);
  }

  std::vector<std::string> names;
  if (auto devices = state.host->input_devices()) {
    for (const auto& device : *devices) {
      auto name = device->name();
      if (!name) continue;
      if (default_name && *name == *default_name) *name += kDefaultSuffix;
      names.push_back(std::move(*name));
    }
  }
  if (names.empty()) names.emplace_back("(No devices found)");
  return names;
}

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
}

void run_audio_thread(runtime::Receiver<AudioCommand> command_receiver,
                      runtime::Sender<AudioEvent> event_sender, CaptureEnvironment environment) {
  auto state = std::make_unique<CaptureState>(environment.make_host());
  state->sample_sender->on_first_drop([event_sender] { send_event(event_sender, AudioEvent::Dropped{}); });

  std::vector<std::string> last_list = list_input_devices(*state);
  send_event(event_sender, AudioEvent::Devices{last_list});

  for (bool running = true; running;) {
    auto command = command_receiver.recv_timeout(environment.refresh_interval);
    if (!command) {
      if (command.error() == runtime::RecvError::Closed) break;
      auto list = list_input_devices(*state);
      if (list != last_list) {
        last_list = std::move(list);
        send_event(event_sender, AudioEvent::Devices{last_list});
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
  }

  last_list.clear();
  state->sample_sender->on_first_drop({});
  event_sender.reset();
  command_receiver.reset();
  state.reset();
}

} // namespace talmoro::audio
