#include "download/model_download.h"

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "download/http.h"
#include "download/hub_client.h"
#include "download/hub_headers.h"
#include "download/model_error.h"

namespace fs = std::filesystem;

namespace talmoro::download {

namespace {

constexpr std::string_view kDownloadsFolder = "downloads";
constexpr std::string_view kWeightsFile = "model.safetensors";
constexpr std::size_t kFileProgressCapacity = 32;

// Any kind of entry counts (a folder too): only whether the system can tell us about
// it matters.
bool entry_present(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

struct SmallFiles {
  fs::path config;
  fs::path tokenizer;
};

// "config.json" and "tokenizer.json" through the hub client: from its cache, or
// fetched into it unless `cache_only`.
std::expected<SmallFiles, std::string> small_files(const fs::path& cache, std::string_view model_id,
                                                   bool cache_only) {
  auto client = HubClient::build(cache);
  if (!client) return std::unexpected(std::move(client.error()));
  const HubRepo repo = client->model(model_id);
  auto get = [&](std::string_view file) -> std::expected<fs::path, std::string> {
    if (!cache_only) return repo.get(file);
    if (auto path = repo.cached(file)) return *path;
    return std::unexpected(std::string("not in the cache"));
  };
  auto config = get("config.json");
  if (!config) return std::unexpected(std::move(config.error()));
  auto tokenizer = get("tokenizer.json");
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return SmallFiles{std::move(*config), std::move(*tokenizer)};
}

} // namespace

std::expected<fs::path, std::string> weights_path() {
  auto cache = default_hub_cache_dir();
  if (!cache) return std::unexpected(std::move(cache.error()));
  return *cache / kDownloadsFolder / kWeightsFile;
}

std::optional<ModelPaths> find_cached_model(std::string_view model_id) {
  auto weights = weights_path();
  if (!weights || !entry_present(*weights)) return std::nullopt;
  auto cache = default_hub_cache_dir();
  if (!cache) return std::nullopt;
  // From the cache only: the window waits for this lookup, so a file that is not
  // there is left to the download task, which fetches it with progress shown.
  auto files = small_files(*cache, model_id, true);
  if (!files) return std::nullopt;
  return ModelPaths{files->config, *weights, files->tokenizer};
}

std::expected<StartedDownload, DownloadError> start_download(runtime::Runtime& rt, const std::string& url,
                                                             const fs::path& folder,
                                                             std::string_view file_name, FileLock lock) {
  auto response = http::get(url);
  if (!response) return std::unexpected(DownloadError::http(std::move(response.error())));
  if (auto ok = response->error_for_status(); !ok)
    return std::unexpected(DownloadError::http(std::move(ok.error())));
  const std::uint64_t total = response->content_length().value_or(0);
  auto digest = content_digest(response->headers());

  auto [tx, rx] = runtime::bounded<FileProgress>(kFileProgressCapacity);
  std::unique_ptr<BodyStream> body = std::make_unique<http::Response>(std::move(*response));
  // Detached: the file task reports everything on its channel, and its end closes it.
  rt.spawn([&rt, body = std::move(body), path = folder / file_name, total, digest = std::move(digest),
            tx = std::move(tx), lock = std::move(lock)]() mutable {
    download_file(rt, std::move(body), std::move(path), total, std::move(digest), std::move(tx),
                  std::move(lock));
  });
  return StartedDownload{std::move(rx), total};
}

std::expected<void, DownloadError> relay_file_progress(runtime::Receiver<FileProgress>& progress,
                                                       runtime::Sender<DownloadStatus>& status) {
  auto say = [&](DownloadStatus message) { (void)status.send(std::move(message)); };
  // A Progress of 65535 is not the end: with a known size the last chunk already
  // gives it, before the file is checked, flushed and renamed. Done is.
  while (auto message = progress.recv()) {
    if (const auto* p = std::get_if<FileProgress::Progress>(&message->value)) {
      say(DownloadStatus::Progress{p->fraction});
    } else if (const auto* e = std::get_if<FileProgress::Error>(&message->value)) {
      say(DownloadStatus::Error{e->error.message()});
      return std::unexpected(e->error);
    } else {
      return {};
    }
  }
  const auto error = DownloadError::io(std::string(kNoOutcomeText));
  say(DownloadStatus::Error{error.message()});
  return std::unexpected(error);
}

void run_model_download(runtime::Runtime& rt, runtime::OneshotSender<DownloadResult> result,
                        runtime::Sender<DownloadStatus> status) {
  auto say = [&](DownloadStatus message) { (void)status.send(std::move(message)); };

  auto outcome = [&]() -> std::expected<ModelPaths, ModelError> {
    say(DownloadStatus::Text{"Checking cache..."});
    const auto cache = default_hub_cache_dir();
    const fs::path weights = cache ? *cache / kDownloadsFolder / kWeightsFile : fs::path();

    if (cache && entry_present(weights)) {
      say(DownloadStatus::Text{"Model found in cache"});
    } else {
      say(DownloadStatus::Text{"Preparing download..."});
      const std::string url = fmt::format("{}/{}/resolve/main/{}", hub_endpoint(), kModelId, kWeightsFile);
      if (!cache) return std::unexpected(ModelError::io(cache.error()));
      const fs::path folder = *cache / kDownloadsFolder;
      auto created = rt.spawn_blocking([folder]() -> std::expected<void, std::string> {
                         std::error_code ec;
                         fs::create_directories(folder, ec);
                         if (ec) return std::unexpected(ec.message());
                         return {};
                       }).wait();
      if (!created) return std::unexpected(ModelError::io(created.error()));
      if (!*created) return std::unexpected(ModelError::io(created->error()));

      // Another running copy of the program may be writing the weights: wait for
      // it, then use what it wrote, or write them if it did not finish.
      auto lock = FileLock::lock(weights, [&] { say(DownloadStatus::Text{std::string(kWaitingText)}); });
      if (!lock) return std::unexpected(ModelError::io(lock.error()));
      if (entry_present(weights)) {
        say(DownloadStatus::Text{"Model found in cache"});
      } else {
        auto started = start_download(rt, url, folder, kWeightsFile, std::move(*lock));
        if (!started) return std::unexpected(ModelError::download(started.error()));

        say(DownloadStatus::Started{started->total});
        auto relayed = relay_file_progress(started->progress, status);
        started->progress.reset();
        if (!relayed) return std::unexpected(ModelError::download(relayed.error()));
      }
    }

    say(DownloadStatus::Text{"Downloading config..."});
    auto files = small_files(*cache, kModelId, false);
    if (!files) return std::unexpected(ModelError::hub_api(std::move(files.error())));
    say(DownloadStatus::Finalizing{});
    return ModelPaths{files->config, weights, files->tokenizer};
  }();

  if (outcome)
    (void)result.send(DownloadResult(std::move(*outcome)));
  else
    (void)result.send(DownloadResult(std::unexpected(outcome.error().message())));
}

} // namespace talmoro::download
