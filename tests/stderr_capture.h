// Standard error into a file while the capture lives; readable at any moment.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace talmoro::testing {

class StderrCapture {
public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    // Flushing first sends text buffered before the capture to the old stderr, not to the file.
    std::fflush(stderr);
    // Keeps a duplicate of the original descriptor for the destructor to put back.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    // Flushing here lands buffered text in the file before stderr is restored.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // Copies are deleted because two destructors would restore and close the same saved descriptor.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string contents() const {
    // Pushes text still held in stdio's buffer into the file before it is read.
    std::fflush(stderr);
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until the captured text holds `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Rereads the whole file every 20 ms until the text appears or the deadline has passed.
    while (contents().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

private:
  std::filesystem::path file_;
  int saved_ = -1;
};

} // namespace talmoro::testing
