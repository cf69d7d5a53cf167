// GPU discovery in a child process that loads a fake CUDA driver: the lines on
// standard error and the list it returns. On Linux the child's library path picks
// the stand-in (or a variant of it, or none); on Windows, under Wine, the stand-in
// is the nvcuda.dll in the System32 of the tests' own Wine prefix, so only the
// cases of the full stand-in run there.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tensor/cuda_backend.h"

#if !defined(_WIN32)
// POSIX declares no header for environ, so it is declared here; the POSIX run_probe copies it to
// build the child's environment.
extern char** environ;
#endif

namespace {

// What the child wrote to standard error and standard output, each read whole from its file once
// the child has exited.
struct Outcome {
  std::string stderr_text;
  std::string listed; // the probe's lines: ordinal, memory, compute capability, name
};

// Binary mode keeps the bytes as written, so on Windows each CR LF reaches the caller, which
// strips the CR itself.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#if defined(_WIN32)
// Runs the probe with the arguments `args` and the stand-in driver told `script`.
Outcome run_probe(const std::string&, const std::string& script, const std::vector<std::string>& args) {
  talmoro::testing::TempDir dir;
  const auto out = dir.path() / "out", err = dir.path() / "err";
  // The handles must be inheritable, and CreateProcessW below is told to inherit them, or the
  // child could not write to the two files.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto open = [&](const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out_file = open(out), err_file = open(err);
  EXPECT_NE(out_file, INVALID_HANDLE_VALUE);
  EXPECT_NE(err_file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // STARTF_USESTDHANDLES uses all three handles, so standard input is passed through unchanged.
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_file;
  startup.hStdError = err_file;
  // The child inherits the environment, script included.
  ::SetEnvironmentVariableA("FAKE_CUDA_SCRIPT", script.c_str());
  // The probe's path is quoted so that a blank in it does not split the command line.
  std::wstring command = L"\"" + std::filesystem::path(GPU_DISCOVERY_PROBE).wstring() + L"\"";
  for (const auto& arg : args) // none holds a quote or a blank
    command += L" " + std::filesystem::path(arg).wstring();
  PROCESS_INFORMATION process{};
  // No environment block is passed, so the child takes this process's environment, including
  // FAKE_CUDA_SCRIPT as set above.
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  EXPECT_TRUE(started) << "CreateProcessW failed: " << ::GetLastError();
  // Starts at 1 so that a child that never started also fails the exit-status check.
  DWORD status = 1;
  if (started) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(out_file);
  ::CloseHandle(err_file);
  // Errors first, then output, in the order of Outcome's fields.
  Outcome outcome{read_all(err), read_all(out)};
  EXPECT_EQ(status, 0u) << outcome.stderr_text;
  // Text mode turns each line end into CR LF.
  for (std::string* text : {&outcome.stderr_text, &outcome.listed})
    for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;)
      text->erase(at, 1);
  return outcome;
}
#else
// Runs the probe with the arguments `args`, `library_dir` first on its library path
// and the fake driver told `script`.
Outcome run_probe(const std::string& library_dir, const std::string& script,
                  const std::vector<std::string>& args) {
  talmoro::testing::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();

  // Any inherited LD_LIBRARY_PATH or FAKE_CUDA_SCRIPT is dropped so that the case's own values are
  // the only ones the child sees.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LD_LIBRARY_PATH=") && !entry.starts_with("FAKE_CUDA_SCRIPT="))
      env_text.emplace_back(entry);
  }
  env_text.push_back("LD_LIBRARY_PATH=" + library_dir);
  env_text.push_back("FAKE_CUDA_SCRIPT=" + script);
  // These pointers point into env_text, which must outlive the posix_spawn call.
  std::vector<char*> env;
  for (auto& e : env_text)
    env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptors 1 and 2 go to fresh files, truncated if they already exist, so output
  // from an earlier run cannot leak in.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = GPU_DISCOVERY_PROBE;
  // The arguments are copied because argv needs non-const char pointers.
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv = {program.data()};
  for (auto& arg : arg_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, which is why strerror takes rc.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  // The child must exit normally with status 0; on failure its standard error is shown.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(err);
  return {read_all(err), read_all(out)};
}
#endif

// The needs of kernels of compute capability 5.0 from CUDA 11.8.
const std::vector<std::string> kNeeds50 = {"--needs", "5.0", "11080"};

#if defined(_WIN32)
const std::string kStandInDir = ""; // unused: the driver is System32's
#else
// The build supplies the folder that holds the fake driver.
const std::string kStandInDir = FAKE_CUDA_DIR;
#endif

// A test case of the probe. By default the fake driver comes from kStandInDir and the arguments
// are kNeeds50, so most cases give only a name, a script and the two expected texts.
struct Case {
  std::string name;
  std::string script;
  std::string stderr_text;
  std::string listed;
  std::string library_dir = kStandInDir;
  std::vector<std::string> args = kNeeds50;
};

// Each case runs in its own child process, and SCOPED_TRACE tags any failure with the case's name.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_probe(c.library_dir, c.script, c.args);
    EXPECT_EQ(outcome.stderr_text, c.stderr_text);
    EXPECT_EQ(outcome.listed, c.listed);
  }
}

