// A stand-in window and a router running on its own runtime, for the router's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "events/router.h"
#include "runtime/runtime.h"

namespace talmoro::events::testing {

using namespace std::chrono_literals;

inline std::string describe(const download::DownloadStatus& status) {
  using S = download::DownloadStatus;
  if (auto* s = std::get_if<S::Text>(&status.value)) return "text:" + s->text;
  if (auto* s = std::get_if<S::Started>(&status.value)) return fmt::format("started:{}", s->total);
  if (auto* s = std::get_if<S::Progress>(&status.value)) return fmt::format("progress:{}", s->fraction);
  if (auto* s = std::get_if<S::Error>(&status.value)) return "error:" + s->text;
  return "finalizing";
}

inline std::string describe(const whisper::TranscriptUpdate& update) {
  return update ? update->settled_delta + "|" + update->pending : "error:" + update.error().inner;
}

// One line per event, naming its variant and its payload.
inline std::string describe(const UiEvent& event) {
  using E = UiEvent;
  if (auto* e = std::get_if<E::Tray>(&event.value))
    return e->command == tray::TrayCommand::Exit ? "Tray exit" : "Tray start";
  if (auto* e = std::get_if<E::Audio>(&event.value)) {
    if (auto* error = std::get_if<audio::AudioEvent::Error>(&e->event.value))
      return "Audio " + error->message;
    return "Audio other";
  }
  if (auto* e = std::get_if<E::Download>(&event.value)) return "Download " + describe(e->status);
  if (auto* e = std::get_if<E::ModelReady>(&event.value)) return "ModelReady " + e->paths.weights.string();
  if (auto* e = std::get_if<E::ModelLoaded>(&event.value))
    return e->result ? "ModelLoaded model" : "ModelLoaded error:" + e->result.error();
  if (auto* e = std::get_if<E::Transcript>(&event.value)) return "Transcript " + describe(e->update);
  if (std::holds_alternative<E::TranscriptionDone>(event.value)) return "TranscriptionDone";
  return "ModelUnloaded";
}

inline audio::AudioEvent audio_event(std::string name) { return audio::AudioEvent::Error{std::move(name)}; }
inline whisper::TranscriptUpdate update(std::string settled, std::string pending = "") {
  return whisper::TranscriptText{std::move(settled), std::move(pending)};
}
inline whisper::EngineMessage engine_status(std::string text) {
  return whisper::EngineMessage::Status{download::DownloadStatus::Text{std::move(text)}};
}

// A model handle that owns nothing but sets `released` when its last copy goes.
inline whisper::SharedModel tracked_model(std::shared_ptr<std::atomic<bool>> released) {
  return whisper::SharedModel(nullptr, [released](auto) { *released = true; });
}

// Runs `fn` when destroyed.
struct OnRelease {
  std::function<void()> fn;
  ~OnRelease() {
    if (fn) fn();
  }
};

// Stands in for the window. At every repaint request it takes the events sent so far
// and logs them, then logs "repaint": the log shows which events came in which cycle.
class FakeWindow {
public:
  explicit FakeWindow(runtime::Receiver<UiEvent> events) : events_(std::move(events)) {}

  // The router's handle; `on_release` runs when the last copy of it is gone.
  GuiContext context(std::function<void()> on_release = {}) {
    auto hook = std::make_shared<OnRelease>(std::move(on_release));
    return GuiContext([this, hook] { repaint(); });
  }

  // Drops the receiving end, as a window that has gone away.
  void close() {
    std::lock_guard lock(mutex_);
    events_.reset();
  }

  // True when the router's end of the window's channel is gone.
  bool senders_gone() {
    std::lock_guard lock(mutex_);
    auto event = events_.try_recv();
    return !event && event.error() == runtime::RecvError::Closed;
  }

  // The next repaint request blocks until release(), with the router parked in it.
  void hold_next_repaint() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = held_ = false;
    changed_.notify_all();
  }

