// make-test-model KIND DIR [TOKEN...]: writes a model folder for tests or benchmarks.
//   tiny DIR             small random weights
//   scripted DIR TOKEN…  greedy output is the given tokens (texts of the test tokenizer,
//                        or <0xHH> for the token of byte HH)
//   full DIR             random weights in the full-size shapes (1.6 GB)
#include <cstdio>
#include <string>
#include <vector>

#include "test_models.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

// The arguments in UTF-8. Windows hands main() its arguments in the ANSI code page,
// which cannot hold the tokenizer's texts ("Ġhello"), so there they are read again
// from the UTF-16 command line.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; wide && i < count && i < argc; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.resize(arg.size() - 1);
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

} // namespace

int main(int argc, char** argv) {
  using namespace talmoro::tools;
  const std::vector<std::string> args = utf8_arguments(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: make-test-model tiny|scripted|full DIR [TOKEN...]\n");
    return 2;
  }
  const std::string& kind = args[1];
  const std::filesystem::path dir(std::u8string(args[2].begin(), args[2].end()));
  std::expected<void, std::string> result;
  if (kind == "tiny") {
    result = write_random_model(dir, kTinyShape, 1);
  } else if (kind == "full") {
    result = write_random_model(dir, kFullShape, 2);
  } else if (kind == "scripted") {
    result = write_scripted_model(dir, std::vector<std::string>(args.begin() + 3, args.end()));
  } else {
    std::fprintf(stderr, "make-test-model: unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (!result) {
    std::fprintf(stderr, "make-test-model: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
