// The download against a loopback HTTPS hub (hub_server.py) with a test CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_writer.h"
#include "download/http.h"
#include "download/hub_client.h"
#include "download/model_download.h"
#include "download_run.h"
#include "env_guard.h"
#include "fault_injection.h"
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

// The cache folder of the repository for download::kModelId; the blobs, refs and snapshots that
// the tests inspect are under it.
const std::string kRepo = "models--openai--whisper-large-v3-turbo";

// A socket listening on a free loopback port; its port in `port`.
int loopback_listener(int& port) {
  // address starts zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads the
  // chosen port back into address. Any step that fails throws.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on the loopback interface");
  // sin_port is in network byte order; ntohs turns it into a plain number.
  port = ntohs(address.sin_port);
  return listener;
}

// A server that takes each connection and closes it at once, counting them.
class ConnectionCounter {
public:
  ConnectionCounter() : listener_(loopback_listener(port_)) {
    // poll waits at most 20 ms, so the loop sees stop_ within about 20 ms. Each connection is
    // closed without a word, so a client's TLS handshake fails, but the connection is still
    // counted.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (const int c = ::accept(listener_, nullptr, nullptr); c >= 0) {
          ++connections_;
          ::close(c);
        }
      }
    });
  }
  // stop_ is set and the thread joined before the listener is closed, so the thread never polls a
  // closed descriptor.
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // The https scheme makes a client try TLS here; each try is counted as a connection before it
  // fails.
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

private:
  // port_ must be declared before listener_. Members are initialized in declaration order, so
  // port_ gets 0 first, and then listener_'s initializer writes the real port into it. Declared
  // after, the 0 would overwrite the port.
  int port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class Download : public ::testing::Test {
protected:
  // The fixture skips the test when the hub server lacks a program it needs, and fails on any
  // other start-up error. It points SSL_CERT_FILE at the test CA and HF_HUB_CACHE at the temporary
  // cache, and removes HF_HOME and every proxy variable from the environment.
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
  // Points HF_ENDPOINT at one scenario of the hub server; the scenario name picks how the hub
  // answers.
  void use(std::string_view scenario) { env_.set("HF_ENDPOINT", server_.endpoint(scenario)); }

  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path weights() const { return cache() / "downloads" / "model.safetensors"; }
  // The files in the hub client's blob folder, its lock files aside.
  std::vector<std::string> blob_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache() / kRepo / "blobs", ec))
      if (entry.path().extension() != ".lock") names.push_back(entry.path().filename().string());
    return names;
  }
  // The partial weights files in the download folder.
  std::vector<std::string> partials() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache() / "downloads", ec))
      if (entry.path().filename().string().ends_with(".safetensors.tmp"))
        names.push_back(entry.path().filename().string());
    return names;
  }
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
  // statuses holds every status in order: two texts, Started at index 2, then one Progress per
  // entry. The config text therefore sits at 3 plus the number of progress entries.
  EXPECT_EQ(run.statuses[2], "Started:300000");
  EXPECT_EQ(run.statuses[3 + progress.size()], "Text:Downloading config...");

  // The result must both have arrived and be a success.
  ASSERT_TRUE(run.result && *run.result) << run.result_text();
  const download::ModelPaths expected{snapshot() / "config.json", weights(), snapshot() / "tokenizer.json"};
  EXPECT_EQ(**run.result, expected);
  EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(300000));
  EXPECT_TRUE(partials().empty());
  EXPECT_EQ(tt::read_file(expected.config), tt::HubServer::small_file("config.json"));
  EXPECT_EQ(tt::read_file(expected.tokenizer), tt::HubServer::small_file("tokenizer.json"));
  // Laid out as the hub's tools do: the commit in refs/main, snapshot entries
  // linking to blobs named by the etag (the linked one where the hub sends it).
  EXPECT_EQ(tt::read_file(cache() / kRepo / "refs" / "main"), tt::HubServer::kCommit);
  EXPECT_TRUE(fs::is_symlink(expected.config));
  // Snapshot entries are relative links two levels up into the repository's blobs folder.
  EXPECT_EQ(fs::read_symlink(expected.tokenizer).parent_path(), fs::path("../../blobs"));
  EXPECT_EQ(fs::read_symlink(expected.tokenizer).filename().string().size(), 64u);

  // The next start finds it all, with or without the hub.
  EXPECT_EQ(download::find_cached_model(download::kModelId), expected);
  // No hub server listens at this endpoint, so the lookup and the next run can only rely on the
  // cache.
  env_.set("HF_ENDPOINT", "https://127.0.0.1:1");
  EXPECT_EQ(download::find_cached_model(download::kModelId), expected);
  const auto again = tt::run_download();
  // The second run sends neither Preparing download nor Started, and no progress.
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
  // After the final 65535 of the rename is dropped, every earlier progress must be 0, because the
  // hub announced no length.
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
    // Both refusals stop before Started, so the only statuses are the two texts.
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(run.result_text().starts_with("Download error: HTTP error: ")) << run.result_text();
    EXPECT_NE(run.result_text().find(c.contains), std::string::npos) << run.result_text();
    EXPECT_FALSE(fs::exists(weights()));
    // The test CA is put back after each case, so the next case does not inherit the foreign one.
    env_.set("SSL_CERT_FILE", server_.ca_file().string());
  }
}

