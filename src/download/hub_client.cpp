#include "download/hub_client.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "download/body_check.h"
#include "download/file_writer.h"
#include "download/http.h"
#include "download/hub_headers.h"
#include "download/user_dirs.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;

namespace talmoro::download {

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
// The client fetches a repository's small files (a configuration, a tokenizer); a
// body beyond this is not one of them, and would only fill the disk.
constexpr std::uint64_t kMaxFileSize = 64ull << 20;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// A ref holds one commit id; a FIFO or a device planted in its place must not
// hold the start-up lookup, so only a small regular file is read.
std::optional<std::string> read_ref(const fs::path& path) {
  auto text = platform::read_regular_file(path, 256);
  if (!text) return std::nullopt;
  return hex_id(trim(*text));
}

// Files are written as "<name>.<16 hex digits>.incomplete" beside their name.
constexpr std::string_view kPartialSuffix = ".incomplete";

// Writes `path` through a file beside it under a name of its own, created
// exclusively (a link planted at any name is never written through), forced to the
// disk before it takes the final name. That file never outlives a failure.
template <typename Fill>
std::expected<void, std::string> write_through_partial(const fs::path& path, Fill fill) {
  auto partial = FileWriter::create_beside(path, kPartialSuffix);
  if (!partial) return std::unexpected(std::move(partial.error()));
  // Gone on any way out but the rename, the program's end included.
  struct Leftover {
    const fs::path* path;
    ~Leftover() {
      if (path) remove_quietly(*path);
    }
  } leftover{&partial->path};
  FileWriter& file = partial->file;
  if (auto f = fill(file, partial->path); !f) return f;
  if (auto s = file.sync(); !s) return s;
  if (auto c = file.close(); !c) return c;
  if (auto r = replace_file(partial->path, path); !r) return r;
  leftover.path = nullptr;
  return {};
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  return write_through_partial(path, [&](FileWriter& file, const fs::path&) { return file.write_all(text); });
}

// Streams the body into `path`; a body larger than kMaxFileSize, or of another
// length or hash than announced, is refused before it gets the name.
std::expected<void, std::string> save_body(http::Response& response, const fs::path& path,
                                           const std::optional<ContentDigest>& digest) {
  const auto announced = response.content_length();
  const std::string too_large = fmt::format("the file is larger than {} MB", kMaxFileSize >> 20);
  if (announced && *announced > kMaxFileSize) return std::unexpected(too_large);
  return write_through_partial(
      path, [&](FileWriter& file, const fs::path& partial) -> std::expected<void, std::string> {
        BodyCheck check(announced, digest);
        for (;;) {
          auto chunk = response.next_chunk();
          if (!chunk) return std::unexpected(std::move(chunk.error()));
          if (!*chunk) break;
          if (check.received() + (*chunk)->size() > kMaxFileSize) return std::unexpected(too_large);
          if (auto w = file.write_all(**chunk); !w) return w;
          check.update(**chunk);
        }
        return check.finish(partial);
      });
}

} // namespace

std::string hub_endpoint() {
  const char* value = std::getenv("HF_ENDPOINT");
  std::string endpoint = (value && *value) ? std::string(value) : std::string(kDefaultEndpoint);
  while (endpoint.ends_with('/'))
    endpoint.pop_back();
  return endpoint;
}

std::expected<fs::path, std::string> default_hub_cache_dir() {
  if (auto cache = env_path("HF_HUB_CACHE")) return *cache;
  if (auto home = env_path("HF_HOME")) return *home / "hub";
  if (auto home = home_dir()) return *home / ".cache" / "huggingface" / "hub";
  return std::unexpected(std::string("cannot determine the user's home folder for the model cache"));
}

std::expected<HubClient, std::string> HubClient::build(fs::path cache_dir, http::Limits limits) {
  std::string endpoint = hub_endpoint();
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://"))
    return std::unexpected(fmt::format("the hub endpoint {} is not an http(s) address", endpoint));
  return HubClient(std::move(endpoint), std::move(cache_dir), limits);
}

HubRepo HubClient::model(std::string_view repo_id) const {
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/')
      folder += "--";
    else
      folder += c;
  }
  return HubRepo(endpoint_, std::string(repo_id), cache_dir_ / folder, limits_);
}

std::optional<fs::path> HubRepo::cached(std::string_view file) const {
  const auto commit = read_ref(repo_dir_ / "refs" / "main");
  if (!commit) return std::nullopt;
  fs::path path = repo_dir_ / "snapshots" / *commit / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::expected<fs::path, std::string> HubRepo::get(std::string_view file) const {
  if (auto path = cached(file)) return *path;
  return download(file);
}

std::expected<fs::path, std::string> HubRepo::download(std::string_view file) const {
  auto fail = [&](std::string_view text) { return std::unexpected(fmt::format("{}: {}", file, text)); };

  const std::string url = fmt::format("{}/{}/resolve/main/{}", endpoint_, repo_id_, file);
  auto response = http::get(url, limits_);
  if (!response) return fail(response.error());
  if (auto ok = response->error_for_status(); !ok) return fail(ok.error());

  auto named = hub_file_headers(response->headers());
  if (!named) return fail(named.error());
  const std::string& commit = named->commit;
  const std::string& etag = named->etag;

  std::error_code ec;
  const fs::path blobs = repo_dir_ / "blobs";
  fs::create_directories(blobs, ec);
  if (ec) return fail(ec.message());
  const fs::path blob = blobs / etag;
  // Another running copy of the program may be writing this file: wait for it,
  // then use what it wrote, or write it if it did not finish. The lock also covers
  // the file's snapshot entry.
  const auto lock = FileLock::lock(blob);
  if (!lock) return fail(lock.error());
  if (!fs::is_regular_file(fs::symlink_status(blob, ec))) {
    remove_leftovers(blob, kPartialSuffix);
    if (auto saved = save_body(*response, blob, named->digest); !saved) return fail(saved.error());
  }

  const fs::path entry = repo_dir_ / "snapshots" / commit / file;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec.message());
  remove_leftovers(entry, kPartialSuffix);
  fs::remove(entry, ec);
  // The snapshot entry links to the blob, as the hub's own tools lay it out; where
  // links cannot be made (Windows without the privilege) it is a copy.
  fs::path target;
  const fs::path nesting = fs::path(file).parent_path();
  for (auto it = nesting.begin(); it != nesting.end(); ++it)
    target /= "..";
  target = target / ".." / ".." / "blobs" / etag;
  fs::create_symlink(target, entry, ec);
  if (ec) {
    // A small file (kMaxFileSize at the most), so read whole.
    auto data = platform::read_regular_file(blob, kMaxFileSize);
    if (!data) return fail(data.error());
    if (auto w = write_text(entry, *data); !w) return fail(w.error());
  }

  const fs::path refs = repo_dir_ / "refs";
  fs::create_directories(refs, ec);
  if (ec) return fail(ec.message());
  if (auto w = write_text(refs / "main", commit); !w) return fail(w.error());
  return entry;
}

} // namespace talmoro::download
