/*
 * Tests download_file and FileLock. download_file streams a BodyStream into a partial file beside
 * the target, checks it, and renames it. Along the way it sends FileProgress messages over a
 * bounded channel, ending with Done or Error. run_file_task runs one download on a fresh runtime
 * with a scripted body and the target's lock, and drains the channel into an Outcome. The tests
 * check the progress fractions, which are out of 65535, the length and digest checks, the clearing
 * of partial files, the flush before the rename, that links are not followed, back-pressure, and
 * lock waiting.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_download.h"
#include "download/file_writer.h"
#ifndef _WIN32
#include "fault_injection.h"
#endif
#include "read_file.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
namespace runtime = talmoro::runtime;
namespace download = talmoro::download;
namespace tt = talmoro::testing;
using download::Chunk;
using download::DownloadError;
using download::FileProgress;
namespace fs = std::filesystem;

namespace {

using Digest = download::ContentDigest;
// The SHA-256 of "abc", and its git blob id: the SHA-1 of "blob 3\0abc".
const Digest kAbcSha256{Digest::Kind::Sha256,
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
const Digest kAbcGitBlob{Digest::Kind::GitBlob, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"};

// A body that plays back a script: chunks, then optionally an error. An error text
// starting with "throw:" throws it instead.
class ScriptedBody final : public download::BodyStream {
public:
  // The read counter is shared so a test can still read it after the body has moved into the task.
  ScriptedBody(std::vector<std::string> chunks, std::optional<std::string> error,
               std::shared_ptr<std::atomic<int>> reads)
      : chunks_(std::move(chunks)), error_(std::move(error)), reads_(std::move(reads)) {}

  // Every call counts as a read, including the ones past the last chunk; since next_ no longer
  // advances, each later call repeats the same end, error or throw.
  std::expected<std::optional<Chunk>, std::string> next_chunk() override {
    ++*reads_;
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_++];
      return Chunk(c.begin(), c.end());
    }
    // Checked before the plain error so a "throw:" text is never sent as a stream error; substr(6)
    // drops the prefix, so "throw:out of buffers" throws "out of buffers".
    if (error_ && error_->starts_with("throw:")) throw std::runtime_error(error_->substr(6));
    if (error_) return std::unexpected(*error_);
    return std::nullopt;
  }

private:
  std::vector<std::string> chunks_;
  std::optional<std::string> error_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<int>> reads_;
};

struct Outcome {
  std::vector<int> progress; // the Progress fractions in order
  std::optional<DownloadError> error;
  bool done = false;
  // The tests expect 0 here, meaning Done or Error is the last message the task sends.
  int after_outcome = 0; // messages after Done or Error
};

// The lock on `target`, which must be free.
download::FileLock lock_of(const fs::path& target) {
  // The outer result fails on an error and the inner one is empty when another holder has the
  // lock; both throw, so no task runs without the lock.
  auto lock = download::FileLock::try_lock(target);
  if (!lock || !*lock) throw std::runtime_error("cannot lock " + target.string());
  return std::move(**lock);
}

// The partial files in `dir`: names that end like the task's.
std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> names;
  // Only the top level of dir is listed, and only names with the partial-file suffix are kept.
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().ends_with(".safetensors.tmp"))
      names.push_back(entry.path().filename().string());
  return names;
}

// lock_target defaults to path; the failure tests pass the name directly in dir, which for the
// missing-folder case is not the path the task writes.
Outcome run_file_task(const fs::path& path, std::uint64_t total, std::vector<std::string> chunks,
                      std::optional<std::string> error = std::nullopt,
                      std::optional<Digest> digest = std::nullopt,
                      std::optional<fs::path> lock_target = std::nullopt) {
  runtime::Runtime rt;
  auto [tx, rx] = runtime::bounded<FileProgress>(32);
  auto body = std::make_unique<ScriptedBody>(std::move(chunks), std::move(error),
                                             std::make_shared<std::atomic<int>>(0));
  // lock_of runs when the lambda is built on this thread, so a busy lock throws before anything is
  // spawned.
  rt.spawn([&rt, body = std::move(body), path, total, digest, tx = std::move(tx),
            lock = lock_of(lock_target.value_or(path))]() mutable {
    download::download_file(rt, std::move(body), path, total, digest, std::move(tx), std::move(lock));
  });
  Outcome out;
  // recv yields nothing only after the task has dropped its sender, so the Outcome covers the
  // whole run.
  while (auto m = rx.recv()) {
    // Checked before this message is recorded, so the first Done or Error is not itself counted.
    if (out.error || out.done) ++out.after_outcome;
    if (auto* p = std::get_if<FileProgress::Progress>(&m->value))
      out.progress.push_back(p->fraction);
    else if (auto* e = std::get_if<FileProgress::Error>(&m->value))
      out.error = e->error;
    else
      out.done = true;
  }
  return out;
}

// The chunks run together, which is the content the finished file must hold.
std::string join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts)
    all += p;
  return all;
}

struct CompleteCase {
  const char* name;
  std::uint64_t total;
  std::vector<std::string> chunks;
  std::optional<Digest> digest;
  std::vector<int> expected;
};

// Trace of "known length": after "abc" 3 of 8 bytes gives 24575, "" repeats it, and "defgh" gives
// 8/8 = 65535, then 65535 again after the rename. In the hash case 1 of 3 bytes gives 21845. With
// no length every chunk reports 0.
TEST(FileDownload, ReportsEveryChunkThenRenamesReportsTheEndAgainAndIsDone) {
  const std::vector<CompleteCase> cases = {
      // 3/8 of 65535 is 24575.6: truncated. An empty chunk repeats the fraction.
      {"known length", 8, {"abc", "", "defgh"}, std::nullopt, {24575, 24575, 65535, 65535}},
      {"no length", 0, {"abc", "defgh"}, std::nullopt, {0, 0, 65535}},
      {"the hash the hub named", 3, {"a", "bc"}, kAbcSha256, {21845, 65535, 65535}},
      {"the git blob id the hub named, no length", 0, {"a", "bc"}, kAbcGitBlob, {0, 0, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::TempDir dir;
    const fs::path path = dir.path() / "model.safetensors";
    // What writers killed mid-way left, under the names writers use, and files that
    // only look alike.
    for (const char* name : {"model.safetensors.tmp", "model.0123456789abcdef.safetensors.tmp",
                             "model.0123456789abcdeg.safetensors.tmp", "model.x.safetensors.tmp"})
      std::ofstream(dir.path() / name) << std::string(100, 'x');

#ifndef _WIN32
    // The count is global across tests, so only the increase during this run is checked.
    const int syncs = tt::fsync_calls();
#endif
    const Outcome out = run_file_task(path, c.total, c.chunks, std::nullopt, c.digest);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.after_outcome, 0);
    EXPECT_EQ(out.progress, c.expected);
    EXPECT_EQ(tt::read_file(path), join(c.chunks));
    // The plain name and the form with sixteen hex digits were removed; a middle with a non-hex
    // letter, or a short one, is left alone.
    EXPECT_EQ(partial_files(dir.path()), (std::vector<std::string>{"model.0123456789abcdeg.safetensors.tmp",
                                                                   "model.x.safetensors.tmp"}));
#ifndef _WIN32
    EXPECT_GE(tt::fsync_calls(), syncs + 1) << "the data reaches the disk before the rename";
#endif
  }
}

struct FailureCase {
  const char* name;
  std::uint64_t total;
  std::vector<std::string> chunks;
  std::optional<std::string> stream_error;
  std::optional<Digest> digest;
  DownloadError::Kind kind;
  const char* text; // what the error's text contains
  // Runs before the task to put something in the way at path.
  void (*prepare)(const fs::path& path) = nullptr;
  // Puts the target in a folder that does not exist, so the partial file cannot be created.
  bool folder_missing = false;
};

// The length errors count every byte of the body: "abcdef" plus "ghijkl" is 12 against 8, and
// "abcd" is 4 against 8. Digest mismatches come as Http, while a thrown exception and file system
// failures come as Io.
TEST(FileDownload, AFailureIsTheLastMessageAndLeavesNothingBehind) {
  const Digest other_sha{Digest::Kind::Sha256, std::string(64, 'e')};
  // The git blob id of "abcd": the first three bytes of it do not match.
  const Digest abcd_blob{Digest::Kind::GitBlob, "85df50785d62d3b05ab03d9cbf7e4a0b49449730"};
  const std::vector<FailureCase> cases = {
      {"the body stream fails",
       10,
       {"abcd"},
       "connection reset",
       {},
       DownloadError::Kind::Http,
       "connection reset"},
      {"the body is longer than announced",
       8,
       {"abcdef", "ghijkl"},
       {},
       {},
       DownloadError::Kind::Http,
       "the body has 12 bytes where the server announced 8"},
      {"the body ends before the announced length",
       8,
       {"abcd"},
       {},
       {},
       DownloadError::Kind::Http,
       "the body has 4 bytes where the server announced 8"},
      {"the body is not what the hub named",
       0,
       {"abc"},
       {},
       other_sha,
       DownloadError::Kind::Http,
       "SHA-256 is ba7816bf"},
      {"the body cut short, no length: not the git blob the hub named",
       0,
       {"ab", "c"},
       {},
       abcd_blob,
       DownloadError::Kind::Http,
       "the body's git blob id is f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f where the hub named 85df5078"},
      {"the body stream throws",
       0,
       {"abc"},
       "throw:out of buffers",
       {},
       DownloadError::Kind::Io,
       "out of buffers"},
      {"the rename fails",
       4,
       {"wxyz"},
       {},
       {},
       DownloadError::Kind::Io,
       "",
       // a folder cannot be replaced by a file
       [](const fs::path& path) { fs::create_directories(path / "inside"); }},
      {"the partial file cannot be created", 4, {"wxyz"}, {}, {}, DownloadError::Kind::Io, "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::TempDir dir;
    const fs::path path = dir.path() / (c.folder_missing ? "gone/model.safetensors" : "model.safetensors");
    if (c.prepare) c.prepare(path);
    const Outcome out =
        run_file_task(path, c.total, c.chunks, c.stream_error, c.digest, dir.path() / "model.safetensors");
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.after_outcome, 0);
    EXPECT_EQ(out.error->kind, c.kind) << out.error->message();
    // An empty text always matches, since find("") returns 0.
    EXPECT_NE(out.error->message().find(c.text), std::string::npos) << out.error->message();
    // In the rename case path is a folder, so only a regular file there would mean a result was
    // left.
    EXPECT_FALSE(fs::is_regular_file(path));
    EXPECT_TRUE(partial_files(dir.path()).empty());
  }
}

#ifndef _WIN32
TEST(FileDownload, AFailedFlushToTheDiskNeverGivesTheFinalName) {
  tt::TempDir dir;
  const fs::path path = dir.path() / "model.safetensors";
  // Disarmed before the ASSERT so a failing check cannot leave fsync failing for later tests.
  tt::fail_fsync(true);
  const Outcome out = run_file_task(path, 4, {"wxyz"});
  tt::fail_fsync(false);
  ASSERT_TRUE(out.error);
  // The EIO set by the injected fsync reaches the error's message.
  EXPECT_EQ(out.error->message(), "IO error: Input/output error");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(partial_files(dir.path()).empty());
}
#endif

// Links sit at both partial-file names and point at another file; the task must write its own file
// and leave that file's content unchanged.
TEST(FileDownload, ALinkPlantedAtAPartialFilesNameIsNotFollowed) {
  tt::TempDir dir;
  const fs::path path = dir.path() / "model.safetensors";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  std::error_code ec;
  for (const char* name : {"model.safetensors.tmp", "model.0123456789abcdef.safetensors.tmp"})
    fs::create_symlink(victim, dir.path() / name, ec);
  // With an error_code overload, ec is cleared on success, so it reflects only the second link.
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();

  const Outcome out = run_file_task(path, 4, {"wxyz"});
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(tt::read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(tt::read_file(path), "wxyz");
}

TEST(FileDownload, WaitsForRoomInItsChannelAndFinishesAfterTheReceiverIsGone) {
  tt::TempDir dir;
  const fs::path path = dir.path() / "model.safetensors";
  // 100 chunks of 10 bytes match the announced 1000, so the run can succeed.
  std::vector<std::string> chunks(100, std::string(10, 'z'));
  auto reads = std::make_shared<std::atomic<int>>(0);

  runtime::Runtime rt;
  auto [tx, rx] = runtime::bounded<FileProgress>(32);
  auto body = std::make_unique<ScriptedBody>(chunks, std::nullopt, reads);
  auto task = rt.spawn([&rt, body = std::move(body), path, tx = std::move(tx),
                        lock = lock_of(path)]() mutable {
    download::download_file(rt, std::move(body), path, 1000, std::nullopt, std::move(tx), std::move(lock));
  });

  // With nobody reading, the task stops once 32 messages are queued and it holds the
  // next one.
  for (int i = 0; i < 500 && rx.len() < 32; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.len(), 32u);
  // 32 reads produced the queued messages; a 33rd read may have happened, its progress held while
  // the task waits for room.
  EXPECT_GE(reads->load(), 32);
  EXPECT_LE(reads->load(), 33);
  // The rename comes only after the last chunk, so nothing has the final name yet.
  EXPECT_FALSE(fs::exists(path));

  // Dropping the receiver frees the blocked send; the task then reads the other chunks.
  rx.reset(); // every later send fails; the file is still completed
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(tt::read_file(path), join(chunks));
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(FileLock, OneHolderAtATimeAndAWaiterGetsItWhenTheHolderLetsGo) {
  tt::TempDir dir;
  const fs::path target = dir.path() / "model.safetensors";
  // Held in an optional so reset() can release it mid-test.
  std::optional<download::FileLock> first = lock_of(target);
  auto busy = download::FileLock::try_lock(target);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(*busy) << "a second holder while the first holds it";

  // A waiter tells once that it waits, and holds the lock once the first lets go.
  runtime::Runtime rt;
  std::atomic<int> waits{0};
  std::atomic<bool> held{false};
  auto waiter = rt.spawn([&] {
    // The callback runs when lock() finds it must wait; the test expects that exactly once.
    auto lock = download::FileLock::lock(target, [&] { ++waits; });
    held = lock.has_value();
    if (lock) {
      // While the waiter holds the lock, a try_lock from the same program is still refused.
      EXPECT_FALSE(*download::FileLock::try_lock(target));
    }
  });
  // Long enough for the waiter to start waiting, while the first holder still blocks it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waits.load(), 1);
  EXPECT_FALSE(held.load());
  first.reset();
  ASSERT_TRUE(waiter.wait());
  EXPECT_TRUE(held.load());
  EXPECT_TRUE(*download::FileLock::try_lock(target)) << "the waiter let go when it ended";
}

TEST(FileLock, AWaitEndsWithTheProgram) {
  tt::TempDir dir;
  const fs::path target = dir.path() / "model.safetensors";
  const download::FileLock holder = lock_of(target);
  std::atomic<bool> returned{false};
  {
    // Destroying rt at the end of this block cancels the task stuck in lock(), since holder never
    // lets go.
    runtime::Runtime rt;
    rt.spawn([&] {
      (void)download::FileLock::lock(target);
      // Never reached if cancellation ends the wait instead of lock() returning.
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
  } // shut-down cancels the waiting task
  EXPECT_FALSE(returned.load());
}

} // namespace
