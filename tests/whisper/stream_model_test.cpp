// Whole recordings through the streaming task and the engine task, with the scripted
// test models, whose greedy output is a fixed text whatever the audio.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "temp_dir.h"
#include "whisper/engine_task.h"
#include "whisper/model.h"
#include "whisper/stream.h"

using namespace std::chrono_literals;
using namespace talmoro;
using namespace talmoro::whisper;
using download::DownloadStatus;
using samples::sample_channel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace talmoro::whisper {
// Google Test finds this printer by argument-dependent lookup because it sits in the type's own
// namespace, so a failed comparison of transcript updates shows both fields instead of raw bytes.
void PrintTo(const TranscriptText& t, std::ostream* os) {
  *os << "{settled_delta=\"" << t.settled_delta << "\", pending=\"" << t.pending << "\"}";
}
} // namespace talmoro::whisper

namespace {

// The test models live under the build directory given by the TALMORO_BUILD_DIR macro, one folder
// per name, each holding a config, a safetensors weight file and a tokenizer.
download::ModelPaths test_model(const std::string& name) {
  const auto dir = std::filesystem::path(TALMORO_BUILD_DIR) / "test-models" / name;
  return {dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"};
}

// Loads with no device and throws the load error's message, so a test whose model is missing fails
// loudly at setup instead of running without a model.
SharedModel load_test_model(const std::string& name) {
  auto model = WhisperModel::load(test_model(name), std::nullopt);
  if (!model) throw std::runtime_error(model.error().message());
  return *model;
}

// A handle on `model` whose release by its last holder is slow and then sets the
// returned flag: a channel that closes before the flag is set shows a holder that
// let go of its channel end before it let go of the model.
std::pair<SharedModel, std::shared_ptr<std::atomic<bool>>> slow_release(SharedModel model) {
  // The deleter and the caller share this flag, so the caller can check the release after the
  // handle is gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The raw pointer is taken before `model` is moved into the deleter, so the new handle points at
  // the same object while the deleter owns the real reference.
  auto* raw = model.get();
  // The deleter ignores its argument and drops the captured owner instead; it must be mutable so
  // that `reset` can run on the captured copy.
  SharedModel handle(raw, [model = std::move(model), released](auto*) mutable {
    // The pause widens the gap between a holder dropping its last handle and the flag going up, so
    // a channel that closes early is caught reliably.
    std::this_thread::sleep_for(50ms);
    model.reset();
    *released = true;
  });
  return {std::move(handle), released};
}

// The scripted models ignore their audio, so any constant level will do.
std::vector<float> tone(std::size_t n) { return std::vector<float>(n, 0.25f); }

// Counts only matches that start a line. Searching again from `at + 1` moves past each hit. For
// "x[stream] a\n[stream] b", the first hit follows 'x' and is skipped, so the count is 1.
std::size_t count_lines(const std::string& log, const std::string& start) {
  std::size_t count = 0;
  for (std::size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
    if (at == 0 || log[at - 1] == '\n') ++count;
  return count;
}

// Returns only once `recv` yields nothing, which means every sender has let go of the channel.
template <typename T> std::vector<T> drain(runtime::Receiver<T>& rx) {
  std::vector<T> all;
  while (auto v = rx.recv())
    all.push_back(std::move(*v));
  return all;
}

// Waits (boundedly) until `done` holds.
template <typename F> bool eventually(F done) {
  // At most 10,000 polls of 1 ms, about ten seconds. The condition is checked once more on return,
  // so a state reached during the last sleep still counts.
  for (int i = 0; i < 10'000 && !done(); ++i)
    std::this_thread::sleep_for(1ms);
  return done();
}

// Stderr capture starts before each test body. Each test ends it exactly once through `log()`,
// even when the text goes unchecked.
class StreamTask : public ::testing::Test {
protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  std::string log() { return ::testing::internal::GetCapturedStderr(); }
  runtime::Runtime rt;
};

// At the loop's 16,000 samples per second, the 16,000 samples sent here are the 1.0 s in the log,
// too short for a pass of its own.
TEST_F(StreamTask, RecordingShorterThanAPassGetsOneFinalPass) {
  auto [model, released] = slow_release(load_test_model("scripted"));
  auto [samples_tx, samples_rx] = sample_channel();
  auto updates_rx = spawn_stream_task(rt, std::move(model), std::move(samples_rx));
  ASSERT_TRUE(samples_tx.try_send(tone(16'000)));
  samples_tx.reset();

  // Because `drain` waits for the channel to close, the flag read just after it checks that the
  // model was released first.
  const auto updates = drain(updates_rx);
  // The task let go of the model before its channel closed.
  EXPECT_TRUE(*released);
  const auto lines = log();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (TranscriptText{" hello world", ""}));
  EXPECT_EQ(count_lines(lines, "[stream] transcribing "), 1u);
  EXPECT_THAT(lines, HasSubstr("[stream] transcribing 1.0s (settled=0 unsettled=0)\n"));
}

// Closing the recording before the task starts still yields a pass over silence, and the scripted
// model answers it with its fixed text.
TEST_F(StreamTask, RecordingClosedBeforeAnySampleGetsOnePassOverSilence) {
  auto model = load_test_model("scripted");
  auto [samples_tx, samples_rx] = sample_channel();
  samples_tx.reset();
  auto updates_rx = spawn_stream_task(rt, model, std::move(samples_rx));

  const auto updates = drain(updates_rx);
  const auto lines = log();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (TranscriptText{" hello world", ""}));
  EXPECT_EQ(count_lines(lines, "[stream] transcribing "), 1u);
  EXPECT_THAT(lines, HasSubstr("[stream] transcribing 0.0s (settled=0 unsettled=0)\n"));
}

// Each 32,000-sample chunk is 2 s, so each one gets its own pass. The second pass agrees with the
// first, which settles the text. The final pass then covers 4 s and is prompted with the two
// settled tokens.
TEST_F(StreamTask, AgreedTextSettlesAndPromptsTheNextPass) {
  auto model = load_test_model("scripted");
  auto [samples_tx, samples_rx] = sample_channel();
  auto updates_rx = spawn_stream_task(rt, model, std::move(samples_rx));

  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  auto first = updates_rx.recv();
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  auto second = updates_rx.recv();
  samples_tx.reset();
  auto last = updates_rx.recv();
  // A fourth `recv` that returns nothing shows the channel closed after the final pass.
  const bool closed = !updates_rx.recv();
  const auto lines = log();

  ASSERT_TRUE(first && second && last);
  EXPECT_EQ(*first, (TranscriptText{"", " hello world"}));
  EXPECT_EQ(*second, (TranscriptText{" hello world", ""}));
  // The final pass is prompted with the settled text, which the model echoes; the
  // echo is no new text.
  EXPECT_EQ(*last, (TranscriptText{"", ""}));
  EXPECT_TRUE(closed);
  EXPECT_THAT(lines, HasSubstr("[stream] transcribing 4.0s (settled=2 unsettled=0)\n"));
  EXPECT_THAT(lines, HasSubstr("[whisper] decode: 2 prev_tokens: \" hello world\"\n"));
}

TEST_F(StreamTask, FailedPassIsReportedAndTheNextPassRuns) {
  auto model = load_test_model("scripted");
  model->lock()->config.num_mel_bins = 200; // the encoder needs 128 bands: every pass fails
  auto [samples_tx, samples_rx] = sample_channel();
  auto updates_rx = spawn_stream_task(rt, model, std::move(samples_rx));

  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  auto failed = updates_rx.recv();
  // Restoring the encoder's 128 bands before the second chunk lets the next pass succeed on the
  // audio the failed pass left in the window.
  model->lock()->config.num_mel_bins = 128;
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  auto recovered = updates_rx.recv();
  samples_tx.reset();
  auto last = updates_rx.recv();
  const auto lines = log();

  ASSERT_TRUE(failed && recovered && last);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, EngineError::Kind::Tensor);
  EXPECT_THAT(failed->error().message(), StartsWith("Tensor/model error: "));
  EXPECT_EQ(*recovered, (TranscriptText{"", " hello world"}));
  EXPECT_EQ(*last, (TranscriptText{" hello world", ""}));
  // The failed pass's audio stays in the window.
  EXPECT_THAT(lines, HasSubstr("[stream] transcribing 4.0s (settled=0 unsettled=0)\n"));
}

// This model never emits an end token, so each pass stops at the 224-step limit. It is judged
// degenerate and sends no update, so the channel closes empty.
TEST_F(StreamTask, OutputCutOffAtTheStepLimitIsDropped) {
  auto model = load_test_model("scripted-endless");
  auto [samples_tx, samples_rx] = sample_channel();
  auto updates_rx = spawn_stream_task(rt, model, std::move(samples_rx));
  ASSERT_TRUE(samples_tx.try_send(tone(16'000)));
  samples_tx.reset();

  EXPECT_TRUE(drain(updates_rx).empty());
  EXPECT_THAT(log(), HasSubstr("[stream] degenerate output (224 tokens, eot=false) \u2014 skipping\n"));
}

TEST_F(StreamTask, EndsAndReleasesTheModelOnceNobodyTakesUpdates) {
  auto model = load_test_model("scripted");
  auto [samples_tx, samples_rx] = sample_channel();
  auto updates_rx = spawn_stream_task(rt, model, std::move(samples_rx));
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  ASSERT_TRUE(updates_rx.recv());
  updates_rx.reset();

  // The recording goes on; the next pass finds nobody to send to and the task ends.
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  // A closed sample channel shows the task dropped its receiver. A use count of one shows the test
  // is the model's only holder left.
  EXPECT_TRUE(eventually([&] { return samples_tx.is_closed() && model.use_count() == 1; }));
  (void)log();
}

// Reuses the stderr capture and the runtime for the engine-task tests.
class EngineTask : public StreamTask {};

// These wrap statuses and transcripts as engine messages so that whole message lists can be
// compared.
EngineMessage status(DownloadStatus s) { return EngineMessage::Status{std::move(s)}; }
EngineMessage transcript(TranscriptText t) { return EngineMessage::Transcript{std::move(t)}; }

// Loads with WhisperModel::load once `gate` opens, and tells when the model is released.
struct WatchedLoader {
  // A default-constructed future is not valid, so an unset gate lets the load run at once.
  std::shared_future<void> gate;
  // Set after every load attempt, whether or not it succeeds.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Set once the last holder has let go of the model.
  std::shared_ptr<std::shared_ptr<std::atomic<bool>>> released =
      std::make_shared<std::shared_ptr<std::atomic<bool>>>();

  // The lambda copies the shared pointers, so every copy of the loader writes to the same flags.
  ModelLoader loader() const {
    return [gate = gate, finished = finished, released = released](const download::ModelPaths& paths,
                                                                   std::optional<std::uint64_t> device) {
      if (gate.valid()) gate.wait();
      auto model = WhisperModel::load(paths, device);
      if (model) {
        // Only a successful load swaps in the slow-release handle and publishes its flag. Until
        // then the inner pointer is null, so tests may dereference `released` twice only once a
        // load has succeeded.
        auto [handle, flag] = slow_release(std::move(*model));
        *model = std::move(handle);
        *released = flag;
      }
      *finished = true;
      return model;
    };
  }
};

// Works like spawn_load_and_stream_task but takes any loader. The task holds `rt` by reference, so
// the runtime must outlive it, which the fixture member does.
runtime::Receiver<EngineMessage> spawn_engine(runtime::Runtime& rt, const ModelLoader& load,
                                              download::ModelPaths paths,
                                              runtime::Receiver<samples::SampleChunk> samples) {
  auto [tx, rx] = runtime::bounded<EngineMessage>(kEngineChannelCapacity);
  rt.spawn([&rt, load, paths = std::move(paths), samples = std::move(samples), tx = std::move(tx)]() mutable {
    run_load_and_stream(rt, load, std::move(paths), std::nullopt, std::move(samples), std::move(tx));
  });
  return std::move(rx);
}

// Expects the load's two statuses first, then the transcript of the recording's single final pass.
TEST_F(EngineTask, ReportsTheLoadThenRelaysTheTranscript) {
  auto [samples_tx, samples_rx] = sample_channel();
  ASSERT_TRUE(samples_tx.try_send(tone(16'000)));
  samples_tx.reset();
  auto messages_rx =
      spawn_load_and_stream_task(rt, test_model("scripted"), std::nullopt, std::move(samples_rx));

  const auto messages = drain(messages_rx);
  (void)log();
  EXPECT_EQ(messages, (std::vector<EngineMessage>{status(DownloadStatus::Text{"Loading model..."}),
                                                  status(DownloadStatus::Finalizing{}),
                                                  transcript({" hello world", ""})}));
}

// The 2 s chunk gets a pass while the recording is still open, so the model must still be held at
// that point.
TEST_F(EngineTask, ModelIsGoneWhenTheChannelCloses) {
  WatchedLoader watch;
  auto [samples_tx, samples_rx] = sample_channel();
  auto messages_rx = spawn_engine(rt, watch.loader(), test_model("scripted"), std::move(samples_rx));
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  ASSERT_TRUE(messages_rx.recv()); // loading
  ASSERT_TRUE(messages_rx.recv()); // loaded
  ASSERT_TRUE(messages_rx.recv()); // the first pass
  EXPECT_FALSE(**watch.released);
  samples_tx.reset();

  const auto rest = drain(messages_rx);
  (void)log();
  // Both tasks let go of the model before the channel closed.
  EXPECT_TRUE(**watch.released);
  EXPECT_EQ(rest.size(), 1u); // the final pass
}

TEST_F(EngineTask, FailedLoadIsReportedAndEndsTheTask) {
  talmoro::testing::TempDir dir;
  auto paths = test_model("scripted");
  // The temporary directory is empty, so the tokenizer path names no file.
  paths.tokenizer = dir.path() / "tokenizer.json"; // missing
  // The expected text comes from a direct load of the same paths, so the test follows whatever
  // wording the loader uses.
  const auto expected_error = WhisperModel::load(paths, std::nullopt).error().message();
  ASSERT_THAT(expected_error, StartsWith("Tokenizer load error: "));

  auto [samples_tx, samples_rx] = sample_channel();
  auto messages_rx = spawn_load_and_stream_task(rt, paths, std::nullopt, std::move(samples_rx));
  const auto messages = drain(messages_rx);
  (void)log();

  EXPECT_EQ(messages, (std::vector<EngineMessage>{status(DownloadStatus::Text{"Loading model..."}),
                                                  status(DownloadStatus::Error{expected_error})}));
  // No transcription started: the recording's channel is closed for its producers.
  EXPECT_TRUE(eventually([&] { return samples_tx.is_closed(); }));
}

// A loader that throws must still produce an error status. Its text is the runtime's task-panicked
// text followed by the exception's message.
TEST_F(EngineTask, LoadThatThrowsIsReportedWithTheRuntimesText) {
  auto [samples_tx, samples_rx] = sample_channel();
  const ModelLoader throwing = [](const download::ModelPaths&, std::optional<std::uint64_t>)
      -> std::expected<SharedModel, download::ModelError> { throw std::runtime_error("out of memory"); };
  auto messages_rx = spawn_engine(rt, throwing, test_model("scripted"), std::move(samples_rx));
  const auto messages = drain(messages_rx);
  (void)log();

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], status(DownloadStatus::Text{"Loading model..."}));
  EXPECT_EQ(messages[1],
            status(DownloadStatus::Error{std::string(runtime::kTaskPanickedText) + ": out of memory"}));
}

TEST_F(EngineTask, LoadRunsToItsEndAndBothTasksEndWhenNobodyListens) {
  std::promise<void> open;
  WatchedLoader watch{open.get_future().share()};
  auto [samples_tx, samples_rx] = sample_channel();
  ASSERT_TRUE(samples_tx.try_send(tone(32'000)));
  samples_tx.reset();
  auto messages_rx = spawn_engine(rt, watch.loader(), test_model("scripted"), std::move(samples_rx));

  // Dropping the receiver before the gate opens ensures nobody is listening when the load
  // finishes.
  messages_rx.reset(); // before the load has ended
  open.set_value();

  // The load finishes and the streaming task starts; the engine task ends at its
  // first relay and the streaming task at its next send, releasing the model.
  EXPECT_TRUE(eventually([&] { return watch.finished->load(); }));
  // The first wait guarantees the inner flag pointer exists before this one dereferences it, since
  // `finished` is set after the flag is published.
  EXPECT_TRUE(eventually([&] { return *watch.finished && **watch.released; }));
  const auto lines = log();
  // Exactly two passes are logged before the tasks stop.
  EXPECT_EQ(count_lines(lines, "[stream] transcribing "), 2u);
}

} // namespace
