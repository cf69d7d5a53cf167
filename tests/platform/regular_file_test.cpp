/*
 * Checks read_regular_file. It returns a file's whole contents when they fit within a byte limit,
 * and otherwise an error text that starts with the path. It follows symbolic links, and it refuses
 * directories, devices, pipes and FIFOs without hanging on them.
 */
#include "platform/regular_file.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "special_files.h"
#include "temp_dir.h"

namespace talmoro::platform {
namespace {

namespace fs = std::filesystem;
using talmoro::testing::TempDir;

// Turns a success into "read N bytes", for example "read 100 bytes", so that an error check that
// unexpectedly succeeds still prints something comparable.
std::string error_of(const std::expected<std::string, std::string>& read) {
  return read ? "read " + std::to_string(read->size()) + " bytes" : read.error();
}

TEST(RegularFile, ReadsAWholeFileUpToTheLimit) {
  TempDir dir;
  const fs::path path = dir.path() / "file";
  const std::string text(100, 'x');
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(read_regular_file(path, 100), text);
  // The limit is inclusive: 100 bytes pass at a limit of 100 and fail at 99.
  EXPECT_EQ(error_of(read_regular_file(path, 99)), path_text(path) + " is larger than the limit of 99 bytes");
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  // An empty file passes even a limit of 0.
  EXPECT_EQ(read_regular_file(path, 0), "");
  // Only the prefix is checked, since the rest of the message comes from the system.
  EXPECT_TRUE(error_of(read_regular_file(dir.path() / "absent", 100)).starts_with("cannot open "));
#ifndef _WIN32
  EXPECT_EQ(error_of(read_regular_file(dir.path(), 100)), path_text(dir.path()) + " is a directory");
  // The model hub's cache keeps its files as links to blobs.
  std::ofstream(path, std::ios::binary) << text;
  // The link is read through to its target's contents.
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_EQ(read_regular_file(dir.path() / "link", 100), text);
  // A file whose size says nothing of what it holds: the limit holds all the same.
  EXPECT_FALSE(read_regular_file("/proc/self/status", 1 << 20)->empty());
  // With a 1 MiB limit the same file reads as non-empty, so this failure comes from the bytes
  // actually read, not from the reported size.
  EXPECT_EQ(error_of(read_regular_file("/proc/self/status", 16)),
            "/proc/self/status is larger than the limit of 16 bytes");
#endif
}

TEST(RegularFile, RefusesWhatIsNotARegularFile) {
#ifdef _WIN32
  // A device, and a pipe (opening it as a client does not wait).
  EXPECT_EQ(error_of(read_regular_file("NUL", 100)), "NUL is not a regular file");
  // The process id in the name keeps concurrent test runs from sharing one pipe.
  const std::wstring pipe = L"\\\\.\\pipe\\talmoro-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_of(read_regular_file(pipe, 100)), path_text(pipe) + " is not a regular file");
  // The server end stays open during the call so that the client open succeeds; it is closed only
  // afterwards.
  CloseHandle(server);
#else
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path path = dir.path() / "special";
  for (auto kind : {testing::Special::Fifo, testing::Special::LinkToDevZero}) {
    ASSERT_TRUE(testing::make_special(kind, path));
    std::string error;
    // The call runs under a 20 s guard: an open of a FIFO with no writer, or a read of /dev/zero,
    // would never end, so the refusal must come before any read.
    EXPECT_TRUE(testing::returns_within(20s, path, [&] { error = error_of(read_regular_file(path, 100)); }));
    EXPECT_EQ(error, path_text(path) + " is not a regular file") << testing::special_name(kind);
  }
#endif
}

} // namespace
} // namespace talmoro::platform