// 8 × 2^30 and 24 × 2^30 bytes, which the probe's log shows as 8.0 GB and 24.0 GB.
constexpr const char* k8GiB = "8589934592";
constexpr const char* k24GiB = "25769803776";

// Builds one script line for the fake driver. For example, device(k8GiB, "8.6", "A") gives "device
// 8589934592 8 6 A\n". `compute` must hold a '.'.
std::string device(const std::string& memory, const std::string& compute, const std::string& name) {
  std::string major = compute.substr(0, compute.find('.'));
  std::string minor = compute.substr(compute.find('.') + 1);
  return "device " + memory + " " + major + " " + minor + " " + name + "\n";
}

// A driver library that is not there, whether or not the machine has one.
TEST(GpuDiscovery, NoDriverMeansNoDevices) {
#if defined(_WIN32)
  // A name that no library folder holds.
  const std::string absent = "talmoro-absent-driver.dll";
#else
  const std::string absent = "libtalmoro-absent-driver.so.1";
#endif
  // The script would report a device, but the library never loads. The log then shows the init
  // failure with no error name, and the list is empty. The arguments replace kNeeds50, so no needs
  // are given.
  check({{"no driver library",
          "count 1\n" + device(k8GiB, "8.6", "A"),
          "[whisper] CUDA driver init failed\n",
          "",
          kStandInDir,
          {"--library", absent}}});
}

// In each script, the first line makes one driver step fail or report a count of none. Either way,
// every device line after it goes unlisted.
TEST(GpuDiscovery, DriverFailuresLeaveTheListEmpty) {
  check({
      {"init fails", "init 100\n" + device(k8GiB, "8.6", "A"),
       "[whisper] CUDA driver init failed: CUDA_ERROR_NO_DEVICE (no CUDA-capable device is detected)\n", ""},
      {"count fails", "count_error 999\n" + device(k8GiB, "8.6", "A"),
       "[whisper] cuDeviceGetCount failed: CUDA_ERROR_UNKNOWN (unknown error)\n", ""},
      {"no devices", "count 0\n", "", ""},
      {"negative count", "count -1\n" + device(k8GiB, "8.6", "A"), "", ""},
  });
}

