/*
 * Tests how the download code finds the model's folders and files from the environment, and how
 * find_cached_model uses a cache laid out by the hub's tools. Every ModelLookup test points the
 * endpoint at a port where nothing listens, so the lookup must succeed from the cache alone or
 * give nothing. The cases cover which entries count as the weights and which broken or special
 * entries in the repository make the lookup give none without blocking.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "download/hub_client.h"
#include "download/model_download.h"
#include "download/user_dirs.h"
#include "env_guard.h"
#include "special_files.h"
#include "temp_dir.h"

namespace download = talmoro::download;
namespace tt = talmoro::testing;
namespace fs = std::filesystem;

namespace {

// Nothing listens on this port: every request is refused at once.
constexpr const char* kUnreachableHub = "https://127.0.0.1:1";
// The commit that refs/main names and that the snapshot folder is named after.
constexpr const char* kCommit = "4c1d5a6e1f0b9d2c3e4f5a6b7c8d9e0f1a2b3c4d";

// The model's repository as the hub's own tools leave it: refs/main names the
// commit, the snapshot entries link to content-named blobs. On Windows, where a
// program may not make symbolic links, the tools copy the blobs into the snapshot.
fs::path lay_out_repo(const fs::path& cache) {
  const fs::path repo = cache / "models--openai--whisper-large-v3-turbo";
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kCommit);
  std::ofstream(repo / "refs" / "main") << kCommit; // no line break, as the tools write it
  const std::pair<const char*, const char*> files[] = {
      {"config.json", "6f1b1c3a9b2e4d5f60718293a4b5c6d7e8f90a1b"},
      {"tokenizer.json", "b3c2a1f0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2"},
  };
  // Each blob holds a small JSON body and is named by the file's ETag. The snapshot entry links to
  // it through the relative path ../../blobs, or is a copy of it on Windows.
  for (const auto& [name, etag] : files) {
    std::ofstream(repo / "blobs" / etag) << "{\"file\": \"" << name << "\"}";
#ifdef _WIN32
    fs::copy_file(repo / "blobs" / etag, repo / "snapshots" / kCommit / name);
#else
    fs::create_symlink(fs::path("..") / ".." / "blobs" / etag, repo / "snapshots" / kCommit / name);
#endif
  }
  return repo / "snapshots" / kCommit;
}

class ModelLookup : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", cache().string());
    env_.set("HF_ENDPOINT", kUnreachableHub);
    env_.unset("HF_HOME");
  }
  const fs::path& cache() const { return dir_.path(); }
  fs::path weights() const { return cache() / "downloads" / "model.safetensors"; }

  tt::TempDir dir_;
  tt::EnvGuard env_;
};

// The cache folder is HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub, and an empty
// value counts as unset. The weights always sit at downloads/model.safetensors under it.
TEST(HubSettings, CacheFolderAndEndpointFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> hub_cache, hf_home;
    const char* expected;
  };
  const Case cases[] = {
      {"/data/hub-cache", "/data/hf", "/data/hub-cache"},
      {std::nullopt, "/data/hf", "/data/hf/hub"},
      {"", "", "~/.cache/huggingface/hub"}, // empty counts as unset
      {std::nullopt, std::nullopt, "~/.cache/huggingface/hub"},
  };
  // The home folder is HOME on Linux and the user's profile folder on Windows.
#ifdef _WIN32
  const auto home = download::home_dir();
  ASSERT_TRUE(home);
  // Only the last path part is compared, so the check does not depend on how the profile path is
  // spelled.
  EXPECT_EQ(home->filename(), fs::path(_wgetenv(L"USERPROFILE")).filename());
#else
  const auto home = std::optional<fs::path>("/home/someone");
#endif
  for (const auto& c : cases) {
    tt::EnvGuard env;
    env.set("HOME", "/home/someone");
    c.hub_cache ? env.set("HF_HUB_CACHE", *c.hub_cache) : env.unset("HF_HUB_CACHE");
    c.hf_home ? env.set("HF_HOME", *c.hf_home) : env.unset("HF_HOME");
    const std::string_view text = c.expected;
    // "~/" is replaced by the home folder; for example "~/.cache/huggingface/hub" becomes
    // "/home/someone/.cache/huggingface/hub" outside Windows.
    const fs::path expected = text.starts_with("~/") ? *home / fs::path(text.substr(2)) : fs::path(text);
    EXPECT_EQ(download::default_hub_cache_dir(), expected);
    EXPECT_EQ(download::weights_path(), expected / "downloads" / "model.safetensors");
  }

  tt::EnvGuard env;
  env.unset("HF_ENDPOINT");
  EXPECT_EQ(download::hub_endpoint(), "https://huggingface.co");
  env.set("HF_ENDPOINT", "https://127.0.0.1:8443/mirror/");
  // A trailing slash is dropped from the endpoint.
  EXPECT_EQ(download::hub_endpoint(), "https://127.0.0.1:8443/mirror");
  env.set("HF_ENDPOINT", "file:///etc");
  // A file: endpoint makes building the client fail.
  EXPECT_FALSE(download::HubClient::build("/tmp/cache"));
}

TEST_F(ModelLookup, FindsACacheLaidOutByTheHubsToolsWithoutTheNetwork) {
  const fs::path snapshot = lay_out_repo(cache());
  fs::create_directories(weights().parent_path());
  std::ofstream(weights()) << "weights";

  const auto found = download::find_cached_model(download::kModelId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->config, snapshot / "config.json");
  EXPECT_EQ(found->weights, weights());
  EXPECT_EQ(found->tokenizer, snapshot / "tokenizer.json");
}

// Leftover temporary and lock files next to the weights do not count. Any entry with the weights'
// exact name does, even an empty file or a folder.
TEST_F(ModelLookup, AnyEntryNamedLikeTheWeightsCountsButALeftoverTemporaryFileDoesNot) {
  lay_out_repo(cache());
  struct Case {
    const char* name;
    void (*make)(const fs::path& weights);
    bool found;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"partial files only",
       [](const fs::path& w) {
         // replace_extension turns model.safetensors into model.safetensors.tmp.
         std::ofstream(fs::path(w).replace_extension("safetensors.tmp")) << "partial";
         std::ofstream(w.parent_path() / "model.0123456789abcdef.safetensors.tmp") << "partial";
         std::ofstream(fs::path(w) += ".lock");
       },
       false},
      {"empty file", [](const fs::path& w) { std::ofstream{w}; }, true},
      {"folder", [](const fs::path& w) { fs::create_directories(w); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The downloads folder is emptied for each case so that no case sees another's leftovers.
    fs::remove_all(weights().parent_path());
    fs::create_directories(weights().parent_path());
    c.make(weights());
    EXPECT_EQ(download::find_cached_model(download::kModelId).has_value(), c.found);
  }
}

TEST_F(ModelLookup, GivesNoneWhenTheSmallFilesCannotBeHad) {
  fs::create_directories(weights().parent_path());
  std::ofstream(weights()) << "weights";
  // The weights are present, but with no cached small files and no reachable hub the lookup gives
  // none.
  EXPECT_FALSE(download::find_cached_model(download::kModelId)) << "empty cache, hub unreachable";

  // refs/main names a snapshot that lacks the file: the client must ask the hub.
  const fs::path snapshot = lay_out_repo(cache());
  fs::remove(snapshot / "tokenizer.json");
  EXPECT_FALSE(download::find_cached_model(download::kModelId)) << "snapshot without tokenizer.json";

  // A snapshot link whose blob is gone does not count either (Windows' copies cannot
  // dangle).
#ifndef _WIN32
  fs::remove_all(cache() / "models--openai--whisper-large-v3-turbo");
  lay_out_repo(cache());
  fs::remove_all(cache() / "models--openai--whisper-large-v3-turbo" / "blobs");
  // With the blobs removed, every snapshot link dangles.
  EXPECT_FALSE(download::find_cached_model(download::kModelId)) << "dangling snapshot links";

  // A FIFO or a device in place of refs/main neither holds the lookup nor counts.
  for (const auto kind : {tt::Special::Fifo, tt::Special::LinkToDevZero}) {
    SCOPED_TRACE(tt::special_name(kind));
    fs::remove_all(cache() / "models--openai--whisper-large-v3-turbo");
    lay_out_repo(cache());
    const fs::path ref = cache() / "models--openai--whisper-large-v3-turbo" / "refs" / "main";
    ASSERT_TRUE(tt::make_special(kind, ref));
    bool found = true;
    // The lookup runs with a 10 s limit, so a lookup that blocks reading refs/main fails the test
    // instead of hanging it.
    EXPECT_TRUE(tt::returns_within(std::chrono::seconds(10), ref, [&] {
      found = download::find_cached_model(download::kModelId).has_value();
    })) << "the lookup waited on refs/main";
    // found starts true, so this also fails if the lookup never finished.
    EXPECT_FALSE(found);
  }
#endif
}

} // namespace
