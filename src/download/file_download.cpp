#include "download/file_download.h"

#include <algorithm>
#include <utility>

#include "download/file_writer.h"

namespace fs = std::filesystem;

namespace talmoro::download {

namespace {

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
                   runtime::Sender<FileProgress> progress) {
  // The writer is shared with the blocking jobs: one may still run when this task is
  // cancelled at shut-down.
  std::shared_ptr<FileWriter> file;
  auto fail = [&](DownloadError error) {
    body.reset();
    file.reset();
    (void)progress.send(FileProgress::Error{std::move(error)});
    progress.reset();
  };

  fs::path partial = path;
  partial.replace_extension("safetensors.tmp");

  auto created = on_blocking_pool(rt, [partial]() -> std::expected<std::shared_ptr<FileWriter>, std::string> {
    auto writer = FileWriter::create(partial);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return std::make_shared<FileWriter>(std::move(*writer));
  });
  if (!created) return fail(DownloadError::io(created.error()));
  file = std::move(*created);

  std::uint64_t downloaded = 0;
  for (;;) {
    auto chunk = body->next_chunk();
    if (!chunk) return fail(DownloadError::http(chunk.error()));
    if (!*chunk) break;
    const std::uint64_t length = (*chunk)->size();
    auto written =
        on_blocking_pool(rt, [file, data = std::move(**chunk)]() -> std::expected<void, std::string> {
          return file->write_all(data);
        });
    if (!written) return fail(DownloadError::io(written.error()));
    downloaded += length;
    (void)progress.send(FileProgress::Progress{fraction_of(downloaded, total)});
  }

  auto closed = on_blocking_pool(rt, [file] { return file->close(); });
  if (!closed) return fail(DownloadError::io(closed.error()));
  file.reset();
  auto renamed = on_blocking_pool(rt, [partial, path] { return replace_file(partial, path); });
  if (!renamed) return fail(DownloadError::io(renamed.error()));

  (void)progress.send(FileProgress::Progress{65535});
  body.reset();
  progress.reset();
}

} // namespace talmoro::download