  // True once `count` repaint requests have been made (false after 5 s).
  bool wait_for_repaints(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return repaints_ >= count; });
  }
  int repaints() {
    std::lock_guard lock(mutex_);
    return repaints_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

private:
  void repaint() {
    std::unique_lock lock(mutex_);
    while (auto event = events_.try_recv())
      log_.push_back(describe(*event));
    log_.push_back("repaint");
    ++repaints_;
    if (hold_) held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  runtime::Receiver<UiEvent> events_;
  std::vector<std::string> log_;
  int repaints_ = 0;
  bool hold_ = false, held_ = false;
};

// The CPU time that one thread has used, readable from any thread while it runs.
#ifdef _WIN32
// mingw-w64's thread CPU clocks tell the wall time; the thread's own times are exact.
class ThreadCpuClock {
public:
  static ThreadCpuClock of_calling_thread() {
    ThreadCpuClock clock;
    HANDLE thread = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    clock.thread_ = std::shared_ptr<void>(thread, [](HANDLE h) {
      if (h) ::CloseHandle(h);
    });
    return clock;
  }
  std::chrono::nanoseconds used() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetThreadTimes(thread_.get(), &created, &exited, &kernel, &user)) return {};
    auto ticks = [](const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
  }

private:
  std::shared_ptr<void> thread_;
};
#else
class ThreadCpuClock {
public:
  static ThreadCpuClock of_calling_thread() {
    ThreadCpuClock clock;
    pthread_getcpuclockid(pthread_self(), &clock.id_);
    return clock;
  }
  std::chrono::nanoseconds used() const {
    timespec ts{};
    clock_gettime(id_, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

private:
  clockid_t id_{};
};
#endif

// Every channel and one-shot of a router, the router's ends handed over at start().
struct RouterHarness {
  RouterHarness() {
    auto [ui_tx, ui_rx] = runtime::unbounded<UiEvent>();
    ui_events_ = std::move(ui_tx);
    window = std::make_unique<FakeWindow>(std::move(ui_rx));
  }

  // Spawns the router; `on_context_release` runs when it releases its repaint handle.
  void start(std::function<void()> on_context_release = {}) {
    auto [cpu_tx, cpu_rx] = runtime::oneshot<ThreadCpuClock>();
    runtime->spawn([audio = std::move(audio_rx_), tray = std::move(tray_rx_), status = std::move(status_rx_),
                    download = std::move(download_rx_), load = std::move(load_rx_),
                    commands = std::move(commands_rx_), ui = std::move(ui_events_),
                    context = window->context(std::move(on_context_release)),
                    cpu_tx = std::move(cpu_tx)]() mutable {
      (void)cpu_tx.send(ThreadCpuClock::of_calling_thread());
      run_event_router(std::move(audio), std::move(tray), std::move(status), std::move(download),
                       std::move(load), std::move(commands), std::move(ui), std::move(context));
    });
    router_cpu = *cpu_rx.recv();
  }

  // Attaches a stream whose one queued update is `marker`, and waits until the router
  // has delivered it: from then on the stream is attached for sure.
  [[nodiscard]] runtime::Sender<whisper::TranscriptUpdate> attach_stream(std::size_t capacity,
                                                                         const std::string& marker) {
    auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(capacity);
    (void)tx.send(update(marker));
    const int before = window->repaints();
    (void)commands.send(UiCommand::AttachStream{std::move(rx)});
    window->wait_for_repaints(before + 1);
    return tx;
  }
  [[nodiscard]] runtime::Sender<whisper::EngineMessage> attach_engine(std::size_t capacity,
                                                                      const std::string& marker) {
    auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(capacity);
    (void)tx.send(engine_status(marker));
    const int before = window->repaints();
    (void)commands.send(UiCommand::AttachEngine{std::move(rx)});
    window->wait_for_repaints(before + 1);
    return tx;
  }

  runtime::Sender<audio::AudioEvent> audio;
  runtime::Sender<tray::TrayCommand> tray;
  runtime::Sender<download::DownloadStatus> status;
  runtime::OneshotSender<download::DownloadResult> download;
  runtime::OneshotSender<ModelLoadResult> load;
  runtime::Sender<UiCommand> commands;
  std::unique_ptr<FakeWindow> window;
  ThreadCpuClock router_cpu;

private:
  runtime::Receiver<audio::AudioEvent> audio_rx_ = init(audio, runtime::unbounded<audio::AudioEvent>());
  runtime::Receiver<tray::TrayCommand> tray_rx_ = init(tray, runtime::unbounded<tray::TrayCommand>());
  runtime::Receiver<download::DownloadStatus> status_rx_ =
      init(status, runtime::bounded<download::DownloadStatus>(64));
  runtime::OneshotReceiver<download::DownloadResult> download_rx_ =
      init(download, runtime::oneshot<download::DownloadResult>());
  runtime::OneshotReceiver<ModelLoadResult> load_rx_ = init(load, runtime::oneshot<ModelLoadResult>());
  runtime::Receiver<UiCommand> commands_rx_ = init(commands, runtime::unbounded<UiCommand>());
  runtime::Sender<UiEvent> ui_events_;

  template <typename Tx, typename Rx> static Rx init(Tx& tx, std::pair<Tx, Rx> ends) {
    tx = std::move(ends.first);
    return std::move(ends.second);
  }

public:
  // Declared last, so destroyed first: the router stops before the test's ends go.
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
};

} // namespace talmoro::events::testing
