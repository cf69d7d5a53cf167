/*
 * Runs a private PulseAudio daemon as a child of the test process and drives it through the
 * command-line tools. start() makes a folder for it, points this process's environment at that
 * folder through env_, and builds argv_ with two protocol sockets and one null-sink module per
 * requested sink. launch() then spawns the daemon with its output appended to server.log and polls
 * `pactl info` until it answers. pactl, pacmd and the readiness check all go through run_command,
 * which wraps the tool in `timeout 20` and collects its merged output. restart() reuses program_
 * and argv_, so it loads the sinks given to start and not ones added since with add_sink.
 */
#include "pulse_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talmoro::audio::testing {

namespace {

using namespace std::chrono_literals;

// The pointers point into the strings of `argv`, so `argv` must outlive the result and must not
// change size while it is in use.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv)
    out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Forks and execs `path` with stdout and stderr on `out_fd`; the child dies with the
// test process.
pid_t spawn(const std::filesystem::path& path, std::vector<std::string> argv, int out_fd) {
  // The program string and the pointer array are built before fork, so the child allocates nothing
  // between fork and exec.
  std::string program = path.string();
  auto args = c_argv(argv);
  // Recorded before fork so the child can tell whether this parent died before the death signal
  // was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // In the parent, pid is the child's pid, or -1 if fork fails; either is returned unchanged.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended between fork and prctl would never trigger the SIGKILL, and the child
  // would now have a different parent; it exits with 127 at once instead of running unwatched.
  if (::getppid() != parent) ::_exit(127);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(out_fd, STDERR_FILENO);
  // stdin is taken from /dev/null so the child never reads the test's input; if open fails, the
  // child keeps the inherited stdin.
  int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
  ::execv(program.c_str(), args.data());
  ::_exit(127);
}

} // namespace

