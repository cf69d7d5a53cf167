#include "hub_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace talmoro::testing {

namespace {

// Looks in each PATH entry for an executable of that name; empty entries are skipped rather than
// read as the current folder.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Output is thrown away; only an exit status of zero from the shell counts as success.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, and optionally a certificate for 127.0.0.1 signed by it.
bool make_ca(const fs::path& dir, const std::string& name) {
  const std::string d = dir.string();
  // A self-signed P-256 certificate, valid for two days, written as NAME.key and NAME.pem in the
  // folder.
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
             name + "' -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
}

bool make_server_cert(const fs::path& dir, const std::string& ca) {
  const std::string d = dir.string();
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  // First a key and a signing request for localhost, then the request signed by the named CA with
  // the subject names from server.ext. The second step runs only if the first succeeded.
  return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
             "-keyout " +
             d + "/server.key -out " + d + "/server.csr") &&
         run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
             "/" + ca + ".key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
}

} // namespace

HubServer::HubServer() {
  // missing_ is set only when a program is absent, so the caller can tell a skip from a real
  // failure.
  for (const char* program : {"python3", "openssl"}) {
    if (!on_path(program)) {
      missing_ = program;
      error_ = std::string(program) + " is not installed";
      return;
    }
  }
  const fs::path& d = dir_.path();
  // The gates folder goes to the script as its last argument; open_gate writes files into it.
  fs::create_directories(d / "gates");
  if (!make_ca(d, "ca") || !make_ca(d, "foreign") || !make_server_cert(d, "ca")) {
    error_ = "openssl could not make the test certificates";
    return;
  }
  ca_file_ = d / "ca.pem";
  foreign_ca_file_ = d / "foreign.pem";

  int out[2];
  if (::pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end, and both original descriptors are
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string script = std::string(TALMORO_SOURCE_DIR) + "/tests/download/hub_server.py";
  std::vector<std::string> args = {"python3", script, (d / "server.pem").string(),
                                   (d / "server.key").string(), (d / "gates").string()};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Debian's python3 (what the project installs) starts fastest; any other on PATH
  // serves as well.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, python, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    error_ = "python3 could not be started";
    return;
  }
  pid_ = pid;

  // The first line is the two ports.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline arrives. Each poll waits at most 10 s, and a read error or end of file
  // ends the loop early.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream ports(line);
  // A missing or unreadable port leaves that port at zero; either one being zero marks the start
  // as failed, though pid_ stays set so the destructor still stops the child.
  ports >> port_ >> plain_port_;
  if (port_ <= 0 || plain_port_ <= 0) {
    port_ = 0;
    error_ = "the test hub did not start";
  }
}

HubServer::~HubServer() {
  // Only a spawned child is signalled; waitpid then blocks until it has exited, so no zombie is
  // left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HubServer::endpoint(std::string_view scenario) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(scenario);
}

std::string HubServer::plain_endpoint(std::string_view scenario) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + "/" + std::string(scenario);
}

void HubServer::open_gate(std::string_view name) const {
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(dir_.path() / "gates" / std::string(name)) << "open\n";
}

std::string HubServer::weights_body(std::size_t size) {
  // The bytes repeat in a fixed cycle, so a test can rebuild the expected body from its size
  // alone.
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>(i % 251);
  return body;
}

std::string HubServer::small_file(std::string_view name) {
  // Any name other than config.json gets the second body.
  if (name == "config.json") return "{\"model_type\": \"whisper\", \"num_mel_bins\": 128}\n";
  return "{\"version\": \"1.0\", \"model\": {\"type\": \"BPE\"}}\n";
}

} // namespace talmoro::testing