TEST_F(Download, ABodyCutShortEndsWithAnHttpErrorAndRemovesThePartialFile) {
  use("short-200000");
  const auto run = tt::run_download();
  const auto steps = run.steps();
  ASSERT_EQ(steps.size(), 4u) << ::testing::PrintToString(run.statuses);
  EXPECT_EQ(steps[2], "Started:200000");
  EXPECT_TRUE(steps[3].starts_with("Error:HTTP error: ")) << steps[3];
  EXPECT_EQ(run.statuses.back(), steps[3]);
  // substr(6) drops "Error:", so the result text equals the status text behind "Download error: ".
  EXPECT_EQ(run.result_text(), "Download error: " + steps[3].substr(6));
  EXPECT_FALSE(fs::exists(weights()));
  EXPECT_TRUE(partials().empty());
}

TEST_F(Download, ARenameFailureAfterTheLastChunkIsAnIoError) {
  use("gate-rename-200000");
  runtime::Runtime rt;
  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
  auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
  // The task runs on the runtime; the loop below reads statuses until the task drops its sender.
  rt.spawn([&rt, result_tx = std::move(result_tx), status_tx = std::move(status_tx)]() mutable {
    download::run_model_download(rt, std::move(result_tx), std::move(status_tx));
  });
  std::vector<std::string> statuses;
  while (auto s = status_rx.recv()) {
    statuses.push_back(tt::describe(*s));
    // A directory is created at the final name, so the rename after the last chunk fails; opening
    // the gate then lets the rest of the body through.
    if (statuses.back() == "Started:200000") {
      // Half the body is on its way; now something takes the final name.
      fs::create_directories(weights());
      server_.open_gate("rename");
    }
  }
  ASSERT_GE(statuses.size(), 3u);
  const std::string last = statuses.back();
  EXPECT_TRUE(last.starts_with("Error:IO error: ")) << last;
  // The last chunk still reports 65535 before the rename fails.
  EXPECT_EQ(statuses[statuses.size() - 2], "Progress:65535");
  auto result = result_rx.recv();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "Download error: " + last.substr(6));
  // The partial file is removed even though the failure came after every byte arrived.
  EXPECT_TRUE(partials().empty());
}

