#include "download/file_download.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "download/body_check.h"
#include "download/file_writer.h"

namespace fs = std::filesystem;

namespace talmoro::download {

namespace {

// The weights are written as "model.<16 hex digits>.safetensors.tmp".
constexpr std::string_view kPartialSuffix = ".tmp";

std::uint16_t fraction_of(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 65535.0;
  return static_cast<std::uint16_t>(std::clamp(share, 0.0, 65535.0));
}

// Runs `work` (which returns std::expected<T, std::string>) on the blocking pool and
// waits for it; a job that threw gives the runtime's text.
template <typename F> auto on_blocking_pool(runtime::Runtime& rt, F work) -> std::invoke_result_t<F> {
  auto done = rt.spawn_blocking(std::move(work)).wait();
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*done);
}

} // namespace

void download_file(runtime::Runtime& rt, std::unique_ptr<BodyStream> body, fs::path path, std::uint64_t total,
                   std::optional<ContentDigest> digest, runtime::Sender<FileProgress> progress,
                   FileLock lock) {
  // Held until the run's very end, after its partial file is renamed or gone.
  const FileLock held = std::move(lock);

  // The partial file, the writer and the check are shared with the blocking jobs:
  // one may still run when this task is cancelled at shut-down. A run that ends
  // before the rename (a failure, or the program ending, even while a job is making
  // the file) leaves a partial file that nothing would ever finish: whoever lets go
  // of it last removes it.
  struct PartialFile {
    fs::path path; // empty until made, and again once renamed
    ~PartialFile() {
      if (!path.empty()) remove_quietly(path);
    }
  };
  auto partial = std::make_shared<PartialFile>();
  std::shared_ptr<FileWriter> file;
  auto check =
      std::make_shared<BodyCheck>(total != 0 ? std::optional(total) : std::nullopt, std::move(digest));

  auto fail = [&](DownloadError error) {
    body.reset();
    file.reset();
    partial.reset();
    (void)progress.send(FileProgress::Error{std::move(error)});
    progress.reset();
  };

  try {
    auto created = on_blocking_pool(rt, [path, partial]() -> std::expected<FileWriter, std::string> {
      remove_leftovers(path, kPartialSuffix);
      auto made = FileWriter::create_beside(path, kPartialSuffix);
      if (!made) return std::unexpected(std::move(made.error()));
      partial->path = std::move(made->path);
      return std::move(made->file);
    });
    if (!created) return fail(DownloadError::io(created.error()));
    file = std::make_shared<FileWriter>(std::move(*created));

    for (;;) {
      auto chunk = body->next_chunk();
      if (!chunk) return fail(DownloadError::http(chunk.error()));
      if (!*chunk) break;
      auto written = on_blocking_pool(
          rt, [file, check, data = std::move(**chunk)]() -> std::expected<void, std::string> {
            if (auto w = file->write_all(data); !w) return w;
            check->update(data);
            return {};
          });
      if (!written) return fail(DownloadError::io(written.error()));
      (void)progress.send(FileProgress::Progress{fraction_of(check->received(), total)});
    }

    // The body is checked before it can get the final name: the name alone is
    // trusted from then on.
    auto checked = on_blocking_pool(rt, [check, partial] { return check->finish(partial->path); });
    if (!checked) return fail(DownloadError::http(checked.error()));

    auto closed = on_blocking_pool(rt, [file]() -> std::expected<void, std::string> {
      if (auto s = file->sync(); !s) return s;
      return file->close();
    });
    if (!closed) return fail(DownloadError::io(closed.error()));
    file.reset();
    auto renamed = on_blocking_pool(rt, [partial, path]() -> std::expected<void, std::string> {
      auto moved = replace_file(partial->path, path);
      if (moved) partial->path.clear();
      return moved;
    });
    if (!renamed) return fail(DownloadError::io(renamed.error()));
  } catch (const std::exception& e) {
    // Whatever broke the run is its outcome, rather than a channel that just
    // closes. (The runtime's cancellation is not a std::exception and passes.)
    return fail(DownloadError::io(e.what()));
  }

  (void)progress.send(FileProgress::Progress{65535});
  (void)progress.send(FileProgress::Done{});
  body.reset();
  progress.reset();
}

} // namespace talmoro::download
