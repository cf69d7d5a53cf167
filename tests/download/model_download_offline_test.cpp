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

class ModelDownloadTask : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", (dir_.path() / "cache").string());
    env_.set("HF_ENDPOINT", "https://127.0.0.1:1"); // refused at once
    env_.unset("HF_HOME");
  }
  tt::TempDir dir_;
  tt::EnvGuard env_;
};

TEST_F(ModelDownloadTask, WeightsPresentButTheSmallFilesUnreachable) {
  fs::create_directories(dir_.path() / "cache" / "downloads");
  std::ofstream(dir_.path() / "cache" / "downloads" / "model.safetensors") << "weights";

  const auto run = tt::run_download();
  EXPECT_EQ(run.statuses,
            (Steps{"Text:Checking cache...", "Text:Model found in cache", "Text:Downloading config..."}));
  EXPECT_TRUE(run.result_text().starts_with("Hub API error: config.json: ")) << run.result_text();
}

TEST_F(ModelDownloadTask, FailuresBeforeTheBodySendNoStatusOfTheirOwn) {
  {
    SCOPED_TRACE("hub unreachable");
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("Download error: HTTP error: ")) << run.result_text();
  }
  {
    SCOPED_TRACE("download folder cannot be created");
    std::ofstream(dir_.path() / "blocker") << "a file where a folder should be";
    env_.set("HF_HUB_CACHE", (dir_.path() / "blocker" / "cache").string());
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("IO error: ")) << run.result_text();
  }
}

} // namespace
