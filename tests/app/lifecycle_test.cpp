// Model loads through their one-shots, and the order in which the application is
// taken down.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace talmoro;
using namespace talmoro::app;
using namespace talmoro::testing;

namespace {

// Start-up's first load and every later one report on different channels, so both paths are
// checked in turn on one harness.
TEST(ModelLoad, FirstUsesTheStartUpOneShotAndEveryLaterOneAttachesItsOwn) {
  AppHarness h;
  // With no model_paths set, the call changes nothing: the loading flag stays off and the status
  // stays "Ready".
  h.app->start_model_load(); // no paths yet
  EXPECT_FALSE(h.app->model_loading);
  EXPECT_EQ(h.app->status, "Ready");

  h.app->model_paths = test_model_paths("scripted");
  h.app->start_model_load();
  EXPECT_TRUE(h.app->model_loading);
  EXPECT_EQ(h.app->status, "Loading model...");
  // A second start while model_loading is set must send nothing on ui_commands.
  h.app->start_model_load(); // already loading
  EXPECT_FALSE(h.ui_commands.try_recv().has_value());
  // The first load's result arrives on the harness's start-up one-shot, not as a command; the
  // check needs both a received value and a successful load.
  auto first = h.first_load.recv();
  ASSERT_TRUE(first && *first);

  // Clearing the flag by hand stands in for the first load finishing, so the next start is
  // accepted.
  h.app->model_loading = false;
  h.app->start_model_load();
  auto command = h.ui_commands.try_recv();
  ASSERT_TRUE(command.has_value());
  auto* attach = std::get_if<events::UiCommand::AttachModelLoad>(&command->value);
  ASSERT_NE(attach, nullptr);
  auto second = attach->receiver.recv();
  ASSERT_TRUE(second && *second);
  // The two loaded values differ, so the later load built its own model instead of handing back
  // the first one.
  EXPECT_NE(**second, **first); // a model of its own
  EXPECT_FALSE(h.ui_commands.try_recv().has_value());
}

// The expected text comes from loading the same missing-weights paths directly, so the app must
// pass that error's message through unchanged as the one-shot's error.
TEST(ModelLoad, AFailedLoadSendsTheErrorText) {
  AppHarness h;
  auto missing = test_model_paths("scripted");
  missing.weights = missing.weights.parent_path() / "absent.safetensors";
  const auto expected = whisper::WhisperModel::load(missing, std::nullopt);
  ASSERT_FALSE(expected);
  h.app->model_paths = missing;
  h.app->start_model_load();
  auto result = h.first_load.recv();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), expected.error().message());
}

// Records the moments of the shut-down, from whichever thread they happen on.
struct ShutdownLog {
  // Takes the mutex because entries come from the runtime's task as well as from the test thread.
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// A tray icon whose destructor writes to the log, so the log shows when the app removes its tray;
// it reports no position.
class LoggingTrayIcon : public tray::detail::NativeTrayIcon {
public:
  explicit LoggingTrayIcon(std::shared_ptr<ShutdownLog> log) : log_(std::move(log)) {}
  ~LoggingTrayIcon() override { log_->add("tray removed"); }
  std::optional<tray::IconRect> rect() const override { return std::nullopt; }

private:
  std::shared_ptr<ShutdownLog> log_;
};

TEST(Shutdown, ModelThenCaptureThenRuntimeThenRouterLinkAndTheTrayLast) {
  auto log = std::make_shared<ShutdownLog>();
  AppHarness h;
  h.app->tray.emplace(std::make_unique<LoggingTrayIcon>(log));
  auto loaded = load_test_model("scripted");
  // The deleter logs and then drops its copy of the loaded model, so "model released" is written
  // when the app's last handle goes.
  h.app->model = whisper::SharedModel(loaded.get(), [loaded, log](auto*) mutable {
    log->add("model released");
    loaded.reset();
  });

  // A task that, when the runtime cancels it, looks at what has gone before.
  auto [never_tx, never_rx] = runtime::unbounded<int>();
  (void)h.app->runtime->spawn([&h, log, rx = std::move(never_rx)]() mutable {
    // Its destructor runs when the task is torn down while blocked in recv. It records whether the
    // audio side had already been sent a command, and whether ui_commands still had a live sender.
    struct OnCancel {
      AppHarness& h;
      std::shared_ptr<ShutdownLog> log;
      ~OnCancel() {
        auto command = h.audio_commands.try_recv();
        log->add(command ? "runtime stops after " + describe(*command) : "runtime stops before Shutdown");
        const auto router_link = h.ui_commands.try_recv();
        // Empty means a sender still exists; any other result, including a received command, is
        // logged as closed.
        log->add(!router_link && router_link.error() == runtime::RecvError::Empty ? "router link still open"
                                                                                  : "router link closed");
      }
    } on_cancel{h, log};
    (void)rx.recv();
  });

  // Destroying the app drives the whole sequence: model first, then the capture's Shutdown before
  // the runtime cancels its tasks with the router link still open, and the tray icon last.
  h.app.reset();
  log->add("app gone");
  EXPECT_EQ(log->entries, (std::vector<std::string>{"model released", "runtime stops after Shutdown",
                                                    "router link still open", "tray removed", "app gone"}));
  // Once the app is gone, the ui_commands sender is dropped as well, so the receiver reports
  // Closed.
  EXPECT_TRUE(h.ui_commands.try_recv().error() == runtime::RecvError::Closed);
  never_tx.reset();
}

} // namespace
