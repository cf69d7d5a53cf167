// The download against a loopback HTTPS hub (hub_server.py) with a test CA.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/hub_client.h"
#include "download/model_download.h"
#include "download_run.h"
#include "env_guard.h"
#include "hub_server.h"
#include "read_file.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
namespace download = talmoro::download;
namespace runtime = talmoro::runtime;
namespace tt = talmoro::testing;
namespace fs = std::filesystem;
using Steps = std::vector<std::string>;

namespace {

const std::string kRepo = "models--openai--whisper-large-v3-turbo";

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    if (!server_.missing_program().empty()) GTEST_SKIP() << server_.error();
    ASSERT_TRUE(server_.running()) << server_.error();
    env_.set("SSL_CERT_FILE", server_.ca_file().string());
    env_.set("HF_HUB_CACHE", cache().string());
    env_.unset("HF_HOME");
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env_.unset(proxy);
  }
  void use(std::string_view scenario) { env_.set("HF_ENDPOINT", server_.endpoint(scenario)); }

  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path weights() const { return cache() / "downloads" / "model.safetensors"; }
  fs::path partial() const { return cache() / "downloads" / "model.safetensors.tmp"; }
  fs::path snapshot() const { return cache() / kRepo / "snapshots" / std::string(tt::HubServer::kCommit); }

  tt::HubServer server_;
  tt::TempDir dir_;
  tt::EnvGuard env_;
};

TEST_F(Download, FetchesEverythingWithAnAnnouncedLengthAndFindsItAfterwards) {
  use("len-300000");
  const auto run = tt::run_download();

  EXPECT_EQ(run.steps(), (Steps{"Text:Checking cache...", "Text:Preparing download...", "Started:300000",
                                "Text:Downloading config...", "Finalizing"}));
  // Progress comes between Started and the small files, never goes back, and ends
  // with 65535 twice: the last chunk, then the rename.
  const auto progress = run.progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress[progress.size() - 2], 65535);
  EXPECT_EQ(progress.back(), 65535);
  EXPECT_EQ(run.statuses[2], "Started:300000");
  EXPECT_EQ(run.statuses[3 + progress.size()], "Text:Downloading config...");

  ASSERT_TRUE(run.result && *run.result) << run.result_text();
  const download::ModelPaths expected{snapshot() / "config.json", weights(), snapshot() / "tokenizer.json"};
  EXPECT_EQ(**run.result, expected);
  EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(300000));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(tt::read_file(expected.config), tt::HubServer::small_file("config.json"));
  EXPECT_EQ(tt::read_file(expected.tokenizer), tt::HubServer::small_file("tokenizer.json"));
  // Laid out as the hub's tools do: the commit in refs/main, snapshot entries
  // linking to blobs named by the etag (the linked one where the hub sends it).
  EXPECT_EQ(tt::read_file(cache() / kRepo / "refs" / "main"), tt::HubServer::kCommit);
  EXPECT_TRUE(fs::is_symlink(expected.config));
  EXPECT_EQ(fs::read_symlink(expected.tokenizer).parent_path(), fs::path("../../blobs"));
  EXPECT_EQ(fs::read_symlink(expected.tokenizer).filename().string().size(), 64u);

  // The next start finds it all, with or without the hub.
  EXPECT_EQ(download::find_cached_model(download::kModelId), expected);
  env_.set("HF_ENDPOINT", "https://127.0.0.1:1");
  EXPECT_EQ(download::find_cached_model(download::kModelId), expected);
  const auto again = tt::run_download();
  EXPECT_EQ(again.statuses, (Steps{"Text:Checking cache...", "Text:Model found in cache",
                                   "Text:Downloading config...", "Finalizing"}));
  ASSERT_TRUE(again.result && *again.result) << again.result_text();
}

TEST_F(Download, WithoutALengthEveryProgressIsZeroUntilTheRename) {
  use("nolen-300000");
  const auto run = tt::run_download();
  EXPECT_EQ(run.steps(), (Steps{"Text:Checking cache...", "Text:Preparing download...", "Started:0",
                                "Text:Downloading config...", "Finalizing"}));
  auto progress = run.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 65535);
  progress.pop_back();
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), static_cast<long>(progress.size()));
  EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(300000));
}

TEST_F(Download, ARefusedRequestSendsNoStatusOfItsOwn) {
  struct Case {
    const char* name;
    const char* scenario;
    bool foreign_ca;
    const char* contains;
  };
  const Case cases[] = {
      {"404", "404", false, "404"},
      {"certificate from a CA the CA file does not hold", "len-1000", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.scenario);
    if (c.foreign_ca) env_.set("SSL_CERT_FILE", server_.foreign_ca_file().string());
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("Download error: HTTP error: ")) << run.result_text();
    EXPECT_NE(run.result_text().find(c.contains), std::string::npos) << run.result_text();
    EXPECT_FALSE(fs::exists(weights()));
    env_.set("SSL_CERT_FILE", server_.ca_file().string());
  }
}

