// make-test-model KIND DIR [TOKEN...]: writes a model folder for tests or benchmarks.
//   tiny DIR             small random weights
//   scripted DIR TOKEN…  greedy output is the given tokens (texts of the test tokenizer)
//   full DIR             random weights in the full-size shapes (1.6 GB)
#include <cstdio>
#include <string>
#include <vector>

#include "test_models.h"

int main(int argc, char** argv) {
  using namespace talmoro::tools;
  if (argc < 3) {
    std::fprintf(stderr, "usage: make-test-model tiny|scripted|full DIR [TOKEN...]\n");
    return 2;
  }
  std::string kind = argv[1];
  std::filesystem::path dir = argv[2];
  std::expected<void, std::string> result;
  if (kind == "tiny") {
    result = write_random_model(dir, kTinyShape, 1);
  } else if (kind == "full") {
    result = write_random_model(dir, kFullShape, 2);
  } else if (kind == "scripted") {
    result = write_scripted_model(dir, std::vector<std::string>(argv + 3, argv + argc));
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
