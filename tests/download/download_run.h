// Runs the model download task to its end and keeps what it said, for the tests.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "download/model_download.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace talmoro::testing {

// A status as a short readable text: "Text:Checking cache...", "Started:42",
// "Progress:65535", "Finalizing", "Error:...".
inline std::string describe(const download::DownloadStatus& status) {
  using S = download::DownloadStatus;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::Text>) return "Text:" + v.text;
        if constexpr (std::is_same_v<V, S::Started>) return "Started:" + std::to_string(v.total);
        if constexpr (std::is_same_v<V, S::Progress>) return "Progress:" + std::to_string(v.fraction);
        if constexpr (std::is_same_v<V, S::Finalizing>) return "Finalizing";
        if constexpr (std::is_same_v<V, S::Error>) return "Error:" + v.text;
      },
      status.value);
}

struct DownloadRun {
  std::vector<std::string> statuses;              // described, progress included
  std::optional<download::DownloadResult> result; // none when no result was sent

  // The statuses without the Progress ones.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& s : statuses)
      if (!s.starts_with("Progress:")) out.push_back(s);
    return out;
  }
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& s : statuses)
      if (s.starts_with("Progress:")) out.push_back(std::stoi(s.substr(9)));
    return out;
  }
  std::string result_text() const {
    if (!result) return "<no result>";
    return *result ? "<model paths>" : result->error();
  }
};

// Spawns the task on a runtime of its own and reads its status channel as the event
// router would, until the task has ended.
inline DownloadRun run_download() {
  runtime::Runtime rt;
  auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
  auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
  rt.spawn([&rt, result_tx = std::move(result_tx), status_tx = std::move(status_tx)]() mutable {
    download::run_model_download(rt, std::move(result_tx), std::move(status_tx));
  });
  DownloadRun run;
  while (auto status = status_rx.recv())
    run.statuses.push_back(describe(*status));
  if (auto r = result_rx.recv()) run.result = std::move(*r);
  return run;
}

} // namespace talmoro::testing
