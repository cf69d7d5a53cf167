// The whole program's running costs, measured inside one process that runs the real
// window loop and application on a private X display with a private sound server
// and the scripted test model (see tests/integration):
//   - idle CPU over 10 s with the window shown and with it hidden;
//   - the time from the frame that sees Space released to the transcript on the
//     clipboard, over several push-to-talk dictations;
//   - the longest frame during a continuous recording with its transcription
//     running, with the whole program on 2 cores (the first two it may use).
// Usage: build/release/bench/program_bench [--cores N] [--trace]   (default 2 cores)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/create_app.h"
#include "app/window_shell.h"
#include "integration/e2e_session.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace app = talmoro::app;

namespace {

// What the probes saw, shared by the UI thread and the driving thread.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> release_seen;
  std::optional<Clock::time_point> copied;
  bool space_was_down = false;
  std::atomic<bool> measuring_frames{false};
  std::atomic<long long> longest_frame_ns{0};
  std::atomic<long long> frames{0};
  std::atomic<long long> longest_update_ns{0};
};

void keep_longest(std::atomic<long long>& longest, long long value) {
  long long seen = longest.load();
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}

Probe g_probe;
bool g_trace = false;

// With --trace: a line on standard error with the wall-clock time, to set beside
// the program's own diagnostics (e.g. through `ts -s %.s`).
void trace(const char* what) {
  if (!g_trace) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::fprintf(stderr, "%.3f bench: %s\n", std::chrono::duration<double>(now).count(), what);
}

// The frame the application sees, passed through, noting the release of Space and
// the clipboard output.
class ProbeFrame final : public app::Frame {
public:
  explicit ProbeFrame(app::Frame& inner) : inner_(inner) {}
  bool space_down() const override {
    const bool down = inner_.space_down();
    std::lock_guard lock(g_probe.mutex);
    if (g_probe.space_was_down && !down) {
      g_probe.release_seen = Clock::now();
      trace("release of Space seen");
    }
    g_probe.space_was_down = down;
    return down;
  }
  bool close_requested() const override { return inner_.close_requested(); }
  std::optional<bool> minimized() const override { return inner_.minimized(); }
  void cancel_close() override { inner_.cancel_close(); }
  void close() override { inner_.close(); }
  void request_frame_within(std::chrono::milliseconds delay) override { inner_.request_frame_within(delay); }
  void request_animation_frame() override { inner_.request_animation_frame(); }
  void copy_to_clipboard(const std::string& text) override {
    inner_.copy_to_clipboard(text);
    std::lock_guard lock(g_probe.mutex);
    g_probe.copied = Clock::now();
    trace("transcript copied");
    g_probe.changed.notify_all();
  }
  void hide_window(talmoro::platform::WindowHandle window) override { inner_.hide_window(window); }
  Clock::time_point now() const override { return inner_.now(); }

private:
  app::Frame& inner_;
};

class ProbedApp final : public app::WindowApp {
public:
  explicit ProbedApp(std::unique_ptr<app::DictationApp> app) : app_(std::move(app)) {}
  void update(app::Frame& frame) override {
    ProbeFrame probe(frame);
    const auto start = Clock::now();
    app_->update(probe);
    if (g_probe.measuring_frames) keep_longest(g_probe.longest_update_ns, (Clock::now() - start).count());
  }

private:
  std::unique_ptr<app::DictationApp> app_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Percent of one core used by the whole process over `period`.
// CPU ticks of each thread of this process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long>> thread_ticks() {
  std::map<std::string, std::pair<std::string, long>> ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[entry.path().filename().string()] = {line.substr(open + 1, close - open - 1), utime + stime};
  }
  return ticks;
}

double idle_cpu_percent(std::chrono::seconds period) {
  const auto threads_before = thread_ticks();
  const double before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(period);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double percent = 100.0 * (cpu_seconds() - before) / wall;
  if (g_trace) {
    for (const auto& [tid, named] : thread_ticks()) {
      const auto it = threads_before.find(tid);
      const long used = named.second - (it == threads_before.end() ? 0 : it->second.second);
      if (used > 0)
        std::fprintf(stderr, "  thread %s (%s): %ld ticks\n", tid.c_str(), named.first.c_str(), used);
    }
  }
  return percent;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "app_bench: %s\n", what.c_str());
  std::_Exit(1);
}

