// The download task where it fails before or without the network.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_run.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace tt = talmoro::testing;
namespace fs = std::filesystem;
using Steps = std::vector<std::string>;

namespace {

// Each test gets its own cache folder and a hub endpoint where nothing listens, so every request
// fails without leaving the machine. The EnvGuard restores the variables afterwards.
class ModelDownloadTask : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", (dir_.path() / "cache").string());
    env_.set("HF_ENDPOINT", "https://127.0.0.1:1"); // refused at once
    // HF_HOME is unset so that a value from the caller's environment cannot change where the cache
    // is looked for.
    env_.unset("HF_HOME");
  }
  tt::TempDir dir_;
  tt::EnvGuard env_;
};

TEST_F(ModelDownloadTask, WeightsPresentButTheSmallFilesUnreachable) {
  fs::create_directories(dir_.path() / "cache" / "downloads");
  std::ofstream(dir_.path() / "cache" / "downloads" / "model.safetensors") << "weights";

  // The weights exist but the cache has no config, so the statuses stop at the config download and
  // the result names config.json.
  const auto run = tt::run_download();
  EXPECT_EQ(run.statuses,
            (Steps{"Text:Checking cache...", "Text:Model found in cache", "Text:Downloading config..."}));
  EXPECT_TRUE(run.result_text().starts_with("Hub API error: config.json: ")) << run.result_text();
}

TEST_F(ModelDownloadTask, FailuresBeforeTheBodySendNoStatusOfTheirOwn) {
  {
    SCOPED_TRACE("hub unreachable, with a CA file given: every TLS back end takes one");
    // A truncated PEM is given as the CA file. The error must still be about the refused
    // connection, which shows that the CA setting did not fail first.
    std::ofstream(dir_.path() / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    env_.set("SSL_CERT_FILE", (dir_.path() / "ca.pem").string());
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("Download error: HTTP error: ")) << run.result_text();
    EXPECT_NE(run.result_text().find("Couldn't connect to server"), std::string::npos) << run.result_text();
  }
  {
    SCOPED_TRACE("download folder cannot be created");
    std::ofstream(dir_.path() / "blocker") << "a file where a folder should be";
    // A regular file stands where a parent folder must go, so the download folder cannot be made.
    // SSL_CERT_FILE from the block above is still set here.
    env_.set("HF_HUB_CACHE", (dir_.path() / "blocker" / "cache").string());
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("IO error: ")) << run.result_text();
  }
}

TEST(FileProgressRelay, AFileTaskThatEndsWithoutAnOutcomeIsAnError) {
  namespace download = talmoro::download;
  namespace runtime = talmoro::runtime;
  // Both cases share status_rx and check that it is empty or read fully, so neither leaves a
  // status behind for the other.
  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
  {
    SCOPED_TRACE("the task died after some progress");
    auto [tx, rx] = runtime::bounded<download::FileProgress>(32);
    ASSERT_TRUE(tx.send(download::FileProgress::Progress{65535}));
    // Dropping the sender closes the channel with no Done sent.
    tx.reset();
    const auto relayed = download::relay_file_progress(rx, status_tx);
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message(), "IO error: the file task ended before the weights were saved");
    // The progress is forwarded first, then an Error status carrying the same message the call
    // returns.
    EXPECT_EQ(tt::describe(*status_rx.try_recv()), "Progress:65535");
    EXPECT_EQ(tt::describe(*status_rx.try_recv()), "Error:" + relayed.error().message());
  }
  {
    SCOPED_TRACE("the task said it is done");
    auto [tx, rx] = runtime::bounded<download::FileProgress>(32);
    ASSERT_TRUE(tx.send(download::FileProgress::Progress{65535}));
    ASSERT_TRUE(tx.send(download::FileProgress::Done{}));
    EXPECT_TRUE(download::relay_file_progress(rx, status_tx));
    EXPECT_EQ(tt::describe(*status_rx.try_recv()), "Progress:65535");
    // Done itself sends no status.
    EXPECT_FALSE(status_rx.try_recv());
  }
}

} // namespace