// The list is sorted by total memory, largest first, with ties kept in ordinal order. 4294836224
// is 4 GiB less 128 KiB, which is still shown as 4.0 GB. Compute 5.0 passes the floor of 5.0 and
// 4.9 does not. An invalid byte, or a lead byte with no follower, each become U+FFFD, and a
// 200-byte name is cut to 128 bytes.
TEST(GpuDiscovery, AnnouncesEachDeviceAndListsLargestMemoryFirst) {
  check({
      {"8 GiB then 24 GiB", "count 2\n" + device(k8GiB, "8.6", "Card A") + device(k24GiB, "8.6", "Card B"),
       "[whisper] GPU 0: Card A (8.0 GB, compute 8.6)\n"
       "[whisper] GPU 1: Card B (24.0 GB, compute 8.6)\n",
       "1 25769803776 8.6 Card B\n"
       "0 8589934592 8.6 Card A\n"},
      {"equal memory keeps ordinal order",
       "count 4\n" + device(k8GiB, "7.5", "W") + device(k24GiB, "7.5", "X") + device(k8GiB, "7.5", "Y") +
           device(k24GiB, "7.5", "Z"),
       "[whisper] GPU 0: W (8.0 GB, compute 7.5)\n"
       "[whisper] GPU 1: X (24.0 GB, compute 7.5)\n"
       "[whisper] GPU 2: Y (8.0 GB, compute 7.5)\n"
       "[whisper] GPU 3: Z (24.0 GB, compute 7.5)\n",
       "1 25769803776 7.5 X\n3 25769803776 7.5 Z\n0 8589934592 7.5 W\n2 8589934592 7.5 Y\n"},
      {"below compute 5 announced, then skipped",
       "count 3\n" + device("4294836224", "3.7", "Old") + device("4294836224", "5.0", "Edge") +
           device(k8GiB, "4.9", "Almost"),
       "[whisper] GPU 0: Old (4.0 GB, compute 3.7)\n"
       "[whisper]   Skipped (compute 3.7 < 5.0)\n"
       "[whisper] GPU 1: Edge (4.0 GB, compute 5.0)\n"
       "[whisper] GPU 2: Almost (8.0 GB, compute 4.9)\n"
       "[whisper]   Skipped (compute 4.9 < 5.0)\n",
       "1 4294836224 5.0 Edge\n"},
      {"names as UTF-8, at most 128 bytes",
       "count 2\n" + device(k8GiB, "8.0", "Bad \xFF\xC3 name") + device(k8GiB, "8.0", std::string(200, 'N')),
       "[whisper] GPU 0: Bad \xEF\xBF\xBD\xEF\xBF\xBD name (8.0 GB, compute 8.0)\n"
       "[whisper] GPU 1: " +
           std::string(128, 'N') + " (8.0 GB, compute 8.0)\n",
       "0 8589934592 8.0 Bad \xEF\xBF\xBD\xEF\xBF\xBD name\n1 8589934592 8.0 " + std::string(128, 'N') +
           "\n"},
  });
}

// The kernels' PTX runs on GPUs of its target's compute capability and up, with a
// driver at least as new as the toolkit that wrote it.
TEST(GpuDiscovery, OffersOnlyWhatCanRunTheKernels) {
  // Kernels of compute 7.5 need a driver of version 13000 or newer. In the first case, GPUs below
  // 5.0 get the general message and those from 5.0 up to 7.5 get "of this build". In the second
  // case, driver 11040 shows as 11.4 (11040 / 1000, then 40 / 10), and K, which fails both the
  // driver and the compute tests, gets the compute message. When the version query fails, the
  // whole list stays empty, unless the probe has no needs to check.
  const std::vector<std::string> needs75 = {"--needs", "7.5", "13000"};
  check({
      {"compute below the target",
       "driver 13000\ncount 5\n" + device(k8GiB, "6.1", "P") + device(k8GiB, "7.5", "T") +
           device(k8GiB, "3.7", "K") + device(k8GiB, "7.2", "X") + device(k24GiB, "8.0", "A"),
       "[whisper] GPU 0: P (8.0 GB, compute 6.1)\n"
       "[whisper]   Skipped (compute 6.1 < 7.5 of this build)\n"
       "[whisper] GPU 1: T (8.0 GB, compute 7.5)\n"
       "[whisper] GPU 2: K (8.0 GB, compute 3.7)\n"
       "[whisper]   Skipped (compute 3.7 < 5.0)\n"
       "[whisper] GPU 3: X (8.0 GB, compute 7.2)\n"
       "[whisper]   Skipped (compute 7.2 < 7.5 of this build)\n"
       "[whisper] GPU 4: A (24.0 GB, compute 8.0)\n",
       "4 25769803776 8.0 A\n1 8589934592 7.5 T\n", kStandInDir, needs75},
      {"driver older than the toolkit",
       "driver 11040\ncount 2\n" + device(k8GiB, "8.6", "A") + device(k8GiB, "3.0", "K"),
       "[whisper] GPU 0: A (8.0 GB, compute 8.6)\n"
       "[whisper]   Skipped (driver 11.4 older than this build needs)\n"
       "[whisper] GPU 1: K (8.0 GB, compute 3.0)\n"
       "[whisper]   Skipped (compute 3.0 < 5.0)\n",
       ""},
      {"driver of the toolkit's own version", "driver 11080\ncount 1\n" + device(k8GiB, "5.2", "M"),
       "[whisper] GPU 0: M (8.0 GB, compute 5.2)\n", "0 8589934592 5.2 M\n"},
      {"driver version unknown", "fail version 0 999\ncount 1\n" + device(k8GiB, "8.6", "A"),
       "[whisper] cuDriverGetVersion failed: CUDA_ERROR_UNKNOWN (unknown error)\n", ""},
      {"a build without kernels asks nothing of the driver",
       "fail version 0 999\ncount 1\n" + device(k8GiB, "5.0", "M"),
       "[whisper] GPU 0: M (8.0 GB, compute 5.0)\n",
       "0 8589934592 5.0 M\n",
       kStandInDir,
       {"--no-needs"}},
  });

  // As the program runs it: with what this build's kernels need.
  const auto needs = talmoro::tensor::embedded_cuda_kernels_needs();
  // A build with no embedded kernels has nothing of its own to check here.
  if (!needs) return;
  const std::string target = fmt::format("{}.{}", needs->compute_major, needs->compute_minor);
  // This is the previous minor release. 12040 (12.4) gives 12030 (12.3), and 12000 (12.0) gives
  // 11090 (11.9), which the log shows as v / 1000 and v % 1000 / 10.
  const int v = needs->driver_version - (needs->driver_version % 1000 ? 10 : 910); // x.0 follows x-1.9
  check({
      {"this build's target and driver",
       fmt::format("driver {}\ncount 1\n", needs->driver_version) + device(k8GiB, target, "M"),
       fmt::format("[whisper] GPU 0: M (8.0 GB, compute {})\n", target),
       fmt::format("0 8589934592 {} M\n", target),
       kStandInDir,
       {}},
      {"a driver one release older",
       fmt::format("driver {}\ncount 1\n", v) + device(k8GiB, target, "M"),
       fmt::format("[whisper] GPU 0: M (8.0 GB, compute {})\n"
                   "[whisper]   Skipped (driver {}.{} older than this build needs)\n",
                   target, v / 1000, v % 1000 / 10),
       "",
       kStandInDir,
       {}},
  });
}