void drive(talmoro::testing::E2eSession& session, int cores) {
  if (!session.wait_for_window(15s)) fail("no window");
  if (!session.wait_for_colour(talmoro::testing::kRecordFill, 10s)) fail("no Record button");
  if (!session.wait_for_tray_icon(10s)) fail("no tray icon");
  std::this_thread::sleep_for(2s);

  std::printf("idle CPU, window shown:   %.3f %% of one core over 10 s\n", idle_cpu_percent(10s));
  std::fflush(stdout);

  // Push-to-talk dictations: release of Space to the clipboard.
  session.focus_window();
  std::vector<double> latencies;
  for (int run = 0; run < 5; ++run) {
    {
      std::lock_guard lock(g_probe.mutex);
      g_probe.release_seen.reset();
      g_probe.copied.reset();
    }
    session.xdotool({"keydown", "space", "sleep", "0.4"});
    auto speech = session.play_speech();
    session.xdotool({"sleep", "1.1", "keyup", "space"});
    std::unique_lock lock(g_probe.mutex);
    if (!g_probe.changed.wait_for(lock, 20s, [] { return g_probe.copied.has_value(); }))
      fail("no transcript on the clipboard");
    if (!g_probe.release_seen) fail("the release of Space was not seen");
    latencies.push_back(
        std::chrono::duration<double, std::milli>(*g_probe.copied - *g_probe.release_seen).count());
    lock.unlock();
    std::this_thread::sleep_for(700ms);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("release of Space -> clipboard: median %.1f ms, max %.1f ms (%zu dictations)\n",
              latencies[latencies.size() / 2], latencies.back(), latencies.size());
  std::fflush(stdout);

  // A continuous recording with its transcription running.
  {
    std::lock_guard lock(g_probe.mutex);
    g_probe.copied.reset();
  }
  session.xdotool({"keydown", "space", "sleep", "0.08", "keyup", "space", "sleep", "0.1", "keydown", "space",
                   "sleep", "0.08", "keyup", "space"});
  if (!session.wait_for_colour(talmoro::testing::kRecordingLabel, 5s)) fail("no continuous recording");
  g_probe.frames = 0;
  g_probe.longest_frame_ns = 0;
  g_probe.longest_update_ns = 0;
  g_probe.measuring_frames = true;
  for (int i = 0; i < 3; ++i) {
    auto speech = session.play_speech();
    std::this_thread::sleep_for(2500ms);
  }
  g_probe.measuring_frames = false;
  session.xdotool({"keydown", "space", "sleep", "0.08", "keyup", "space"});
  {
    std::unique_lock lock(g_probe.mutex);
    if (!g_probe.changed.wait_for(lock, 20s, [] { return g_probe.copied.has_value(); }))
      fail("no transcript after the continuous recording");
  }
  std::printf("longest frame during a continuous recording on %d cores: %.2f ms, of which the update %.2f ms "
              "(%lld frames in 7.5 s)\n",
              cores, double(g_probe.longest_frame_ns.load()) / 1e6,
              double(g_probe.longest_update_ns.load()) / 1e6, g_probe.frames.load());
  std::fflush(stdout);

  session.send_close_request();
  std::this_thread::sleep_for(2s);
  if (session.window_mapped()) fail("the window was not hidden");
  std::printf("idle CPU, window hidden:  %.3f %% of one core over 10 s\n", idle_cpu_percent(10s));
  std::fflush(stdout);

  if (!session.choose_tray_exit()) fail("no tray menu");
}

} // namespace

int main(int argc, char** argv) {
  int cores = 2;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--cores") == 0) cores = std::atoi(argv[i + 1]);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--trace") == 0) g_trace = true;

  if (auto missing = talmoro::testing::E2eSession::missing_program()) fail(*missing + " is not installed");
  talmoro::testing::E2eSession session;
  if (auto error = session.start()) fail(*error);
  session.place_cached_model();

  // Every thread of the program inherits this: the window loop, the runtime's tasks,
  // the capture and tray threads and the speech engine's pool. The cores are the
  // first ones the bench may use (taskset chooses them).
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("cannot read the cores the bench may use");
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    CPU_SET(c, &set);
    ++taken;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot restrict the program to the cores");

  app::WindowOptions options = app::window_options();
  options.frame_observer = [](std::chrono::nanoseconds took) {
    if (!g_probe.measuring_frames) return;
    ++g_probe.frames;
    keep_longest(g_probe.longest_frame_ns, took.count());
  };
  std::thread driver([&] { drive(session, cores); });
  const auto outcome = app::run_window(options, [](const app::CreationContext& context) {
    return std::make_unique<ProbedApp>(app::create_app(context));
  });
  driver.join();
  if (!outcome) fail("Error: " + outcome.error());
  std::printf("the program ended\n");
  std::fflush(stdout);
  // Without waiting for the threads that are never joined (the capture and tray
  // threads), whose display connections would see the test display go away.
  std::_Exit(0);
}
