// Runs the model download task to its end and keeps what it said, for the tests.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The task on a runtime of its own, its status channel read as the event router
// would. Dropping it ends the task as the program's end does.
class DownloadInProgress {
public:
  DownloadInProgress() : rt_(std::make_unique<runtime::Runtime>()) {
    auto [status_tx, status_rx] = runtime::bounded<download::DownloadStatus>(64);
    auto [result_tx, result_rx] = runtime::oneshot<download::DownloadResult>();
    status_ = std::move(status_rx);
    result_ = std::move(result_rx);
    runtime::Runtime& rt = *rt_;
    rt.spawn([&rt, result_tx = std::move(result_tx), status_tx = std::move(status_tx)]() mutable {
      download::run_model_download(rt, std::move(result_tx), std::move(status_tx));
    });
  }

  // Reads statuses until one of `texts` comes (true), the task ends or `timeout`
  // passes (false).
  bool wait_for(std::initializer_list<std::string_view> texts,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto status = status_.recv_timeout(deadline - std::chrono::steady_clock::now());
      if (!status) return false;
      run_.statuses.push_back(describe(*status));
      for (std::string_view text : texts)
        if (run_.statuses.back() == text) return true;
    }
    return false;
  }

  // Everything the task said, once it has ended.
  DownloadRun finish() {
    while (auto status = status_.recv())
      run_.statuses.push_back(describe(*status));
    if (auto r = result_.recv()) run_.result = std::move(*r);
    return std::move(run_);
  }

private:
  std::unique_ptr<runtime::Runtime> rt_;
  runtime::Receiver<download::DownloadStatus> status_;
  runtime::OneshotReceiver<download::DownloadResult> result_;
  DownloadRun run_;
};

// Runs the task to its end.
inline DownloadRun run_download() { return DownloadInProgress().finish(); }

} // namespace talmoro::testing