TEST_F(Download, ASecondRunningCopyWaitsForTheFirstAndNeverPutsItsPartialFileInPlace) {
  // The first copy gets half the weights; the hub holds back the rest.
  use("gate-two-300000");
  tt::DownloadInProgress first;
  ASSERT_TRUE(first.wait_for({"Started:300000"}));
  const std::string waiting = "Text:" + std::string(download::kWaitingText);
  {
    // A second copy, ended while the first one downloads.
    tt::DownloadInProgress second;
    // Leaving this block ends the second copy while the first one still holds the download.
    EXPECT_TRUE(second.wait_for({waiting, "Started:300000"}));
  }
  // A third one waits for the first and joins it.
  tt::DownloadInProgress third;
  EXPECT_TRUE(third.wait_for({waiting, "Started:300000"}));
  // Opening the gate lets the first copy finish. The third, which was waiting, then finds the
  // model in the cache instead of downloading it again.
  server_.open_gate("two");

  const auto run = first.finish();
  ASSERT_TRUE(run.result && *run.result) << run.result_text();
  const auto joined = third.finish();
  EXPECT_EQ(joined.statuses,
            (Steps{"Text:Checking cache...", "Text:Preparing download...", waiting,
                   "Text:Model found in cache", "Text:Downloading config...", "Finalizing"}));
  ASSERT_TRUE(joined.result && *joined.result) << joined.result_text();
  EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(300000));
  // No copy left a partial file behind, and the weights hold the first copy's complete body.
  EXPECT_TRUE(partials().empty());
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
    // The pause gives the body's read time to begin waiting; the runtime is destroyed at the
    // closing brace below.
    std::this_thread::sleep_for(100ms);
  } // shut-down cancels both tasks while the body waits
  // The task was cancelled before sending, so the oneshot's receiver gets nothing.
  EXPECT_FALSE(result_rx.recv()) << "no result is sent when the program ends";
  EXPECT_FALSE(fs::exists(weights()));
  EXPECT_TRUE(partials().empty());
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
  // The cache is emptied so that files from the redirect case cannot satisfy the lookups below.
  fs::remove_all(cache());
  for (const char* scenario : {"badcommit", "badetag"}) {
    SCOPED_TRACE(scenario);
    use(scenario);
    // With an invalid commit or etag from the hub, the lookup must fail and write no snapshot, no
    // refs and nothing at dir_/x.
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("invalid"), std::string::npos) << path.error();
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
    EXPECT_FALSE(fs::exists(cache() / kRepo / "refs"));
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(Download, OnlyASuccessfulAnswerWithABodyIsStored) {
  // Each answer carries the 11-byte body "not a file!" where the status allows one.
  for (const char* status : {"204", "205", "206", "300", "302", "304"}) {
    // Every status in the list is refused, both by the download task and by the hub client.
    SCOPED_TRACE(status);
    use(std::string("status-") + status);
    const auto run = tt::run_download();
    EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
    EXPECT_TRUE(
        run.result_text().starts_with(std::string("Download error: HTTP error: server answered ") + status))
        << run.result_text();
    EXPECT_FALSE(fs::exists(weights()));
    // A refused answer leaves nothing that the start-up lookup could take for a model.
    EXPECT_FALSE(download::find_cached_model(download::kModelId));

    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().starts_with(std::string("config.json: server answered ") + status))
        << path.error();
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
  }
}

TEST_F(Download, ARedirectOffHttpsIsRefusedWhileAPlainEndpointWorks) {
  use("downgrade");
  const auto run = tt::run_download();
  EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Preparing download..."}));
  // The message names the plain target the hub redirected to, so the test builds the expected text
  // from that endpoint.
  const std::string refused = "refused the redirect to " + server_.plain_endpoint("len-1000");
  EXPECT_TRUE(run.result_text().starts_with("Download error: HTTP error: " + refused)) << run.result_text();
  EXPECT_FALSE(fs::exists(weights()));
  auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("refused the redirect to " + server_.plain_endpoint("plain")),
            std::string::npos)
      << path.error();
  EXPECT_FALSE(fs::exists(cache() / kRepo / "blobs" / "x")); // nothing stored
  EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));

  // A plain endpoint that the user chose is theirs to choose.
  env_.set("HF_ENDPOINT", server_.plain_endpoint("len-1000"));
  const auto plain = tt::run_download();
  ASSERT_TRUE(plain.result && *plain.result) << plain.result_text();
  EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(1000));
}

