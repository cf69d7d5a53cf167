// The audio input layer over libsoundio: PulseAudio here, WASAPI on
// Windows.
#pragma once

#include <memory>

#include "audio/audio_host.h"

namespace talmoro::audio {

// The system's default host: the sound server of the platform (WASAPI, CoreAudio or
// PulseAudio).
std::unique_ptr<AudioHost> make_soundio_host();

} // namespace talmoro::audio
