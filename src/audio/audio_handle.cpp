/*
 * Starts the capture thread and keeps the sending end of its command channel, while the thread
 * owns the receiving end and the event sender. Dropping or overwriting a handle sends Shutdown and
 * then empties the sender, so a later release of the same handle sends nothing.
 */
#include "audio/audio_handle.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/thread_name.h"

namespace talmoro::audio {

AudioHandle AudioHandle::spawn(runtime::Sender<AudioEvent> event_sender, CaptureEnvironment environment) {
  auto [command_sender, command_receiver] = runtime::unbounded<AudioCommand>();
  try {
    std::thread([commands = std::move(command_receiver), events = std::move(event_sender),
                 environment = std::move(environment)]() mutable {
      platform::set_current_thread_name("audio-capture");
      run_audio_thread(std::move(commands), std::move(events), std::move(environment));
    }).detach();
  } catch (const std::system_error& e) {
    // Without its capture thread the program cannot work; it stops here, at start-up.
    platform::diag("Failed to spawn audio thread: {}", e.what());
    std::_Exit(EXIT_FAILURE);
  }
  return AudioHandle(std::move(command_sender));
}

AudioHandle& AudioHandle::operator=(AudioHandle&& other) noexcept {
  if (this != &other) {
    // The thread this handle already drives is told to end before the handle takes over the other
    // one's sender.
    shut_down();
    command_sender = std::move(other.command_sender);
  }
  return *this;
}

AudioHandle::~AudioHandle() { shut_down(); }

void AudioHandle::stop() const { (void)command_sender.send(AudioCommand::Stop{}); }

void AudioHandle::shut_down() {
  // An emptied sender marks a handle that has already shut down.
  if (!command_sender) return;
  (void)command_sender.send(AudioCommand::Shutdown{});
  command_sender.reset();
}

} // namespace talmoro::audio
