// The window's handle on the capture thread. Releasing it sends Shutdown.
#pragma once

#include "audio/audio_messages.h"
#include "audio/capture_thread.h"
#include "runtime/channel.h"

namespace talmoro::audio {

class AudioHandle {
public:
  // Starts the "audio-capture" thread, which reports on `event_sender`; the thread is
  // never joined. A thread that cannot be created stops the program.
  static AudioHandle spawn(runtime::Sender<AudioEvent> event_sender, CaptureEnvironment environment = {});

  AudioHandle(AudioHandle&& other) noexcept = default;
  AudioHandle& operator=(AudioHandle&& other) noexcept;
  AudioHandle(const AudioHandle&) = delete;
  AudioHandle& operator=(const AudioHandle&) = delete;
  ~AudioHandle();

  // Sends Stop; a capture thread that has ended is ignored, as for every command.
  void stop() const;

  // The only sender of the thread's command channel.
  runtime::Sender<AudioCommand> command_sender;

private:
  explicit AudioHandle(runtime::Sender<AudioCommand> sender) : command_sender(std::move(sender)) {}
  void shut_down();
};

} // namespace talmoro::audio
