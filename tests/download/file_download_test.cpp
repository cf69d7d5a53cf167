#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_download.h"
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

// A body that plays back a script: chunks, then optionally an error.
class ScriptedBody final : public download::BodyStream {
public:
  ScriptedBody(std::vector<std::string> chunks, std::optional<std::string> error,
               std::shared_ptr<std::atomic<int>> reads)
      : chunks_(std::move(chunks)), error_(std::move(error)), reads_(std::move(reads)) {}

  std::expected<std::optional<Chunk>, std::string> next_chunk() override {
    ++*reads_;
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_++];
      return Chunk(c.begin(), c.end());
    }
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
  bool error_was_last = true;
};

Outcome run_file_task(const fs::path& path, std::uint64_t total, std::vector<std::string> chunks,
                      std::optional<std::string> error = std::nullopt) {
  runtime::Runtime rt;
  auto [tx, rx] = runtime::bounded<FileProgress>(32);
  auto body = std::make_unique<ScriptedBody>(std::move(chunks), std::move(error),
                                             std::make_shared<std::atomic<int>>(0));
  rt.spawn([&rt, body = std::move(body), path, total, tx = std::move(tx)]() mutable {
    download::download_file(rt, std::move(body), path, total, std::move(tx));
  });
  Outcome out;
  while (auto m = rx.recv()) {
    if (out.error) out.error_was_last = false;
    if (auto* p = std::get_if<FileProgress::Progress>(&m->value))
      out.progress.push_back(p->fraction);
    else
      out.error = std::get<FileProgress::Error>(m->value).error;
  }
  return out;
}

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
  std::vector<int> expected;
};

TEST(FileDownload, ReportsEveryChunkThenRenamesAndReportsTheEndAgain) {
  const std::vector<CompleteCase> cases = {
      // 3/8 of 65535 is 24575.6: truncated. An empty chunk repeats the fraction.
      {"known length", 8, {"abc", "", "defgh"}, {24575, 24575, 65535, 65535}},
      {"no length", 0, {"abc", "defgh"}, {0, 0, 65535}},
      {"more than announced", 8, {"abcdef", "ghijkl"}, {49151, 65535, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::TempDir dir;
    const fs::path path = dir.path() / "model.safetensors";
    // A leftover of an earlier failed run, longer than the new body.
    std::ofstream(dir.path() / "model.safetensors.tmp") << std::string(100, 'x');

    const Outcome out = run_file_task(path, c.total, c.chunks);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.progress, c.expected);
    EXPECT_EQ(tt::read_file(path), join(c.chunks));
    EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors.tmp"));
  }
}

TEST(FileDownload, AFailureIsTheLastMessageAndNeverGivesTheFinalName) {
  tt::TempDir dir;
  const fs::path path = dir.path() / "model.safetensors";
  const fs::path partial = dir.path() / "model.safetensors.tmp";

  {
    SCOPED_TRACE("the body stream fails");
    const Outcome out = run_file_task(path, 10, {"abcd"}, "connection reset");
    EXPECT_EQ(out.progress, (std::vector<int>{26214}));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, DownloadError::http("connection reset"));
    EXPECT_TRUE(out.error_was_last);
    EXPECT_EQ(tt::read_file(partial), "abcd");
    EXPECT_FALSE(fs::exists(path));
  }
  {
    SCOPED_TRACE("the rename fails");
    fs::create_directories(path / "inside"); // a folder cannot be replaced by a file
    const Outcome out = run_file_task(path, 4, {"wxyz"});
    EXPECT_EQ(out.progress, (std::vector<int>{65535}));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, DownloadError::Kind::Io);
    EXPECT_TRUE(out.error->message().starts_with("IO error: ")) << out.error->message();
    EXPECT_EQ(tt::read_file(partial), "wxyz");
    EXPECT_TRUE(fs::is_directory(path));
  }
  {
    SCOPED_TRACE("the temporary file cannot be created");
    const Outcome out = run_file_task(dir.path() / "missing" / "model.safetensors", 4, {"wxyz"});
    EXPECT_TRUE(out.progress.empty());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, DownloadError::Kind::Io);
  }
}

TEST(FileDownload, WaitsForRoomInItsChannelAndFinishesAfterTheReceiverIsGone) {
  tt::TempDir dir;
  const fs::path path = dir.path() / "model.safetensors";
  std::vector<std::string> chunks(100, std::string(10, 'z'));
  auto reads = std::make_shared<std::atomic<int>>(0);

  runtime::Runtime rt;
  auto [tx, rx] = runtime::bounded<FileProgress>(32);
  auto body = std::make_unique<ScriptedBody>(chunks, std::nullopt, reads);
  auto task = rt.spawn([&rt, body = std::move(body), path, tx = std::move(tx)]() mutable {
    download::download_file(rt, std::move(body), path, 1000, std::move(tx));
  });

  // With nobody reading, the task stops once 32 messages are queued and it holds the
  // next one.
  for (int i = 0; i < 500 && rx.len() < 32; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.len(), 32u);
  EXPECT_GE(reads->load(), 32);
  EXPECT_LE(reads->load(), 33);
  EXPECT_FALSE(fs::exists(path));

  rx.reset(); // every later send fails; the file is still completed
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(tt::read_file(path), join(chunks));
  EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors.tmp"));
}

} // namespace