TEST_F(Download, ALineThatOnlyLooksLikeAStatusLineNeverMakesAnErrorPageTheModel) {
  // A redirect to a 403 error page, disguised by a line of its head.
  for (const char* scenario : {"fold", "foldfield"}) {
    SCOPED_TRACE(scenario);
    use(scenario);
    const auto run = tt::run_download();
    // The whole result text is compared: the disguised line must not change the status that is
    // reported.
    EXPECT_EQ(run.result_text(), "Download error: HTTP error: server answered 403 Forbidden");
    EXPECT_FALSE(fs::exists(weights()));
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "config.json: server answered 403 Forbidden");
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
  }
}

TEST_F(Download, ABodyIsHeldToTheHashTheHubNamesAndWithoutALengthToACleanEnd) {
  // Both hashing schemes succeed on a correct body. The cache is removed after each scenario so
  // the next one downloads again.
  for (const char* scenario : {"lfs-300000", "git-300000"}) {
    SCOPED_TRACE(scenario);
    use(scenario);
    const auto run = tt::run_download();
    ASSERT_TRUE(run.result && *run.result) << run.result_text();
    EXPECT_EQ(tt::read_file(weights()), tt::HubServer::weights_body(300000));
    fs::remove_all(cache());
  }
  struct Case {
    const char* scenario;
    const char* text;
  };
  const Case cases[] = {
      {"lfsbad-300000", "the body's SHA-256 is "},
      // No length, and the connection closed cleanly half-way: only the hash tells.
      {"lfscut-300000", "the body's SHA-256 is "},
      {"gitcut-300000", "the body's git blob id is "},
      // No length and no hash: only the connection's end can tell.
      {"cut-300000", "the server ended the connection without closing TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    use(c.scenario);
    const auto run = tt::run_download();
    EXPECT_TRUE(run.result_text().starts_with(std::string("Download error: HTTP error: ") + c.text))
        << run.result_text();
    // substr(16) drops "Download error: ", so the last step is "Error:" followed by the same
    // message.
    EXPECT_EQ(run.steps().back(), "Error:" + run.result_text().substr(16));
    EXPECT_FALSE(fs::exists(weights()));
    EXPECT_TRUE(partials().empty());
  }
  // The same for the small files.
  for (const auto& c : std::span(cases).last(2)) {
    // Takes the scenario prefix before '-': "gitcut-300000" becomes "gitcut" and "cut-300000"
    // becomes "cut".
    const std::string scenario = std::string(c.scenario).substr(0, std::string(c.scenario).find('-'));
    SCOPED_TRACE(scenario);
    use(scenario);
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().starts_with(std::string("config.json: ") + c.text)) << path.error();
    EXPECT_TRUE(blob_files().empty()) << "no blob and no partial file";
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
  }
}

TEST_F(Download, HubClientAcceptsAWeakEtagAndRefusesOversizedFiles) {
  {
    SCOPED_TRACE("weak etag");
    use("weaketag");
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(tt::read_file(*path), tt::HubServer::small_file("config.json"));
    // A weak etag still yields a blob name, taken from inside W/"...".
    EXPECT_EQ(fs::read_symlink(*path).filename().string().size(), 40u); // the hex inside W/"..."
  }
  for (const char* scenario : {"big", "bignolen"}) {
    SCOPED_TRACE(scenario);
    // Each oversized scenario starts from an empty cache.
    fs::remove_all(cache());
    use(scenario);
    auto path = download::HubClient::build(cache())->model(download::kModelId).get("tokenizer.json");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "tokenizer.json: the file is larger than 64 MB");
    EXPECT_TRUE(blob_files().empty()) << "no blob and no partial file";
    EXPECT_FALSE(fs::exists(cache() / kRepo / "snapshots"));
  }
}

