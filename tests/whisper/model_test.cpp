#include "whisper/model.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "safetensors_writer.h"
#include "special_files.h"
#include "temp_dir.h"
#include "tensor/cuda_test_support.h"

namespace talmoro::whisper {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::string_literals;

fs::path tiny(const char* file) { return fs::path(TALMORO_BUILD_DIR) / "test-models" / "tiny" / file; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The tiny model's files, with copies in a temporary folder that a test may spoil.
class ModelLoad : public ::testing::Test {
protected:
  void SetUp() override {
    paths_ = {dir_.path() / "config.json", tiny("model.safetensors"), dir_.path() / "tokenizer.json"};
    write(paths_.config, read(tiny("config.json")));
    write(paths_.tokenizer, read(tiny("tokenizer.json")));
  }

  void edit_config(const std::function<void(nlohmann::json&)>& change) {
    auto j = nlohmann::json::parse(read(paths_.config));
    change(j);
    write(paths_.config, j.dump());
  }

  void drop_added_tokens(std::initializer_list<std::string> names) {
    auto j = nlohmann::json::parse(read(paths_.tokenizer));
    auto& added = j["added_tokens"];
    for (auto& name : names)
      added.erase(std::remove_if(added.begin(), added.end(), [&](auto& t) { return t["content"] == name; }),
                  added.end());
    write(paths_.tokenizer, j.dump());
  }

  // The error text of a load that must fail, and what it wrote to standard error.
  std::string load_error(std::optional<std::uint64_t> gpu = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto model = WhisperModel::load(paths_, gpu);
    log_ = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(model);
    return model ? "" : model.error().message();
  }

  TempDir dir_;
  download::ModelPaths paths_;
  std::string log_;
};

TEST_F(ModelLoad, LoadsOnTheCpu) {
  edit_config([](auto& j) { j.erase("suppress_tokens"); });
  ::testing::internal::CaptureStderr();
  auto model = WhisperModel::load(paths_, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[whisper] Loading onto CPU\n");
  ASSERT_TRUE(model) << model.error().message();
  auto m = (*model)->lock();
  EXPECT_EQ(m->sot_token, 50258u);
  EXPECT_EQ(m->eot_token, 50257u);
  EXPECT_EQ(m->transcribe_token, 50360u);
  EXPECT_EQ(m->no_timestamps_token, 50364u);
  EXPECT_EQ(m->prev_token, 50362u);
  EXPECT_EQ(m->mel_filters.size(), 25728u);
  EXPECT_EQ(m->config.max_target_positions, 448u);
  EXPECT_TRUE(m->config.suppress_tokens.empty());
  EXPECT_TRUE(m->device.is_cpu());
}

// A GPU that is not there, as the stand-in driver reports it; a build without the
// CUDA back end fails before it asks the driver.
TEST_F(ModelLoad, GpuOrdinalThatCannotBeUsedFailsTheLoad) {
#ifdef _WIN32
  // The stand-in is in System32 only where the tests run under Wine.
  if (!testing::fake_cuda_loaded()) GTEST_SKIP() << "the stand-in CUDA driver is not in System32";
#else
  ASSERT_TRUE(testing::fake_cuda_loaded()) << "the stand-in CUDA driver is not loaded";
#endif
  testing::script_fake_cuda();
  auto error = load_error(1);
  EXPECT_EQ(log_, "[whisper] Loading onto GPU 1\n");
  if (tensor::embedded_cuda_kernels())
    EXPECT_EQ(error,
              "Tensor/weight error: CUDA error opening CUDA device 1: CUDA_ERROR_INVALID_DEVICE (invalid "
              "device ordinal)");
  else
    EXPECT_EQ(error, "Tensor/weight error: cannot use CUDA device 1: this build has no CUDA back end");
}

TEST_F(ModelLoad, ConfigurationErrors) {
  paths_.config = dir_.path() / "absent.json";
  EXPECT_TRUE(load_error().starts_with("IO error: cannot open ")) << load_error();
  EXPECT_EQ(log_, "[whisper] Loading onto CPU\n"); // written even though the load fails

  paths_.config = dir_.path() / "config.json";
  write(paths_.config, "\xff\xfe{}");
  EXPECT_TRUE(load_error().starts_with("IO error: ")) << load_error();

  write(paths_.config, read(tiny("config.json")));
  edit_config([](auto& j) { j.erase("max_target_positions"); });
  EXPECT_EQ(load_error(), "Config parse error: missing field `max_target_positions`");
  edit_config([](auto& j) { j["max_target_positions"] = -1; });
  EXPECT_TRUE(load_error().starts_with("Config parse error: ")) << load_error();
  write(paths_.config, "{\"d_model\": ");
  EXPECT_TRUE(load_error().starts_with("Config parse error: ")) << load_error();

  // A real configuration takes a few kilobytes; megabytes of it are refused unread.
  write(paths_.config, std::string(5 << 20, ' ') + read(tiny("config.json")));
  EXPECT_EQ(load_error(),
            "IO error: " + paths_.config.string() + " is larger than the limit of 4194304 bytes");
}

#ifndef _WIN32
// A FIFO at a model file's path would block the load for ever, and a link to
// /dev/zero would feed it without end: both are refused, as an error of the file's
// own step.
TEST_F(ModelLoad, FilesThatAreNotRegularFilesAreRefused) {
  using namespace std::chrono_literals;
  using testing::Special;
  const std::pair<fs::path download::ModelPaths::*, std::string> files[] = {
      {&download::ModelPaths::config, "IO error: "},
      {&download::ModelPaths::weights, "Tensor/weight error: "},
      {&download::ModelPaths::tokenizer, "Tokenizer load error: "},
  };
  const download::ModelPaths good = paths_;
  for (const auto& [file, prefix] : files) {
    for (Special kind : {Special::Fifo, Special::LinkToDevZero}) {
      SCOPED_TRACE(prefix + testing::special_name(kind));
      paths_ = good;
      paths_.*file = dir_.path() / "special";
      ASSERT_TRUE(testing::make_special(kind, paths_.*file));
      std::string error;
      EXPECT_TRUE(testing::returns_within(20s, paths_.*file, [&] { error = load_error(); }));
      EXPECT_EQ(error, prefix + (paths_.*file).string() + " is not a regular file");
    }
  }
}
#endif

TEST_F(ModelLoad, WeightErrors) {
  // A configuration that does not fit the weights.
  edit_config([](auto& j) { j["d_model"] = 64; });
  EXPECT_EQ(
      load_error(),
      "Tensor/weight error: tensor model.encoder.conv1.weight has shape [32, 128, 3], expected [64, 128, 3]");
  edit_config([](auto& j) {
    j["d_model"] = 32;
    j["decoder_attention_heads"] = 3;
  });
  EXPECT_TRUE(load_error().starts_with("Tensor/weight error: d_model 32 is not divisible")) << load_error();

  write(paths_.config, read(tiny("config.json")));
  paths_.weights = dir_.path() / "model.safetensors";
  tools::SafeTensorsWriter writer;
  writer.add("model.encoder.conv1.weight", tensor::DType::F16, {32, 128, 3});
  ASSERT_TRUE(writer.write(paths_.weights, [](auto&, auto) {}));
  EXPECT_EQ(load_error(), "Tensor/weight error: missing tensor model.encoder.conv1.bias");

  write(paths_.weights, "\x04\0\0\0\0\0\0\0{]]]"s);
  EXPECT_TRUE(load_error().starts_with("Tensor/weight error: ")) << load_error();
  // The weights come before the tokenizer.
  paths_.tokenizer = dir_.path() / "absent.json";
  EXPECT_TRUE(load_error().starts_with("Tensor/weight error: ")) << load_error();
}

TEST_F(ModelLoad, TokenizerErrors) {
  write(paths_.tokenizer, "{}");
  EXPECT_TRUE(load_error().starts_with("Tokenizer load error: ")) << load_error();

  write(paths_.tokenizer, read(tiny("tokenizer.json")));
  drop_added_tokens({"<|en|>"});
  EXPECT_EQ(load_error(), "Tokenizer load error: missing special token: <|en|>");

  write(paths_.tokenizer, read(tiny("tokenizer.json")));
  drop_added_tokens({"<|startofprev|>", "<|transcribe|>"});
  EXPECT_EQ(load_error(), "Tokenizer load error: missing special token: <|transcribe|>");
}

} // namespace
} // namespace talmoro::whisper
