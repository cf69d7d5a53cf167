// The wait and the commands, driven directly on a router's state.
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_router.h"
#include "router_harness.h"

using namespace talmoro;
using namespace talmoro::events;
using namespace talmoro::events::testing;

namespace {

// Pearson's statistic of observed counts against expected shares.
double chi_square(const std::vector<int>& counts, const std::vector<double>& shares) {
  int total = 0;
  for (int c : counts)
    total += c;
  double statistic = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double expected = shares[i] * total;
    statistic += (counts[i] - expected) * (counts[i] - expected) / expected;
  }
  return statistic;
}

// The ends of a router's eight sources that the tests write to.
struct Sources {
  runtime::Sender<audio::AudioEvent> audio;
  runtime::Sender<tray::TrayCommand> tray;
  runtime::Sender<download::DownloadStatus> status;
  runtime::Sender<whisper::TranscriptUpdate> stream;
  runtime::Sender<whisper::EngineMessage> engine;
  runtime::Sender<UiCommand> commands;
  EventRouter router;

  Sources() {
    std::tie(audio, router.audio_events) = runtime::unbounded<audio::AudioEvent>();
    std::tie(tray, router.tray_commands) = runtime::unbounded<tray::TrayCommand>();
    std::tie(status, router.download_status) = runtime::bounded<download::DownloadStatus>(64);
    std::tie(commands, router.commands) = runtime::unbounded<UiCommand>();
  }
  void attach_stream() {
    auto [tx, rx] = runtime::unbounded<whisper::TranscriptUpdate>();
    stream = std::move(tx);
    router.stream.emplace(std::move(rx));
  }
  void attach_engine() {
    auto [tx, rx] = runtime::unbounded<whisper::EngineMessage>();
    engine = std::move(tx);
    router.engine.emplace(std::move(rx));
  }
  // Queues one message on source `source` (a new one-shot holding a value for 3 and 4).
  void fill(std::size_t source) {
    switch (source) {
    case 0: (void)audio.send(audio_event("a")); break;
    case 1: (void)tray.send(tray::TrayCommand::Exit); break;
    case 2: (void)status.send(download::DownloadStatus::Progress{1}); break;
    case 3: {
      auto [tx, rx] = runtime::oneshot<download::DownloadResult>();
      (void)tx.send(std::unexpected(std::string("e")));
      router.download_result.emplace(std::move(rx));
      break;
    }
    case 4: {
      auto [tx, rx] = runtime::oneshot<ModelLoadResult>();
      (void)tx.send(std::unexpected(std::string("e")));
      router.model_load_result.emplace(std::move(rx));
      break;
    }
    case 5: (void)stream.send(update("u")); break;
    case 6: (void)engine.send(engine_status("e")); break;
    default: (void)commands.send(UiCommand::AttachStream{runtime::Receiver<whisper::TranscriptUpdate>{}});
    }
  }
};

// The bounds are the statistic's quantiles for a false failure once in ten million
// runs (chi-square with 7 and with 1 degree of freedom).
constexpr double kChiSquare7 = 45.70, kChiSquare1 = 28.37;
constexpr int kWaits = 8000;

TEST(EventRouterWait, WithEverySourceReadyTheFirstTakenIsUniform) {
  Sources s;
  s.attach_stream();
  s.attach_engine();
  for (std::size_t source = 0; source < kSourceCount; ++source)
    s.fill(source);
  std::vector<int> counts(kSourceCount, 0);
  for (int i = 0; i < kWaits; ++i) {
    const std::size_t taken = wait_for_outcome(s.router).index();
    ++counts[taken];
    s.fill(taken);
  }
  EXPECT_LT(chi_square(counts, std::vector<double>(kSourceCount, 1.0 / kSourceCount)), kChiSquare7)
      << ::testing::PrintToString(counts);
}

// The sources are looked at in cyclic order from the start, passing over a closed one:
// with only the tray (1) and the engine (6) ready and the audio channel (0) closed,
// the tray comes first from starts 7, 0 and 1, the engine from the other five.
TEST(EventRouterWait, SourcesAreExaminedCyclicallyFromTheStart) {
  Sources s;
  s.attach_engine();
  s.audio.reset();
  s.fill(1);
  s.fill(6);
  std::vector<int> counts(2, 0);
  for (int i = 0; i < kWaits; ++i) {
    const std::size_t taken = wait_for_outcome(s.router).index();
    ASSERT_TRUE(taken == 1 || taken == 6) << taken;
    ++counts[taken == 1 ? 0 : 1];
    s.fill(taken);
  }
  EXPECT_LT(chi_square(counts, {3.0 / 8, 5.0 / 8}), kChiSquare1) << ::testing::PrintToString(counts);
}

// Attaching over an installed receiver releases it: its sender sees the channel
// closed, what was queued on it is dropped unread, and its end is never reported.
TEST(EventRouterState, AReplacedReceiverIsReleasedWithoutItsMessagesOrItsEnd) {
  auto old_model = std::make_shared<std::atomic<bool>>(false);
  auto new_model = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    const char* name;
    std::function<std::function<bool()>(EventRouter&)> install_old; // gives "its sender sees it closed"
    std::function<UiCommand(EventRouter&)> replace; // the command, with a new receiver that has delivered
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"stream",
       [](EventRouter& r) {
         auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(2);
         (void)tx.send(update("old 1"));
         (void)tx.send(update("old 2"));
         r.stream.emplace(std::move(rx));
         return [tx] { return tx.is_closed(); };
       },
       [](EventRouter&) {
         auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(1);
         (void)tx.send(update("new"));
         return UiCommand(UiCommand::AttachStream{std::move(rx)});
       },
       {"Transcript new|", "TranscriptionDone"}},
      {"engine",
       [](EventRouter& r) {
         auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(2);
         (void)tx.send(engine_status("old 1"));
         (void)tx.send(engine_status("old 2"));
         r.engine.emplace(std::move(rx));
         return [tx] { return tx.is_closed(); };
       },
       [](EventRouter&) {
         auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(1);
         (void)tx.send(engine_status("new"));
         return UiCommand(UiCommand::AttachEngine{std::move(rx)});
       },
       {"Download text:new", "TranscriptionDone", "ModelUnloaded"}},
      {"model load",
       [&](EventRouter& r) {
         auto [tx, rx] = runtime::oneshot<ModelLoadResult>();
         (void)tx.send(tracked_model(old_model));
         r.model_load_result.emplace(std::move(rx));
         return [&] { return old_model->load(); };
       },
       [&](EventRouter&) {
         auto [tx, rx] = runtime::oneshot<ModelLoadResult>();
         (void)tx.send(tracked_model(new_model));
         return UiCommand(UiCommand::AttachModelLoad{std::move(rx)});
       },
       {"ModelLoaded model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRouter router;
    auto [ui_tx, ui_rx] = runtime::unbounded<UiEvent>();
    router.ui_events = std::move(ui_tx);
    const auto old_released = c.install_old(router);

    EXPECT_FALSE(handle_outcome(router, c.replace(router)));
    EXPECT_TRUE(old_released());
    EXPECT_EQ(ui_rx.try_recv().error(), runtime::RecvError::Empty);

    // The new receiver's message, and its end where it has one, in one cycle.
    run_cycle(router);
    std::vector<std::string> got;
    while (auto event = ui_rx.try_recv())
      got.push_back(describe(*event));
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(new_model->load()); // the window took it and dropped it
}

} // namespace
