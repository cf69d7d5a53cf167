#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "whisper/stream_audio.h"
#include "whisper/stream_loop.h"

#include "whisper/numbered_words.h"
#include "whisper/transcript_print.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::whisper;
using samples::sample_channel;
using Tokens = std::vector<std::uint32_t>;

namespace {

// Stands in for the model: hands out scripted results pass by pass and remembers
// what each pass was given.
class ScriptedModel final : public PassModel {
public:
  using Result = std::expected<DecodeResult, EngineError>;
  struct Call {
    std::vector<float> window;
    Tokens prompt;
    Tokens echo;
  };

  explicit ScriptedModel(std::vector<Result> script) : script_(script.begin(), script.end()) {}

  Result transcribe(std::span<const float> window, std::span<const std::uint32_t> prompt,
                    std::span<const std::uint32_t> echo) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(
        {{window.begin(), window.end()}, {prompt.begin(), prompt.end()}, {echo.begin(), echo.end()}});
    if (script_.empty()) return DecodeResult{{}, true};
    auto next = script_.front();
    script_.pop_front();
    return next;
  }

  void with_decoder(const std::function<void(const TokenDecoder&)>& work) override { work(numbered_words); }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::deque<Result> script_;
  std::vector<Call> calls_;
};

DecodeResult ended(Tokens tokens) { return {std::move(tokens), true}; }

struct Run {
  std::vector<TranscriptUpdate> updates;
  std::string log;
};

// Runs the loop as a task on a recording of `chunks` and collects every update until
// the update channel closes. Unpaced, every chunk is queued before the task starts;
// paced, each chunk (of at least 2 s) goes out once the pass of the one before it
// has started, so every chunk gets a pass of its own.
Run run_recording(ScriptedModel& model, const std::vector<std::vector<float>>& chunks, bool paced = false) {
  auto [samples_tx, samples_rx] = sample_channel();
  if (!paced) {
    for (const auto& c : chunks)
      EXPECT_TRUE(samples_tx.try_send(c));
    samples_tx.reset();
  }

  ::testing::internal::CaptureStderr();
  Run run;
  {
    runtime::Runtime rt;
    auto [updates_tx, updates_rx] = runtime::bounded<TranscriptUpdate>(1);
    rt.spawn([&model, samples = std::move(samples_rx), updates = std::move(updates_tx)]() mutable {
      run_stream_loop(samples, updates, model);
    });
    if (paced) {
      rt.spawn([&model, &chunks, tx = std::move(samples_tx)]() mutable {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          EXPECT_TRUE(tx.try_send(chunks[i]));
          while (model.calls().size() <= i)
            runtime::sleep_for(1ms);
        }
      });
    }
    while (auto u = updates_rx.recv())
      run.updates.push_back(std::move(*u));
  }
  run.log = ::testing::internal::GetCapturedStderr();
  return run;
}

std::vector<float> tone(std::size_t n, float value = 0.5f) { return std::vector<float>(n, value); }

TEST(StreamLoop, ShortRecordingGetsOneFinalPassThatSettlesEverything) {
  ScriptedModel model({ended({1, 2, 3})});
  const auto run = run_recording(model, {tone(8'000), tone(8'000)});

  ASSERT_EQ(run.updates.size(), 1u);
  ASSERT_TRUE(run.updates[0]);
  EXPECT_EQ(*run.updates[0], (TranscriptText{" w1 w2 w3", ""}));
  EXPECT_EQ(run.log, "[stream] transcribing 1.0s (settled=0 unsettled=0)\n");
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_EQ(model.calls()[0].window.size(), kWindowSamples);
}

TEST(StreamLoop, RecordingClosedBeforeAnySampleGetsOnePassOverSilence) {
  ScriptedModel model({ended({})});
  const auto run = run_recording(model, {});

  ASSERT_EQ(run.updates.size(), 1u);
  EXPECT_EQ(*run.updates[0], (TranscriptText{"", ""}));
  EXPECT_EQ(run.log, "[stream] transcribing 0.0s (settled=0 unsettled=0)\n");
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 1u);
  for (float v : calls[0].window)
    ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(calls[0].prompt.empty());
}

TEST(StreamLoop, PassesSettleAgreedTokensAndPromptWithThem) {
  // 2.5 s, then 2 s, then the close: two passes on new audio and the final one.
  ScriptedModel model({ended({1, 2}), ended({1, 2, 3}), ended({3, 4})});
  const auto run = run_recording(model, {tone(40'000), tone(32'000)}, true);

  ASSERT_EQ(run.updates.size(), 3u);
  EXPECT_EQ(*run.updates[0], (TranscriptText{"", " w1 w2"}));
  EXPECT_EQ(*run.updates[1], (TranscriptText{" w1 w2", " w3"}));
  EXPECT_EQ(*run.updates[2], (TranscriptText{" w3 w4", ""}));
  EXPECT_EQ(run.log, "[stream] transcribing 2.5s (settled=0 unsettled=0)\n"
                     "[stream] transcribing 4.5s (settled=0 unsettled=2)\n"
                     "[stream] transcribing 4.5s (settled=2 unsettled=1)\n");
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].prompt.empty());
  EXPECT_EQ(calls[2].prompt, (Tokens{1, 2}));
}

