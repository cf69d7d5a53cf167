// The capture thread with no sound server to reach, beside a download from the
// loopback hub of the download tests: its tries to connect must leave the program's
// own files alone, whatever descriptor they hold.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "audio/audio_handle.h"
#include "download_run.h"
#include "env_guard.h"
#include "hub_server.h"
#include "read_file.h"
#include "temp_dir.h"

namespace talmoro::audio {
namespace {

using namespace std::chrono_literals;
namespace tt = talmoro::testing;

// Standard input closed for the scope: descriptor 0 is then the first one any
// open() gets, as in a program started with it closed.
class StandardInputClosed {
public:
  StandardInputClosed() : saved_(::dup(STDIN_FILENO)) { ::close(STDIN_FILENO); }
  ~StandardInputClosed() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StandardInputClosed(const StandardInputClosed&) = delete;
  StandardInputClosed& operator=(const StandardInputClosed&) = delete;

private:
  int saved_;
};

// The file behind descriptor 0 (device and inode), while it is open.
std::optional<std::pair<dev_t, ino_t>> descriptor_0() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

TEST(NoSoundServer, ADownloadArrivesWholeWhileTheServerIsTriedOverAndOver) {
  tt::HubServer hub;
  if (!hub.missing_program().empty()) GTEST_SKIP() << hub.error();
  ASSERT_TRUE(hub.running()) << hub.error();
  tt::TempDir dir;
  tt::EnvGuard env;
  // No server anywhere, and none started on demand.
  { std::ofstream(dir.path() / "client.conf") << "autospawn = no\n"; }
  env.set("HOME", dir.path().string());
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  env.set("PULSE_CLIENTCONFIG", (dir.path() / "client.conf").string());
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "no-server").string());
  env.set("SSL_CERT_FILE", hub.ca_file().string());
  env.set("HF_HUB_CACHE", (dir.path() / "cache").string());
  env.unset("HF_HOME");
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.unset(proxy);
  constexpr std::size_t kSize = 3'000'000;
  env.set("HF_ENDPOINT", hub.endpoint("gate-held-" + std::to_string(kSize)));

  std::optional<tt::DownloadRun> run;
  {
    StandardInputClosed closed;
    // The download first, so that its connection and file take the lowest numbers,
    // descriptor 0 among them; half the body is written, the rest held back.
    std::thread download([&] { run = tt::run_download(); });
    const auto partial_written = [&] {
      std::error_code ignored;
      for (const auto& entry :
           std::filesystem::directory_iterator(dir.path() / "cache" / "downloads", ignored))
        if (entry.file_size(ignored) > 0) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !partial_written(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(partial_written()) << "the download did not begin";
    const auto held = descriptor_0();
    EXPECT_TRUE(held) << "the download holds no descriptor 0";

    // Meanwhile the server is tried far more often than on the program's own
    // schedule, to give a stray close every chance to hit the download.
    auto [sender, events] = runtime::unbounded<AudioEvent>();
    auto handle = AudioHandle::spawn(
        std::move(sender),
        {.refresh_interval = 20ms, .first_reconnect_delay = 10ms, .longest_reconnect_delay = 20ms});
    auto first = events.recv_timeout(10s);
    EXPECT_TRUE(first && *first == AudioEvent(AudioEvent::Devices{{"(No devices found)"}}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(descriptor_0(), held) << "descriptor 0 was closed under the download";
    hub.open_gate("held");
    download.join();
  }

  ASSERT_TRUE(run && run->result && *run->result) << (run ? run->result_text() : "no run");
  EXPECT_EQ(tt::read_file((*run->result)->weights), tt::HubServer::weights_body(kSize));
}

} // namespace
} // namespace talmoro::audio
