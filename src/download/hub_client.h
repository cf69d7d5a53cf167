// A small client of the model hub that shares the hub's standard local cache, so a
// model that the user already fetched with the hub's usual tools is found and used.
//
// Cache layout, per repository "owner/name":
//   models--owner--name/refs/main               the commit id of the main revision
//   models--owner--name/snapshots/{commit}/{f}  the file, or a link to its blob
//   models--owner--name/blobs/{etag}            the content
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/http.h"

namespace talmoro::download {

// The hub's address: HF_ENDPOINT when set, else the public hub; no trailing slash.
std::string hub_endpoint();

// The hub's cache folder: HF_HUB_CACHE, else HF_HOME + "/hub", else
// "~/.cache/huggingface/hub" (under the user's profile folder on Windows). An error
// text when none of these can be determined.
std::expected<std::filesystem::path, std::string> default_hub_cache_dir();

// How long the client waits for a small file: a slow link may take minutes, a
// trickle of a few bytes a second must not take hours.
inline constexpr http::Limits kSmallFileLimits{
    .connect_timeout = std::chrono::seconds(30),
    .stall_timeout = std::chrono::seconds(30),
    .stall_rate = 1024,
    .total_timeout = std::chrono::minutes(10),
};

class HubRepo {
public:
  // The local path of `file` at the main revision when the cache has it: "refs/main"
  // names a snapshot that holds it. Looks at the file system only.
  std::optional<std::filesystem::path> cached(std::string_view file) const;
  // The cached file, otherwise a download into the cache. A download over 64 MB,
  // past the client's limits, or of another length or hash than the hub announced,
  // is refused and leaves nothing behind. Blocks until done; prints nothing. Errors
  // are texts of the client's own.
  std::expected<std::filesystem::path, std::string> get(std::string_view file) const;

private:
  friend class HubClient;
  HubRepo(std::string endpoint, std::string repo_id, std::filesystem::path repo_dir, http::Limits limits)
      : endpoint_(std::move(endpoint)), repo_id_(std::move(repo_id)), repo_dir_(std::move(repo_dir)),
        limits_(limits) {}

  std::expected<std::filesystem::path, std::string> download(std::string_view file) const;

  std::string endpoint_;
  std::string repo_id_;
  std::filesystem::path repo_dir_;
  http::Limits limits_;
};

class HubClient {
public:
  // A client on `cache_dir` talking to hub_endpoint() within `limits`; fails on an
  // endpoint that is not an http(s) address.
  static std::expected<HubClient, std::string> build(std::filesystem::path cache_dir,
                                                     http::Limits limits = kSmallFileLimits);

  // The model repository `repo_id` ("owner/name").
  HubRepo model(std::string_view repo_id) const;

private:
  HubClient(std::string endpoint, std::filesystem::path cache_dir, http::Limits limits)
      : endpoint_(std::move(endpoint)), cache_dir_(std::move(cache_dir)), limits_(limits) {}

  std::string endpoint_;
  std::filesystem::path cache_dir_;
  http::Limits limits_;
};

} // namespace talmoro::download