TEST(StreamLoop, BacklogIsWorkedOffWithoutReceivingInBetween) {
  std::vector<std::vector<float>> chunks(600, tone(1'000));
  ScriptedModel model({});
  const auto run = run_recording(model, chunks);

  // 464,000 samples fill the window; the rest does not fit, so the window is cut
  // first (all equally loud: at the latest stretch, 800 samples before its end), and
  // the other 136,000 follow the 800 kept; then the final pass with none.
  EXPECT_EQ(run.updates.size(), 4u);
  EXPECT_EQ(run.log, "[stream] transcribing 29.0s (settled=0 unsettled=0)\n"
                     "[stream] cut at 28.95s of 29.0s\n"
                     "[stream] transcribing 28.9s (settled=0 unsettled=0)\n"
                     "[stream] transcribing 8.6s (settled=0 unsettled=0)\n"
                     "[stream] transcribing 8.6s (settled=0 unsettled=0)\n");
}

// 26 s, then 2 s with 100 ms of silence from 27.25 s on, then 2 s: the third chunk
// does not fit, so the window is first cut in the middle of the silence, at 27.3 s.
std::vector<std::vector<float>> chunks_to_a_cut() {
  auto quiet = tone(32'000);
  std::fill_n(quiet.begin() + 20'000, 1'600, 0.0f);
  return {tone(416'000), quiet, tone(32'000)};
}
constexpr std::size_t kCut = 436'800;

TEST(StreamLoop, ACutSettlesTheAudioThatLeavesAndTheNextWindowStartsThere) {
  ScriptedModel model({ended({1, 2}), ended({1, 2, 3}), ended({3, 4}), ended({5}), ended({5, 6})});
  const auto run = run_recording(model, chunks_to_a_cut(), true);

  const std::vector<TranscriptUpdate> expected = {
      TranscriptText{"", " w1 w2"}, TranscriptText{" w1 w2", " w3"},
      TranscriptText{" w3 w4", ""}, // the cut: all of it settles
      TranscriptText{"", " w5"},    TranscriptText{" w5 w6", ""},
  };
  EXPECT_EQ(run.updates, expected);
  EXPECT_EQ(run.log, "[stream] transcribing 26.0s (settled=0 unsettled=0)\n"
                     "[stream] transcribing 28.0s (settled=0 unsettled=2)\n"
                     "[stream] cut at 27.30s of 28.0s\n"
                     "[stream] transcribing 27.3s (settled=2 unsettled=1)\n"
                     "[stream] transcribing 2.7s (settled=4 unsettled=0)\n"
                     "[stream] transcribing 2.7s (settled=4 unsettled=1)\n");

  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The cut's pass hears the audio up to the cut only, and the next window holds the
  // rest: each as a window that held nothing else. The settled words the cut's pass
  // hears again are its echo; after it, nothing settled is heard again.
  std::vector<float> recording;
  for (const auto& chunk : chunks_to_a_cut())
    recording.insert(recording.end(), chunk.begin(), chunk.end());
  const auto alone = [&](std::size_t from, std::size_t to) {
    StreamAudio audio;
    audio.receive(std::span(recording).subspan(from, to - from));
    audio.take();
    const auto work = audio.prepare();
    return std::vector<float>(work.begin(), work.end());
  };
  EXPECT_EQ(calls[2].window, alone(0, kCut));
  EXPECT_EQ(calls[3].window, alone(kCut, recording.size()));
  EXPECT_EQ(calls[2].prompt, (Tokens{1, 2}));
  EXPECT_EQ(calls[2].echo, (Tokens{1, 2}));
  EXPECT_EQ(calls[3].prompt, (Tokens{1, 2, 3, 4}));
  EXPECT_TRUE(calls[3].echo.empty());
}

TEST(StreamLoop, ACutPassWithoutUsableOutputSettlesThePendingWordsAndDropsTheHeldAudio) {
  const auto failure = EngineError::tensor("out of memory");
  struct Case {
    const char* name;
    ScriptedModel::Result cut;
    std::vector<TranscriptUpdate> cut_updates;
  };
  const std::vector<Case> cases = {
      {"failed", std::unexpected(failure), {std::unexpected(failure), TranscriptText{" w3", ""}}},
      {"cut off", DecodeResult{{3, 4}, false}, {TranscriptText{" w3", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model({ended({1, 2}), ended({1, 2, 3}), c.cut, ended({7}), ended({7})});
    const auto run = run_recording(model, chunks_to_a_cut(), true);

    std::vector<TranscriptUpdate> expected = {TranscriptText{"", " w1 w2"}, TranscriptText{" w1 w2", " w3"}};
    expected.insert(expected.end(), c.cut_updates.begin(), c.cut_updates.end());
    expected.insert(expected.end(), {TranscriptText{"", " w7"}, TranscriptText{" w7", ""}});
    EXPECT_EQ(run.updates, expected);
    // The next window holds the new audio alone.
    EXPECT_THAT(run.log, testing::HasSubstr("[stream] transcribing 2.0s (settled=3 unsettled=0)\n"));
    ASSERT_EQ(model.calls().size(), 5u);
    EXPECT_TRUE(model.calls()[3].echo.empty());
  }
}

TEST(StreamLoop, FailedPassReportsItsErrorAndTheNextPassRuns) {
  const auto failure = EngineError::tensor("out of memory");
  ScriptedModel model({std::unexpected(failure), ended({7})});
  const auto run = run_recording(model, {tone(32'000), tone(16'000)});

  ASSERT_EQ(run.updates.size(), 2u);
  ASSERT_FALSE(run.updates[0]);
  EXPECT_EQ(run.updates[0].error(), failure);
  EXPECT_EQ(*run.updates[1], (TranscriptText{" w7", ""}));
  // The failed pass's samples count as taken: the final pass only adds the last second.
  EXPECT_EQ(run.log, "[stream] transcribing 3.0s (settled=0 unsettled=0)\n"
                     "[stream] transcribing 3.0s (settled=0 unsettled=0)\n");
}

TEST(StreamLoop, DegenerateOutputIsSkippedWithoutAnUpdate) {
  ScriptedModel model({DecodeResult{{1, 2}, false}, ended({1, 2, 1, 2, 1, 2, 1, 2}), ended({5})});
  const auto run = run_recording(model, {tone(32'000), tone(32'000)}, true);

  ASSERT_EQ(run.updates.size(), 1u);
  EXPECT_EQ(*run.updates[0], (TranscriptText{" w5", ""}));
  EXPECT_EQ(run.log, "[stream] transcribing 2.0s (settled=0 unsettled=0)\n"
                     "[stream] degenerate output (2 tokens, eot=false) \u2014 skipping\n"
                     "[stream] transcribing 4.0s (settled=0 unsettled=0)\n"
                     "[stream] degenerate output (8 tokens, eot=true) \u2014 skipping\n"
                     "[stream] transcribing 4.0s (settled=0 unsettled=0)\n");
}

TEST(StreamLoop, FinalPassWithoutUsableOutputSettlesTheWordsStillPending) {
  const auto failure = EngineError::tensor("out of memory");
  struct Case {
    const char* name;
    ScriptedModel::Result last;
    std::vector<TranscriptUpdate> tail; // the updates after the first pass's
  };
  const std::vector<Case> cases = {
      {"failed", std::unexpected(failure), {std::unexpected(failure), TranscriptText{" w1 w2", ""}}},
      {"cut off", DecodeResult{{1, 2, 3}, false}, {TranscriptText{" w1 w2", ""}}},
      {"repetitive", ended({4, 4, 4, 4, 4, 4, 4, 4}), {TranscriptText{" w1 w2", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model({ended({1, 2}), c.last, ended({9})});
    const auto run = run_recording(model, {tone(32'000)}, true);

    std::vector<TranscriptUpdate> expected = {TranscriptText{"", " w1 w2"}};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run.updates, expected);
    EXPECT_EQ(model.calls().size(), 2u);
  }
}

TEST(StreamLoop, EndsAtItsNextSendOnceNobodyTakesUpdates) {
  ScriptedModel model({});
  auto [samples_tx, samples_rx] = sample_channel();
  runtime::Runtime rt;
  auto [updates_tx, updates_rx] = runtime::bounded<TranscriptUpdate>(1);
  auto ended_flag = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([&model, ended_flag, samples = std::move(samples_rx), updates = std::move(updates_tx)]() mutable {
    run_stream_loop(samples, updates, model);
    *ended_flag = true;
  });

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  auto first = updates_rx.recv();
  ASSERT_TRUE(first);
  updates_rx.reset();
  // The next pass runs to its send, finds nobody and ends the loop, with the
  // recording still open.
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  for (int i = 0; i < 5000 && !*ended_flag; ++i)
    std::this_thread::sleep_for(1ms);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*ended_flag);
  EXPECT_EQ(model.calls().size(), 2u);
}

} // namespace
