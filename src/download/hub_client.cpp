#include "download/hub_client.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "download/file_writer.h"
#include "download/http.h"
#include "download/user_dirs.h"

namespace fs = std::filesystem;

namespace talmoro::download {

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr std::size_t kMaxIdLength = 128;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Commit ids and etags become folder and file names in the cache. They come from the
// network (or from a file in the cache), so only their plain hexadecimal form passes:
// nothing that could name a path outside the cache.
std::optional<std::string> hex_id(std::string_view value) {
  if (value.empty() || value.size() > kMaxIdLength) return std::nullopt;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(value);
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<std::string> read_ref(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxIdLength + 16, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return hex_id(trim(text));
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  auto file = FileWriter::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto w = file->write_all(text); !w) return w;
  return file->close();
}

// Streams the body into `path` through a temporary file beside it, so `path` never
// names a partial file.
std::expected<void, std::string> save_body(http::Response& response, const fs::path& path) {
  fs::path partial = path;
  partial += ".incomplete";
  {
    auto file = FileWriter::create(partial);
    if (!file) return std::unexpected(std::move(file.error()));
    for (;;) {
      auto chunk = response.next_chunk();
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (!*chunk) break;
      if (auto w = file->write_all(**chunk); !w) return w;
    }
    if (auto c = file->close(); !c) return c;
  }
  return replace_file(partial, path);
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

std::expected<HubClient, std::string> HubClient::build(fs::path cache_dir) {
  std::string endpoint = hub_endpoint();
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://"))
    return std::unexpected(fmt::format("the hub endpoint {} is not an http(s) address", endpoint));
  return HubClient(std::move(endpoint), std::move(cache_dir));
}

HubRepo HubClient::model(std::string_view repo_id) const {
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/')
      folder += "--";
    else
      folder += c;
  }
  return HubRepo(endpoint_, std::string(repo_id), cache_dir_ / folder);
}

std::expected<fs::path, std::string> HubRepo::get(std::string_view file) const {
  if (auto commit = read_ref(repo_dir_ / "refs" / "main")) {
    const fs::path cached = repo_dir_ / "snapshots" / *commit / file;
    std::error_code ec;
    if (fs::exists(cached, ec)) return cached;
  }
  return download(file);
}

std::expected<fs::path, std::string> HubRepo::download(std::string_view file) const {
  auto fail = [&](std::string_view text) { return std::unexpected(fmt::format("{}: {}", file, text)); };

  const std::string url = fmt::format("{}/{}/resolve/main/{}", endpoint_, repo_id_, file);
  auto response = http::get(url);
  if (!response) return fail(response.error());
  if (auto ok = response->error_for_status(); !ok) return fail(ok.error());

  const auto commit_header = response->chain_header("X-Repo-Commit");
  if (!commit_header) return fail("the hub sent no commit id");
  const auto commit = hex_id(trim(*commit_header));
  if (!commit) return fail("the hub sent an invalid commit id");
  auto etag_header = response->chain_header("X-Linked-Etag");
  if (!etag_header) etag_header = response->chain_header("ETag");
  if (!etag_header) return fail("the hub sent no etag");
  const auto etag = hex_id(unquote(trim(*etag_header)));
  if (!etag) return fail("the hub sent an invalid etag");

  std::error_code ec;
  const fs::path blobs = repo_dir_ / "blobs";
  fs::create_directories(blobs, ec);
  if (ec) return fail(ec.message());
  const fs::path blob = blobs / *etag;
  if (auto saved = save_body(*response, blob); !saved) return fail(saved.error());

  const fs::path entry = repo_dir_ / "snapshots" / *commit / file;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec.message());
  fs::remove(entry, ec);
  // The snapshot entry links to the blob, as the hub's own tools lay it out; where
  // links cannot be made (Windows without the privilege) it is a copy.
  fs::path target;
  const fs::path nesting = fs::path(file).parent_path();
  for (auto it = nesting.begin(); it != nesting.end(); ++it)
    target /= "..";
  target = target / ".." / ".." / "blobs" / *etag;
  fs::create_symlink(target, entry, ec);
  if (ec) {
    fs::copy_file(blob, entry, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
  }

  const fs::path refs = repo_dir_ / "refs";
  fs::create_directories(refs, ec);
  if (ec) return fail(ec.message());
  if (auto w = write_text(refs / "main", *commit); !w) return fail(w.error());
  return entry;
}

} // namespace talmoro::download