TEST_F(Download, ABodyCutShortEndsWithAnHttpErrorAndKeepsThePartialFile) {
  use("short-200000");
  const auto run = tt::run_download();
  const auto steps = run.steps();
  ASSERT_EQ(steps.size(), 4u) << ::testing::PrintToString(run.statuses);
  EXPECT_EQ(steps[2], "Started:200000");
  EXPECT_TRUE(steps[3].starts_with("Error:HTTP error: ")) << steps[3];
  EXPECT_EQ(run.statuses.back(), steps[3]);
  EXPECT_EQ(run.result_text(), "Download error: " + steps[3].substr(6));
  EXPECT_FALSE(fs::exists(weights()));
  EXPECT_EQ(tt::read_file(partial()), tt::HubServer::weights_body(100000));
}

TEST_F(Download, ARenameFailureAfterTheLastChunkIsAnIoError) {
  use("gate-rename-200000");
  runtime::Runtime rt;
  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
  auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
  rt.spawn([&rt, result_tx = std::move(result_tx), status_tx = std::move(status_tx)]() mutable {
    download::run_model_download(rt, std::move(result_tx), std::move(status_tx));
  });
  std::vector<std::string> statuses;
  while (auto s = status_rx.recv()) {
    statuses.push_back(tt::describe(*s));
    if (statuses.back() == "Started:200000") {
      // Half the body is on its way; now something takes the final name.
      fs::create_directories(weights());
      server_.open_gate("rename");
    }
  }
  ASSERT_GE(statuses.size(), 3u);
  const std::string last = statuses.back();
  EXPECT_TRUE(last.starts_with("Error:IO error: ")) << last;
  EXPECT_EQ(statuses[statuses.size() - 2], "Progress:65535");
  auto result = result_rx.recv();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "Download error: " + last.substr(6));
  EXPECT_EQ(tt::read_file(partial()), tt::HubServer::weights_body(200000));
}

TEST_F(Download, AStalledBodyDoesNotHoldUpShutDown) {
  use("gate-never-200000");
  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
  auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
  {
    runtime::Runtime rt;
    rt.spawn([&rt, result_tx = std::move(result_tx), status_tx = std::move(status_tx)]() mutable {
      download::run_model_download(rt, std::move(result_tx), std::move(status_tx));
    });
    while (auto s = status_rx.recv())
      if (tt::describe(*s) == "Started:200000") break;
    std::this_thread::sleep_for(100ms);
  } // shut-down cancels both tasks while the body waits
  EXPECT_FALSE(result_rx.recv()) << "no result is sent when the program ends";
  EXPECT_FALSE(fs::exists(weights()));
}

TEST_F(Download, HubClientFollowsRedirectsAndRefusesIdsThatAreNotIds) {
  {
    SCOPED_TRACE("redirect");
    use("redirect");
    auto client = download::HubClient::build(cache());
    ASSERT_TRUE(client);
    auto path = client->model(download::kModelId).get("config.json");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, snapshot() / "config.json");
    EXPECT_EQ(tt::read_file(*path), tt::HubServer::small_file("config.json"));
    // The blob is named by the hub's linked etag, not by the redirect target's own.
    const fs::path blob = fs::read_symlink(*path).filename();
    EXPECT_EQ(blob.string().size(), 64u);
    EXPECT_TRUE(fs::exists(cache() / kRepo / "blobs" / blob));
  }
  fs::remove_all(cache());
  for (const char* scenario : {"badcommit", "badetag"}) {
    SCOPED_TRACE(scenario);
    use(scenario);
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("invalid"), std::string::npos) << path.error();
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
    EXPECT_FALSE(fs::exists(cache() / kRepo / "refs"));
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(Download, ALargeBodyNeverSitsInMemoryWhole) {
  constexpr std::uint64_t kSize = 200ull << 20;
  use("len-" + std::to_string(kSize));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto run = tt::run_download();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  ASSERT_TRUE(run.result && *run.result) << run.result_text();
  EXPECT_EQ(fs::file_size(weights()), kSize);
  // ru_maxrss is the peak in KiB; the body is 200 MiB.
  const long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
  EXPECT_LT(grown_mib, 64) << "peak memory grew by " << grown_mib << " MiB";
}

} // namespace
