// The audio input layer over libsoundio: PulseAudio (or ALSA, JACK) here, WASAPI on
// Windows.
#pragma once

#include <memory>

#include "audio/audio_host.h"

namespace talmoro::audio {

// The system's default host. Connecting happens on first use and is tried again on
// every use until it succeeds; until then there are no devices.
std::unique_ptr<AudioHost> make_soundio_host();

} // namespace talmoro::audio