// Tries each ':'-separated PATH entry in order and returns the first `dir/name` that the caller
// may execute. Without PATH it searches /usr/bin, then /bin. An empty entry yields the bare
// `name`, which access() checks against the current directory.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs `timeout 20 <full path> args...`, reads the merged stdout and stderr until end of file,
// then reaps the child. status is timeout's exit status, which is the tool's own status unless the
// limit was reached. It is -1 when timeout or the tool is not on PATH, when the pipe cannot be
// made, or when timeout itself was killed by a signal.
CommandResult run_command(const std::vector<std::string>& argv) {
  // Every tool runs under a time limit, so a wedged server fails the test instead of
  // hanging it.
  auto timeout = find_program("timeout");
  auto program = find_program(argv.at(0));
  if (!timeout || !program) return {-1, "program not found: " + argv.at(0)};
  // The tool is passed by its full path, so timeout does not search PATH a second time; argv[0] is
  // replaced by that path.
  std::vector<std::string> full = {"timeout", "20", program->string()};
  full.insert(full.end(), argv.begin() + 1, argv.end());

  int fds[2];
  // O_CLOEXEC keeps both ends of the pipe out of the exec'd program. The copies dup2 makes in the
  // child do not carry the flag, so only the child's stdout and stderr stay on the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = spawn(*timeout, full, fds[1]);
  ::close(fds[1]);
  CommandResult result;
  char buffer[4096];
  // A read of 0 means every writer has closed the pipe. EINTR is retried; any other error stops
  // reading and keeps what was gathered.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Retries waitpid for as long as a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS is only meaningful after a normal exit; death by a signal maps to -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// For example, name s, rate 48000, 2 channels, format s16le and description Mic give `sink_name=s
// rate=48000 channels=2 format=s16le sink_properties=device.description=Mic`. The values go in
// unquoted. remove_sink relies on the space that follows the name.
std::string PulseServer::sink_arguments(const NullSink& sink) {
  return fmt::format("sink_name={} rate={} channels={} format={} sink_properties=device.description={}",
                     sink.name, sink.rate, sink.channels, sink.format, sink.description);
}

// Returns nullptr with `error` set when pulseaudio is not on PATH or when launch() reports a
// failure.
std::unique_ptr<PulseServer> PulseServer::start(const std::vector<NullSink>& sinks, std::string& error) {
  auto pulseaudio = find_program("pulseaudio");
  if (!pulseaudio) {
    error = "pulseaudio is not installed";
    return nullptr;
  }
  std::unique_ptr<PulseServer> server(new PulseServer());
  const auto dir = server->dir_.path();
  const auto runtime_dir = dir / "pulse";
  // The client.conf written next turns autospawn off, so a client that cannot reach this server
  // fails instead of starting a server of its own.
  std::filesystem::create_directories(runtime_dir);
  { std::ofstream(dir / "client.conf") << "autospawn = no\n"; }
  // Everything of this server, and of every client in this process, lives in the
  // test's own folder.
  server->env_.set("HOME", dir.string());
  // The variables are set in this process, and spawn's children inherit them, so the daemon and
  // every tool use the temporary folder.
  server->env_.set("XDG_RUNTIME_DIR", dir.string());
  server->env_.set("XDG_CONFIG_HOME", (dir / "config").string());
  server->env_.set("PULSE_RUNTIME_PATH", runtime_dir.string());
  server->env_.set("PULSE_STATE_PATH", (dir / "state").string());
  server->env_.set("PULSE_CLIENTCONFIG", (dir / "client.conf").string());
  // This is the native socket that argv_ loads below, so pactl, pacmd, paplay and the audio layer
  // in this process all connect to this server.
  server->env_.set("PULSE_SERVER", "unix:" + (runtime_dir / "native").string());

  // program_ and argv_ are kept so that restart() can launch the same command again.
  server->program_ = *pulseaudio;
  std::vector<std::string>& argv = server->argv_;
  // -n skips the default start-up script, so only the modules listed here are loaded.
  // --daemonize=no keeps the daemon in the foreground, so pid_ is the server process itself. An
  // idle time of -1 keeps the server running without clients, and auth-anonymous=1 lets local
  // clients connect without a cookie.
  argv = {"pulseaudio",
          "-n",
          "--daemonize=no",
          "--exit-idle-time=-1",
          "--use-pid-file=yes",
          "--system=no",
          "-L",
          "module-native-protocol-unix auth-anonymous=1 socket=" + (runtime_dir / "native").string(),
          "-L",
          "module-cli-protocol-unix socket=" + (runtime_dir / "cli").string()};
  for (const auto& sink : sinks) {
    argv.push_back("-L");
    argv.push_back("module-null-sink " + sink_arguments(sink));
  }
  // launch() returns an error text on failure and nullopt once the server answers.
  if (auto failed = server->launch()) {
    error = *failed;
    return nullptr;
  }
  return server;
}

std::optional<std::string> PulseServer::launch() {
  // O_APPEND keeps the output of earlier runs, so the log returned after a restart also holds the
  // previous server's output.
  const int log =
      ::open((dir_.path() / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(program_, argv_, log);
  ::close(log);

  // Ready once it answers; the modules given on its command line are loaded by then.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run_command({"pactl", "info"}).status == 0) return std::nullopt;
    int status = 0;
    // WNOHANG checks, without blocking, whether the server has already exited. A start-up crash is
    // reported at once with the log, instead of after the full 10 s, and the child is reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the server ended at start-up:\n" + this->log();
    }
    std::this_thread::sleep_for(50ms);
  }
  // On a timeout pid_ stays set, so kill_server and the destructor can still end the process.
  return "the server did not answer within 10 s:\n" + this->log();
}

// SIGKILL leaves the server no chance to clean up, as a crash would. The wait reaps it, and pid_ =
// -1 makes a later call or the destructor do nothing.
void PulseServer::kill_server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns launch()'s error text, or nullopt once the new server answers.
std::optional<std::string> PulseServer::restart() {
  kill_server();
  return launch();
}

PulseServer::~PulseServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waits for the exit after SIGTERM for up to 100 × 20 ms = 2 s, then falls back to SIGKILL and a
  // blocking wait.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string PulseServer::log() const {
  // Returns the whole of server.log; the result is empty if the file cannot be opened.
  std::ifstream in(dir_.path() / "server.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv);
  // EXPECT rather than ASSERT: a failure marks the test failed but lets it go on, and the output
  // is returned either way.
  EXPECT_EQ(result.status, 0) << "pactl failed: " << result.output;
  return result.output;
}

std::string PulseServer::add_sink(const NullSink& sink) {
  // load-module prints the new module's index. Trailing newlines and spaces are trimmed, so "23\n"
  // becomes "23".
  auto index = pactl({"load-module", "module-null-sink", sink_arguments(sink)});
  while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
    index.pop_back();
  return index;
}

void PulseServer::remove_sink(const std::string& name) {
  // Short module lines: INDEX, NAME and the arguments, tab-separated.
  std::stringstream list(pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(list, line)) {
    // Including the space that sink_arguments puts after the name stops a name from matching a
    // longer one that starts the same way, such as mic against mic2. Only the first matching
    // module is unloaded.
    if (line.find("\tmodule-null-sink\tsink_name=" + name + " ") == std::string::npos) continue;
    pactl({"unload-module", line.substr(0, line.find('\t'))});
    return;
  }
  ADD_FAILURE() << "no null sink " << name;
}

// Each line of the short list starts with a stream index before the first tab. Every listed stream
// is killed through pacmd, and the test fails if the list was empty.
void PulseServer::kill_recording_streams() {
  std::stringstream list(pactl({"list", "short", "source-outputs"}));
  std::string line;
  int killed = 0;
  while (std::getline(list, line)) {
    const std::string index = line.substr(0, line.find('\t'));
    // pacmd reaches the server through the same environment that start() set.
    auto result = run_command({"pacmd", "kill-source-output", index});
    EXPECT_EQ(result.status, 0) << "pacmd failed: " << result.output;
    ++killed;
  }
  EXPECT_GT(killed, 0) << "no recording stream to end";
}

std::unique_ptr<PulseServer::Playback> PulseServer::play(const std::string& sink,
                                                         const std::filesystem::path& file) {
  auto paplay = find_program("paplay");
  EXPECT_TRUE(paplay) << "paplay is not installed";
  if (!paplay) return nullptr;
  // paplay's output is appended to paplay.log in the server's folder, apart from the server's own
  // log.
  const int log =
      ::open((dir_.path() / "paplay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A short buffer makes the null sink pass the sound on as it plays, rather than in
  // blocks of seconds.
  const pid_t pid = spawn(*paplay, {"paplay", "--latency-msec=100", "-d", sink, file.string()}, log);
  ::close(log);
  // The Playback owns the child: destroying it ends paplay.
  return std::make_unique<Playback>(pid);
}

// The blocking wait after SIGTERM reaps paplay, and also covers a paplay that has already ended by
// itself.
PulseServer::Playback::~Playback() {
  // paplay lingers for seconds after the sound has gone through a null sink.
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

} // namespace talmoro::audio::testing
