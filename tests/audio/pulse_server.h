// A private PulseAudio server for one test: its own runtime folder, null sinks whose
// monitors serve as microphones, and the command-line tools pointed at it. The
// calling process's environment is pointed at it too, so the audio layer connects
// to it. The server goes when the object does (or with the test process).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "env_guard.h"
#include "temp_dir.h"

namespace talmoro::audio::testing {

struct NullSink {
  std::string name;   // the sink's name; its monitor source is NAME.monitor
  std::uint32_t rate; // Hz
  int channels;
  std::string format;      // "s16le", "float32le", "u8", ...
  std::string description; // the monitor's device name is "Monitor of DESCRIPTION"
};

struct CommandResult {
  int status = -1; // the exit status, or -1 when the program did not end normally
  std::string output;
};

// Runs a program found on PATH with the current environment and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

// The full path of a program on PATH, if there is one.
std::optional<std::filesystem::path> find_program(const std::string& name);

class PulseServer {
public:
  // Starts the server and waits until it answers; nullopt (with the reason) if it
  // does not.
  static std::unique_ptr<PulseServer> start(const std::vector<NullSink>& sinks, std::string& error);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // pactl against this server; fails the test when pactl does.
  std::string pactl(const std::vector<std::string>& args);
  // Loads one more null sink while programs run; returns its module index.
  std::string add_sink(const NullSink& sink);
  // Unloads the null sink of that name, as if its device had been unplugged.
  void remove_sink(const std::string& name);
  // Ends the server at once, as a crash would, and starts it again with the same
  // sinks; an error text if the new one does not answer.
  void kill_server();
  std::optional<std::string> restart();
  // Ends every recording stream of every client, as the server does to a stream whose
  // source fails.
  void kill_recording_streams();
  // Plays a sound file into a sink until the returned playback is released.
  class Playback {
  public:
    explicit Playback(pid_t pid) : pid_(pid) {}
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

  private:
    pid_t pid_;
  };
  std::unique_ptr<Playback> play(const std::string& sink, const std::filesystem::path& file);

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string log() const;

private:
  PulseServer() = default;
  static std::string sink_arguments(const NullSink& sink);
  // Starts the server with `argv_` and waits until it answers; an error text if not.
  std::optional<std::string> launch();

  talmoro::testing::TempDir dir_;
  talmoro::testing::EnvGuard env_;
  std::filesystem::path program_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

} // namespace talmoro::audio::testing
