// The loopback HTTPS model hub of the download tests: tests/download/hub_server.py,
// with a test CA and a server certificate that openssl makes for each run, and a
// second CA that vouches for nothing the server has.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "temp_dir.h"

namespace talmoro::testing {

class HubServer {
public:
  // Starts a server; on failure `error()` says why. A missing python3 or openssl is
  // reported by `missing_program()` so the caller can skip.
  HubServer();
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  bool running() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& missing_program() const { return missing_; }

  // The endpoint of one scenario (see hub_server.py): "https://127.0.0.1:PORT/scenario".
  std::string endpoint(std::string_view scenario) const;
  // The same answers over plain HTTP: "http://127.0.0.1:PORT/scenario".
  std::string plain_endpoint(std::string_view scenario) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& foreign_ca_file() const { return foreign_ca_file_; }
  // Lets a "gate-NAME-N" download send the rest of its body.
  void open_gate(std::string_view name) const;

  // What the server sends, for comparing.
  static constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
  static std::string weights_body(std::size_t size);
  static std::string small_file(std::string_view name);

private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path foreign_ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
  std::string error_;
  std::string missing_;
};

} // namespace talmoro::testing
