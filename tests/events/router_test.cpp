/*
 * Tests a running event router end to end through the harness: each test starts it, writes to the
 * sender ends the harness holds (audio, tray, download status, the download and model-load
 * one-shots, and the command channel that attaches stream, engine and model-load receivers), then
 * reads back the window's log of described events and "repaint" markers. wait_for_repaints(n) is
 * the only synchronisation: it blocks until the router has asked for n frames, so a log read after
 * it holds whole cycles. The tests cover how each outcome maps to events, how a stream or engine
 * ends, the order within one cycle, that commands do not repaint, a lost window, an idle router
 * and the order of release at shut-down.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router_harness.h"

using namespace talmoro;
using namespace talmoro::events;
using namespace talmoro::events::testing;
using Log = std::vector<std::string>;

namespace {

// The ModelReady event names the second of these paths, so the expected strings below carry
// "/m/model.safetensors".
download::ModelPaths paths() { return {"/m/config.json", "/m/model.safetensors", "/m/tokenizer.json"}; }

// Each case acts on one source of a running router and expects exactly this log.
TEST(EventRouter, EachOutcomeGivesItsEvents) {
  struct Case {
    const char* name;
    // keep holds the senders a case must not drop, type-erased, until the case's comparison is
    // done; a sender dropped at the end of act would close its channel and add an end event such
    // as "TranscriptionDone" to the log.
    std::function<void(RouterHarness&, std::vector<std::shared_ptr<void>>& keep)> act;
    Log expected;
  };
  // Moves the sender into a shared_ptr of its own decayed type; the shared_ptr<void> in keep still
  // runs that type's destructor when keep goes.
  auto keep_sender = [](auto&& sender, std::vector<std::shared_ptr<void>>& keep) {
    keep.push_back(std::make_shared<std::decay_t<decltype(sender)>>(std::move(sender)));
  };
  const std::vector<Case> cases = {
      {"audio event",
       [](auto& h, auto&) { (void)h.audio.send(audio_event("mic gone")); },
       {"Audio mic gone", "repaint"}},
      {"tray command",
       [](auto& h, auto&) { (void)h.tray.send(tray::TrayCommand::Exit); },
       {"Tray exit", "repaint"}},
      {"download status",
       [](auto& h, auto&) { (void)h.status.send(download::DownloadStatus::Progress{300}); },
       {"Download progress:300", "repaint"}},
      {"model paths",
       [](auto& h, auto&) { (void)h.download.send(paths()); },
       {"ModelReady /m/model.safetensors", "repaint"}},
      {"download error text",
       [](auto& h, auto&) { (void)h.download.send(std::unexpected(std::string("HTTP error: 404"))); },
       {"Download error:HTTP error: 404", "repaint"}},
      {"download sender dropped",
       [](auto& h, auto&) { h.download = {}; },
       {"Download error:downloader died", "repaint"}},
      {"model loaded",
       [](auto& h, auto&) { (void)h.load.send(tracked_model(std::make_shared<std::atomic<bool>>())); },
       {"ModelLoaded model", "repaint"}},
      {"model load error text",
       [](auto& h, auto&) { (void)h.load.send(std::unexpected(std::string("Model error: no file"))); },
       {"ModelLoaded error:Model error: no file", "repaint"}},
      {"model load sender dropped",
       [](auto& h, auto&) { h.load = {}; },
       {"ModelLoaded error:loader died", "repaint"}},
      {"stream update",
       [&](auto& h, auto& keep) {
         // The attach command goes first; the message is read in a later cycle of its own, after
         // the command's cycle, which makes no repaint.
         auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(1);
         (void)h.commands.send(UiCommand::AttachStream{std::move(rx)});
         (void)tx.send(update("Hello", " wor"));
         // Without this, tx would be destroyed when the lambda returns and the closed stream would
         // add "TranscriptionDone" after the update.
         keep_sender(tx, keep);
       },
       {"Transcript Hello| wor", "repaint"}},
      {"stream error update",
       [&](auto& h, auto& keep) {
         auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(1);
         (void)h.commands.send(UiCommand::AttachStream{std::move(rx)});
         (void)tx.send(std::unexpected(whisper::EngineError::tensor("nan")));
         keep_sender(tx, keep);
       },
       {"Transcript error:nan", "repaint"}},
      {"stream closed",
       [](auto& h, auto&) {
         // tx is dropped unsent when the lambda returns, so the only outcome of the attached
         // stream is its end.
         auto [tx, rx] = runtime::bounded<whisper::TranscriptUpdate>(1);
         (void)h.commands.send(UiCommand::AttachStream{std::move(rx)});
       },
       {"TranscriptionDone", "repaint"}},
      {"engine transcript",
       [&](auto& h, auto& keep) {
         auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(1);
         (void)h.commands.send(UiCommand::AttachEngine{std::move(rx)});
         (void)tx.send(whisper::EngineMessage::Transcript{update("Hi")});
         keep_sender(tx, keep);
       },
       {"Transcript Hi|", "repaint"}},
      {"engine status",
       [&](auto& h, auto& keep) {
         auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(1);
         (void)h.commands.send(UiCommand::AttachEngine{std::move(rx)});
         (void)tx.send(engine_status("Loading model..."));
         keep_sender(tx, keep);
       },
       {"Download text:Loading model...", "repaint"}},
      {"engine closed",
       [](auto& h, auto&) {
         // An engine's end gives two events where a stream's gives one: "TranscriptionDone" and
         // then "ModelUnloaded".
         auto [tx, rx] = runtime::bounded<whisper::EngineMessage>(1);
         (void)h.commands.send(UiCommand::AttachEngine{std::move(rx)});
       },
       {"TranscriptionDone", "ModelUnloaded", "repaint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterHarness h;
    // Declared after h, so it is destroyed before the harness, only once the log has been
    // compared.
    std::vector<std::shared_ptr<void>> keep;
    h.start();
    c.act(h, keep);
    // A timeout stops this case here instead of comparing a partial log.
    ASSERT_TRUE(h.window->wait_for_repaints(1));
    EXPECT_EQ(h.window->log(), c.expected);
  }
}

// Three messages and the close, with the close found by the wait (each message taken
// alone, the close after them) or by the drain (all queued before the attach).
TEST(EventRouter, AStreamOrEngineThatEndsGivesItsMessagesThenItsEndOnce) {
  for (bool engine : {false, true}) {
    for (bool close_found_by_drain : {false, true}) {
      SCOPED_TRACE(std::string(engine ? "engine" : "stream") + (close_found_by_drain ? ", drain" : ", wait"));
      RouterHarness h;
      h.start();
      // Capacity 3 lets all three messages wait in the queue before the attach in the drain case;
      // in the wait case each is sent only after the previous one was delivered, so 1 is enough.
      auto [stream_tx, stream_rx] = runtime::bounded<whisper::TranscriptUpdate>(close_found_by_drain ? 3 : 1);
      auto [engine_tx, engine_rx] = runtime::bounded<whisper::EngineMessage>(close_found_by_drain ? 3 : 1);
      auto send = [&](int i) {
        if (engine)
          (void)engine_tx.send(whisper::EngineMessage::Transcript{update(std::to_string(i))});
        else
          (void)stream_tx.send(update(std::to_string(i)));
      };
      // Resets both senders; only the chosen kind's receiver is attached, so the other reset
      // touches a channel the router never sees.
      auto close = [&] {
        stream_tx.reset();
        engine_tx.reset();
      };
      auto attach = [&] {
        if (engine)
          (void)h.commands.send(UiCommand::AttachEngine{std::move(engine_rx)});
        else
          (void)h.commands.send(UiCommand::AttachStream{std::move(stream_rx)});
      };
      Log expected;
      // Everything, the close included, is queued before the attach, so the cycle after the
      // command delivers all three messages and the end and then asks for one repaint.
      if (close_found_by_drain) {
        for (int i = 1; i <= 3; ++i)
          send(i);
        close();
        attach();
        expected = {"Transcript 1|", "Transcript 2|", "Transcript 3|", "TranscriptionDone"};
        if (engine) expected.push_back("ModelUnloaded");
        expected.push_back("repaint");
        ASSERT_TRUE(h.window->wait_for_repaints(1));
      } else {
        // Each message is sent after the previous cycle's repaint, so each takes its own cycle;
        // the close then makes a fourth cycle with only the end events.
        attach();
        for (int i = 1; i <= 3; ++i) {
          send(i);
          ASSERT_TRUE(h.window->wait_for_repaints(i));
        }
        close();
        ASSERT_TRUE(h.window->wait_for_repaints(4));
        expected = {"Transcript 1|", "repaint", "Transcript 2|",    "repaint",
                    "Transcript 3|", "repaint", "TranscriptionDone"};
        if (engine) expected.push_back("ModelUnloaded");
        expected.push_back("repaint");
      }
      // Nothing more comes of that end in later cycles.
      const int repaints = h.window->repaints();
      (void)h.audio.send(audio_event("later"));
      ASSERT_TRUE(h.window->wait_for_repaints(repaints + 1));
      expected.insert(expected.end(), {"Audio later", "repaint"});
      EXPECT_EQ(h.window->log(), expected);
    }
  }
}

// With messages queued on every source while the router is parked, the wait takes one
// of them and the drain the rest in the fixed order; the one-shots come only in later
// waits, one per cycle. Repeated so that different sources come first.
TEST(EventRouter, OneCycleDeliversTheWaitsPickThenTheDrainInItsFixedOrder) {
  // Each source's events in the order they are queued below; the drain gives them source by source
  // in the order of the loop further down.
  const Log audio = {"Audio a1", "Audio a2"}, tray = {"Tray start", "Tray exit"},
            status = {"Download text:s1", "Download progress:7"},
            stream = {"Transcript u1|", "Transcript u2|"}, engine = {"Download text:e1", "Transcript e2|"};
  const std::string download_event = "ModelReady /m/model.safetensors", load_event = "ModelLoaded error:L";
  // Twelve rounds so that the wait's pick falls on different sources across runs.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    RouterHarness h;
    h.start();
    // Capacity 2 holds both messages queued while the router is parked; each attach's first
    // message gives its own cycle before the park.
    auto stream_tx = h.attach_stream(2, "stream attached");
    auto engine_tx = h.attach_engine(2, "engine attached");
    // The router is stopped inside the repaint of the "parked" cycle, so everything queued below
    // is already waiting when its next wait begins.
    h.window->hold_next_repaint();
    (void)h.audio.send(audio_event("parked"));
    ASSERT_TRUE(h.window->wait_until_held());
    const auto before = h.window->log();
    // Counts the held repaint, whose marker is already in before.
    const int first_cycle = h.window->repaints();

    (void)h.load.send(std::unexpected(std::string("L")));
    (void)engine_tx.send(engine_status("e1"));
    (void)engine_tx.send(whisper::EngineMessage::Transcript{update("e2")});
    (void)stream_tx.send(update("u1"));
    (void)stream_tx.send(update("u2"));
    (void)h.status.send(download::DownloadStatus::Text{"s1"});
    (void)h.status.send(download::DownloadStatus::Progress{7});
    (void)h.tray.send(tray::TrayCommand::StartTranscribing);
    (void)h.tray.send(tray::TrayCommand::Exit);
    (void)h.audio.send(audio_event("a1"));
    (void)h.audio.send(audio_event("a2"));
    (void)h.download.send(paths());
    h.window->release();

    ASSERT_TRUE(h.window->wait_for_repaints(first_cycle + 2));
    auto log = h.window->log();
    const Log cycles(log.begin() + static_cast<std::ptrdiff_t>(before.size()), log.end());
    ASSERT_FALSE(cycles.empty());
    const std::string first = cycles[0];
    // The event strings are all distinct, so the first one tells which source the wait picked.
    const bool one_shot_first = first == download_event || first == load_event;
    if (!one_shot_first) {
      ASSERT_TRUE(h.window->wait_for_repaints(first_cycle + 3));
    }
    log = h.window->log();

    // The first cycle: the pick, then every queued message of the drained sources.
    Log expected = {first};
    // Removing by equality drops exactly the picked event from its source's list, since no two
    // events are equal.
    for (const Log* source : {&audio, &tray, &status, &stream, &engine}) {
      for (const auto& event : *source)
        if (event != first) expected.push_back(event);
    }
    expected.push_back("repaint");
    // Then the one-shots not picked, one per cycle, in either order.
    Log rest;
    for (const auto& event : {download_event, load_event})
      if (event != first) rest.push_back(event);
    Log got(log.begin() + static_cast<std::ptrdiff_t>(before.size()), log.end());
    // Each remaining one-shot adds its event and a repaint.
    ASSERT_EQ(got.size(), expected.size() + 2 * rest.size()) << ::testing::PrintToString(got);
    // With two one-shots left their order is free, so rest is matched to the order seen before
    // comparing.
    if (rest.size() == 2 && got[expected.size()] == rest[1]) std::swap(rest[0], rest[1]);
    for (const auto& event : rest)
      expected.insert(expected.end(), {event, "repaint"});
    EXPECT_EQ(got, expected);
  }
}

// Dropping the load sender gives a "loader died" error; a model-load receiver attached afterwards
// is still read and delivered normally.
TEST(EventRouter, ANewModelLoadAfterALostOneArrivesAsModelLoaded) {
  RouterHarness h;
  h.start();
  h.load = {};
  ASSERT_TRUE(h.window->wait_for_repaints(1));
  auto [load_tx, load_rx] = runtime::oneshot<ModelLoadResult>();
  (void)h.commands.send(UiCommand::AttachModelLoad{std::move(load_rx)});
  (void)load_tx.send(tracked_model(std::make_shared<std::atomic<bool>>()));
  ASSERT_TRUE(h.window->wait_for_repaints(2));
  EXPECT_EQ(h.window->log(),
            (Log{"ModelLoaded error:loader died", "repaint", "ModelLoaded model", "repaint"}));
}

// A command's cycle ends without a repaint: each command here is followed by the one
// cycle of what it attached, so a repaint of its own would show before that.
TEST(EventRouter, ACommandMakesNoRepaintRequest) {
  RouterHarness h;
  h.start();
  auto stream_tx = h.attach_stream(1, "s");
  auto engine_tx = h.attach_engine(1, "e");
  auto [load_tx, load_rx] = runtime::oneshot<ModelLoadResult>();
  (void)load_tx.send(std::unexpected(std::string("m")));
  (void)h.commands.send(UiCommand::AttachModelLoad{std::move(load_rx)});
  // Three repaints, one per attached receiver's cycle; a repaint from any of the three commands
  // would show up as an extra "repaint" ahead of an event.
  ASSERT_TRUE(h.window->wait_for_repaints(3));
  EXPECT_EQ(h.window->log(), (Log{"Transcript s|", "repaint", "Download text:e", "repaint",
                                  "ModelLoaded error:m", "repaint"}));
}

// Without a window to take them, events are dropped with their payloads; the router
// goes on and still asks for frames.
TEST(EventRouter, WithTheWindowsReceiverGoneEventsAreDroppedAndRepaintsStillMade) {
  RouterHarness h;
  h.start();
  // Closes the window's receiving end, so every event the router sends from here fails.
  h.window->close();
  auto released = std::make_shared<std::atomic<bool>>(false);
  (void)h.load.send(tracked_model(released));
  ASSERT_TRUE(h.window->wait_for_repaints(1));
  // The flag turns true once the model is destroyed, which shows the undelivered event's payload
  // was dropped rather than kept.
  EXPECT_TRUE(released->load());
  // One message, so that the router's second cycle is certain to be its last.
  (void)h.audio.send(audio_event("a"));
  ASSERT_TRUE(h.window->wait_for_repaints(2));
  // Only markers are logged, since no event reached the window.
  EXPECT_EQ(h.window->log(), (Log{"repaint", "repaint"}));
}

TEST(EventRouter, WithEverySourceFinishedItSendsNothingAndSleeps) {
  RouterHarness h;
  h.start();
  h.audio.reset();
  h.tray.reset();
  h.status.reset();
  h.commands.reset();
  h.download = {};
  h.load = {};
  // With every sender gone the router has two cycles of closures to report, then nothing left to
  // wait on.
  ASSERT_TRUE(h.window->wait_for_repaints(2));
  const auto before = h.router_cpu.used();
  std::this_thread::sleep_for(1s);
  const auto used = h.router_cpu.used() - before;
  // Under 5 ms of CPU in a second shows the router blocks instead of polling once every source is
  // finished.
  EXPECT_LT(used, 5ms) << "the router used " << used.count() << " ns of CPU time in a second";
  // Two events and two repaints: nothing was added during the sleep.
  EXPECT_EQ(h.window->log().size(), 4u);
  EXPECT_EQ(h.window->repaints(), 2);
}

// Shut-down cancels the router at its wait. It releases the optional receivers
// first, then its repaint handle, then the window's channel and the channels that
// are always installed.
TEST(EventRouter, ShutDownCancelsTheRouterWhichReleasesItsStateInReverseOrder) {
  RouterHarness h;
  // Which senders see their channel closed, plus whether the window's senders are gone, taken at
  // one moment.
  struct Closed {
    bool download, load, stream, engine, window, audio, tray, status, commands;
  };
  std::optional<Closed> at_context_release;
  // Created before start so that closed_now can read them; they are filled by the attaches below.
  auto stream_tx = std::make_shared<runtime::Sender<whisper::TranscriptUpdate>>();
  auto engine_tx = std::make_shared<runtime::Sender<whisper::EngineMessage>>();
  auto closed_now = [&] {
    return Closed{h.download.is_closed(), h.load.is_closed(),       stream_tx->is_closed(),
                  engine_tx->is_closed(), h.window->senders_gone(), h.audio.is_closed(),
                  h.tray.is_closed(),     h.status.is_closed(),     h.commands.is_closed()};
  };
  // The callback runs when the router releases its context, so the snapshot shows what had been
  // released by then.
  h.start([&] { at_context_release = closed_now(); });
  *stream_tx = h.attach_stream(1, "s");
  *engine_tx = h.attach_engine(1, "e");

  // Destroying the runtime cancels the router at its wait.
  h.runtime.reset();

  ASSERT_TRUE(at_context_release);
  const Closed& c = *at_context_release;
  // At the context release the four optional receivers are already gone while the window's channel
  // and the always-installed ones are still open.
  EXPECT_TRUE(c.download && c.load && c.stream && c.engine);
  EXPECT_FALSE(c.window || c.audio || c.tray || c.status || c.commands);
  const Closed after = closed_now();
  EXPECT_TRUE(after.download && after.load && after.stream && after.engine && after.window && after.audio &&
              after.tray && after.status && after.commands);
  // Once the router is gone its fixed channels are closed, so sends on them fail.
  EXPECT_FALSE(h.audio.send(audio_event("too late")));
  EXPECT_FALSE(h.tray.send(tray::TrayCommand::Exit));
}

} // namespace