// A line "fail QUERY ORDINAL CODE" makes one query of one device return that code. The device is
// dropped with a message while the others stay listed. A code the driver cannot name is shown as a
// bare number.
TEST(GpuDiscovery, AFailedQueryDropsOnlyThatDevice) {
  const std::string three =
      "count 3\n" + device(k8GiB, "8.6", "A") + device(k24GiB, "8.6", "B") + device(k8GiB, "8.9", "C");
  check({
      {"name of ordinal 1", three + "fail name 1 101\n",
       "[whisper] GPU 0: A (8.0 GB, compute 8.6)\n"
       "[whisper] Failed to query GPU 1: CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)\n"
       "[whisper] GPU 2: C (8.0 GB, compute 8.9)\n",
       "0 8589934592 8.6 A\n2 8589934592 8.9 C\n"},
      {"handle, memory and the last query", three + "fail get 0 3\nfail memory 1 999\nfail minor 2 1\n",
       "[whisper] Failed to query GPU 0: CUDA_ERROR_NOT_INITIALIZED (initialization error)\n"
       "[whisper] Failed to query GPU 1: CUDA_ERROR_UNKNOWN (unknown error)\n"
       "[whisper] Failed to query GPU 2: CUDA_ERROR_INVALID_VALUE (invalid argument)\n",
       ""},
      {"a code the driver cannot name", three + "fail major 0 12345\n",
       "[whisper] Failed to query GPU 0: CUDA error 12345\n"
       "[whisper] GPU 1: B (24.0 GB, compute 8.6)\n"
       "[whisper] GPU 2: C (8.0 GB, compute 8.9)\n",
       "1 25769803776 8.6 B\n2 8589934592 8.9 C\n"},
  });
}

TEST(GpuDiscovery, AnOlderDriverLackingEntryPoints) {
#if defined(_WIN32)
  GTEST_SKIP() << "the tests' Wine prefix has only the full stand-in driver";
#else
  check({
      {"init fails, no error names", "init 100\n", "[whisper] CUDA driver init failed: CUDA error 100\n", "",
       FAKE_CUDA_MINIMAL_DIR},
      {"no error names", "count_error 999\n", "[whisper] cuDeviceGetCount failed: CUDA error 999\n", "",
       FAKE_CUDA_MINIMAL_DIR},
      {"no cuDeviceTotalMem_v2", "count 1\n" + device(k8GiB, "8.6", "A"),
       "[whisper] Failed to query GPU 0: the CUDA driver has no entry point cuDeviceTotalMem_v2\n", "",
       FAKE_CUDA_MINIMAL_DIR},
  });
#endif
}

} // namespace
