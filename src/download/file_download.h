// The file task: moves a response body to disk chunk by chunk, through a temporary
// file that gets its final name only once the whole body is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "download/body_stream.h"
#include "download/download_error.h"
#include "download/file_writer.h"
#include "download/hub_headers.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace talmoro::download {

// What the file task tells the download task.
struct FileProgress {
  // Share of the body written so far, in units of 1/65535; 65535 also comes once
  // more after the final rename.
  struct Progress {
    std::uint16_t fraction = 0;
    bool operator==(const Progress&) const = default;
  };
  // The download failed; the task's last message.
  struct Error {
    DownloadError error;
    bool operator==(const Error&) const = default;
  };
  // The file is complete under its final name; the task's last message. A channel
  // that closes without Done or Error means the task died or never ran.
  struct Done {
    bool operator==(const Done&) const = default;
  };

  std::variant<Progress, Error, Done> value;

  FileProgress() = default;
  template <typename V>
  requires std::is_constructible_v<decltype(value), V&&> FileProgress(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const FileProgress&) const = default;
};

// The file task. Writes `body` beside `path` under a name of its own
// ("model.<16 hex digits>.safetensors.tmp" for "model.safetensors"), forces it to
// the storage device, then renames that file to `path` (replacing what is there).
// `lock` is the lock on `path`, which the task holds to its end: it is the one
// writer of `path`, and so first removes what writers killed mid-way left. `total`
// is the announced body size, 0 when unknown; `digest` the body's hash when the hub
// named one. A body of another length or hash is refused before the rename. Every
// chunk yields one Progress, and the run ends with Done or Error; every message
// waits for room in `progress`, and a receiver that has gone is ignored: the file
// is still written and renamed. A run that does not get that far removes its
// partial file. File operations run on the runtime's blocking pool. Spawned on
// `rt`, never awaited.
void download_file(runtime::Runtime& rt, std::unique_ptr<BodyStream> body, std::filesystem::path path,
                   std::uint64_t total, std::optional<ContentDigest> digest,
                   runtime::Sender<FileProgress> progress, FileLock lock);

} // namespace talmoro::download