TEST_F(Download, HubClientNeverWritesThroughLinksPlantedAtItsNames) {
  // Learn the blob's name from a first download into another cache.
  use("ok");
  const fs::path first = dir_.path() / "first";
  auto got = download::HubClient::build(first)->model(download::kModelId).get("config.json");
  ASSERT_TRUE(got) << got.error();
  // The link's file name is the blob name the client uses, so links can be planted at the exact
  // names it will write.
  const std::string etag = fs::read_symlink(*got).filename().string();

  const fs::path repo = cache() / kRepo;
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "refs");
  const fs::path victim_a = dir_.path() / "victim-a", victim_b = dir_.path() / "victim-b",
                 victim_c = dir_.path() / "victim-c";
  std::ofstream(victim_a) << "precious a";
  std::ofstream(victim_b) << "precious b";
  std::ofstream(victim_c) << "precious c";
  // Links are planted at the incomplete-download name, at refs/main and at the blob itself, each
  // pointing at a file outside the cache.
  fs::create_symlink(victim_a, repo / "blobs" / (etag + ".incomplete"));
  fs::create_symlink(victim_b, repo / "refs" / "main");
  fs::create_symlink(victim_c, repo / "blobs" / etag); // not a blob to use

  auto path = download::HubClient::build(cache())->model(download::kModelId).get("config.json");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(tt::read_file(victim_a), "precious a");
  EXPECT_EQ(tt::read_file(victim_b), "precious b");
  EXPECT_EQ(tt::read_file(victim_c), "precious c");
  // refs/main and the blob are regular files afterwards, so they were replaced rather than written
  // through; the victims keep their contents.
  EXPECT_FALSE(fs::is_symlink(repo / "refs" / "main"));
  EXPECT_EQ(tt::read_file(repo / "refs" / "main"), tt::HubServer::kCommit);
  EXPECT_FALSE(fs::is_symlink(repo / "blobs" / etag));
  EXPECT_EQ(tt::read_file(*path), tt::HubServer::small_file("config.json"));
}

TEST_F(Download, AStalledConnectionEndsWithAnHttpError) {
  const download::http::Limits quick{std::chrono::milliseconds(300), std::chrono::seconds(1)};
  {
    SCOPED_TRACE("a server that takes the connection and never answers the TLS handshake");
    int port = 0;
    // The listener is never accepted from. The kernel still completes the connection from the
    // backlog, but no TLS answer ever comes, so only the limits end the request.
    const int listener = loopback_listener(port);
    const auto started = std::chrono::steady_clock::now();
    auto response = download::http::get("https://127.0.0.1:" + std::to_string(port) + "/x", quick);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(listener);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("Timeout was reached"), std::string::npos) << response.error();
    // With the short limits, the request must give up well before 5 s.
    EXPECT_LT(waited, 5s);
  }
  {
    SCOPED_TRACE("a body that never comes: the file task ends with an HTTP error");
    auto response =
        download::http::get(server_.endpoint("stall-200000") + "/" + std::string(download::kModelId) +
                                "/resolve/main/model.safetensors",
                            quick);
    // The stall scenario sends a head that succeeds; only the body stalls.
    ASSERT_TRUE(response) << response.error();
    fs::create_directories(weights().parent_path());
    runtime::Runtime rt;
    auto [tx, rx] = runtime::bounded<download::FileProgress>(32);
    auto body = std::make_unique<download::http::Response>(std::move(*response));
    const auto started = std::chrono::steady_clock::now();
    // The lock on the final path is taken here because download_file expects to be handed one that
    // it then owns.
    auto lock = download::FileLock::try_lock(weights());
    ASSERT_TRUE(lock && *lock);
    rt.spawn([&rt, body = std::move(body), path = weights(), tx = std::move(tx),
              lock = std::move(**lock)]() mutable {
      download::download_file(rt, std::move(body), path, 200000, std::nullopt, std::move(tx),
                              std::move(lock));
    });
    std::optional<download::DownloadError> error;
    // Statuses are read until the task drops its sender, and the error it reported is kept.
    while (auto m = rx.recv())
      if (auto* e = std::get_if<download::FileProgress::Error>(&m->value)) error = e->error;
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().starts_with("HTTP error: Timeout was reached")) << error->message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(fs::exists(weights()));
    EXPECT_TRUE(partials().empty());
  }
}

