// The model files: the quick start-up lookup and the download task that fetches what
// is missing, reporting its progress.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_error.h"
#include "download/download_status.h"
#include "download/file_download.h"
#include "download/file_writer.h"
#include "download/model_paths.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace talmoro::download {

// The speech model's repository on the hub.
inline constexpr std::string_view kModelId = "openai/whisper-large-v3-turbo";

// The one result of the download: the model files, or the text of the error that
// ended it.
using DownloadResult = std::expected<ModelPaths, std::string>;

// "model.safetensors" in the folder "downloads" of the hub's cache folder.
std::expected<std::filesystem::path, std::string> weights_path();

// The three model files when the weights are already downloaded and the hub
// client's cache holds "config.json" and "tokenizer.json"; none otherwise. Looks at
// the file system only, never the network (the window waits for it at start-up);
// reports nothing.
std::optional<ModelPaths> find_cached_model(std::string_view model_id);

// The download task, for the runtime: fetches the weights of kModelId when they are
// missing, then "config.json" and "tokenizer.json" through the hub client, sending
// status messages on `status` as it goes and exactly one value on `result`. Messages
// that cannot be delivered are dropped.
void run_model_download(runtime::Runtime& rt, runtime::OneshotSender<DownloadResult> result,
                        runtime::Sender<DownloadStatus> status);

// A download that is under way: the file task's messages, and the size the server
// announced (0 when it announced none).
struct StartedDownload {
  runtime::Receiver<FileProgress> progress;
  std::uint64_t total = 0;
};

// The status while another running copy of the program downloads the weights.
inline constexpr std::string_view kWaitingText = "Waiting for another download of the model...";

// The error of a file task that ended without saying how: it died, or never ran.
inline constexpr std::string_view kNoOutcomeText = "the file task ended before the weights were saved";

// Passes the file task's messages on as status messages until its outcome, which
// it returns. A channel that closes before Done or Error is an error: the file is
// not there.
std::expected<void, DownloadError> relay_file_progress(runtime::Receiver<FileProgress>& progress,
                                                       runtime::Sender<DownloadStatus>& status);

// Sends a GET for `url`, checks the status and spawns the file task that writes the
// body to `folder`/`file_name`, held to the length and the hash that the server
// named, and holding `lock` (the lock on that file) to its end; returns without
// waiting for the body.
std::expected<StartedDownload, DownloadError> start_download(runtime::Runtime& rt, const std::string& url,
                                                             const std::filesystem::path& folder,
                                                             std::string_view file_name, FileLock lock);

} // namespace talmoro::download
