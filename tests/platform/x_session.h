// A private X display for one test program: its own Xvfb on a display number that
// Xvfb picks itself, optionally a trayer as the notification area, and helpers to
// run xdotool against it. Every child process is killed when the session ends, and
// also when the test program ends or dies, so nothing outlives a failed test (a
// program whose other threads stay connected to the display to the end can leave
// the stop to that).
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talmoro::testing {

inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Polls `done` every 20 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class XSession {
public:
  XSession() = default;
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession() { stop(); }

  // Starts Xvfb and sets DISPLAY to it. Gives an error text on failure.
  std::optional<std::string> start() {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const std::string fd_arg = std::to_string(fds[1]);
    const pid_t pid =
        spawn({"Xvfb", "-displayfd", fd_arg, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return "cannot start Xvfb";
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (number.empty()) return "Xvfb did not report a display";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    xlib_ = XOpenDisplay(display_.c_str());
    if (!xlib_) return "cannot connect to " + display_;
    return std::nullopt;
  }

  // Starts trayer and waits until it owns the system tray selection.
  std::optional<std::string> start_tray() {
    if (spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
               "--heighttype", "pixel", "--height", "32"}) < 0) {
      return "cannot start trayer";
    }
    const Atom selection = XInternAtom(xlib_, "_NET_SYSTEM_TRAY_S0", False);
    if (!wait_until([&] { return XGetSelectionOwner(xlib_, selection) != None; }, std::chrono::seconds(10))) {
      return "trayer did not take the system tray";
    }
    return std::nullopt;
  }

  // Runs a program to its end on this display; true when it exits with status 0.
  bool run(const std::vector<std::string>& args) const {
    const pid_t pid = spawn(args, -1, false);
    if (pid < 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void stop() {
    if (xlib_) XCloseDisplay(xlib_);
    xlib_ = nullptr;
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    children_.clear();
  }

  Display* xlib() const { return xlib_; }
  const std::string& display() const { return display_; }

private:
  // fork + exec; the child does only async-signal-safe work, since the test program
  // may run other threads (GTK's) when it forks.
  pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1, bool track = true) const {
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
      if (pid > 0 && track) children_.push_back(pid);
      return pid;
    }
    // Die with the test program; keep only stdio (and the fd Xvfb reports on).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  mutable std::vector<pid_t> children_;
  std::string display_;
  Display* xlib_ = nullptr;
};

// A plain top-level window with a title, as the program's window stands in tests.
inline Window make_test_window(Display* display, const std::string& title, int x = 100, int y = 100) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 200, 150, 0, 0, 0);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

inline bool is_mapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

} // namespace talmoro::testing