TEST_F(Download, ASmallFileIsBoundInRateAndTime) {
  // The hub sends 2 bytes a second.
  struct Case {
    const char* name;
    download::http::Limits limits;
    const char* text;
  };
  const Case cases[] = {
      {"under the rate", {.stall_timeout = 1s, .stall_rate = 1024}, "Operation too slow"},
      {"past the total time",
       {.stall_timeout = 60s, .stall_rate = 1, .total_timeout = 2s},
       "Operation timed out"},
  };
  // The limits differ per case: one trips the rate check, the other only the total time.
  use("trickle");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    // The build overload with limits applies them to the small-file request.
    auto path = download::HubClient::build(cache(), c.limits)->model(download::kModelId).get("config.json");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find(c.text), std::string::npos) << path.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(blob_files().empty()) << "no blob and no partial file";
  }
}

TEST_F(Download, TheStartUpLookupLeavesTheNetworkToTheDownloadTask) {
  // The weights are there, the small files are not: the window waits for the
  // lookup, so it must not fetch them; the download task does, with its statuses.
  fs::create_directories(weights().parent_path());
  std::ofstream(weights()) << "weights";
  {
    ConnectionCounter hub;
    env_.set("HF_ENDPOINT", hub.endpoint());
    EXPECT_FALSE(download::find_cached_model(download::kModelId));
    // No connection at all proves that the lookup only read the cache.
    EXPECT_EQ(hub.connections(), 0);
  }
  use("len-1000");
  const auto run = tt::run_download();
  // The download task finds the weights in the cache and fetches the small files itself.
  EXPECT_EQ(run.statuses, (Steps{"Text:Checking cache...", "Text:Model found in cache",
                                 "Text:Downloading config...", "Finalizing"}));
  ASSERT_TRUE(run.result && *run.result) << run.result_text();
  EXPECT_EQ(download::find_cached_model(download::kModelId), **run.result);
}

TEST_F(Download, ATransferThatCannotResumeEndsWithAnHttpError) {
  // A fast body fills the hand-over slot, so the transfer pauses and must resume.
  auto response = download::http::get(server_.endpoint("len-8000000") + "/" +
                                      std::string(download::kModelId) + "/resolve/main/model.safetensors");
  ASSERT_TRUE(response) << response.error();
  // The count is taken before the test so that only this transfer's pause calls are compared.
  const int pauses = tt::curl_pause_calls();
  tt::fail_curl_pause(true);
  std::optional<std::string> error;
  {
    // The runtime lives only in this block, and its shut-down at the closing brace ends a transfer
    // that never resumes. The wait below polls 100 × 50 ms, about 5 s.
    runtime::Runtime rt;
    auto [tx, rx] = runtime::oneshot<std::string>();
    rt.spawn([&response, tx = std::move(tx)]() mutable {
      for (;;) {
        auto chunk = response->next_chunk();
        // An error or the end of the body sends its text and ends the task; a chunk with data
        // continues the loop.
        if (!chunk) return (void)tx.send(chunk.error());
        if (!*chunk) return (void)tx.send("the body ended");
      }
    });
    // A transfer that never resumes would wait for ever: give it a few seconds,
    // then the runtime's shut-down ends the wait.
    for (int i = 0; i < 100 && !error; ++i) {
      if (auto r = rx.try_recv()) error = *r;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Pause failures are switched off again before the checks, so a failing assertion does not leave
  // them on.
  tt::fail_curl_pause(false);
  EXPECT_GT(tt::curl_pause_calls(), pauses) << "the transfer never paused";
  ASSERT_TRUE(error) << "the transfer hung";
  // The transfer must end with an error, not as if the body were complete.
  EXPECT_NE(*error, "the body ended");
}

TEST_F(Download, ALargeBodyNeverSitsInMemoryWhole) {
  // 200ull << 20 = 209,715,200 bytes, which is 200 MiB.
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
