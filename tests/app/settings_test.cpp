/*
 * Tests the settings reader, writer and file handling at three levels. parse_config is checked
 * against a table of texts, format_config against exact bytes, and load_config and save_config
 * against a real file under a temporary folder. config_path is checked for which environment
 * variables it reads and in what order. load_config gives the defaults whenever the file is
 * missing, unreadable, too large, not a regular file or invalid in any part. save_config gives the
 * test no error to see when it cannot write.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "env_guard.h"
#include "special_files.h"
#include "temp_dir.h"

using namespace talmoro::app;
using talmoro::testing::EnvGuard;
using talmoro::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// format_config writes this as two nulls and false, so the defaults are no last device, no
// inference device and preload off.
const AppConfig kDefaults{};

// Fields go in the order last_device, inference_device, preload, matching the keys the writer
// emits.
AppConfig cfg(std::optional<std::string> dev, std::optional<InferenceDevice> inf, bool preload) {
  return AppConfig{std::move(dev), inf, preload};
}

// The name is streamed into the failure message so a failing row can be found in the table.
struct ParseCase {
  const char* name;
  std::string text;
  AppConfig expected; // the defaults where the file is invalid
};

// One bad part rejects the whole text, not only that key: "partly valid" keeps a good last_device
// yet expects the defaults. The array form is positional, so fewer than three elements leave the
// rest at their defaults and a fourth element rejects the text.
TEST(Settings, ReaderFollowsTheFileRules) {
  const InferenceDevice cpu = InferenceDevice::Cpu{};
  const ParseCase cases[] = {
      {"empty file", "", kDefaults},
      {"whitespace only", " \n\t\r\n", kDefaults},
      {"empty object", "{}", kDefaults},
      {"empty array", "[]", kDefaults},
      {"array of null, Cpu, true", R"([null, "Cpu", true])", cfg(std::nullopt, cpu, true)},
      {"short array", R"(["Mic"])", cfg("Mic", std::nullopt, false)},
      {"array too long", R"([null, null, false, 1])", kDefaults},
      {"unknown key skipped", R"({"preload": true, "volumes": [1, 2, 3]})",
       cfg(std::nullopt, std::nullopt, true)},
      {"unknown key with any value", R"({"x": {"y": [{"z": null}]}, "last_device": "A"})",
       cfg("A", std::nullopt, false)},
      {"keys are case-sensitive", R"({"Preload": 5, "preload": true})",
       cfg(std::nullopt, std::nullopt, true)},
      {"duplicate key", R"({"preload": true, "preload": true})", kDefaults},
      {"duplicate unknown key", R"({"a": 1, "a": 2})", kDefaults},
      {"Gpu without ordinal", R"({"inference_device": "Gpu"})", kDefaults},
      {"cpu in lower case", R"({"inference_device": "cpu"})", kDefaults},
      {"Cpu object with a value", R"({"inference_device": {"Cpu": 5}})", kDefaults},
      {"Cpu object with null", R"({"inference_device": {"Cpu": null}})", cfg(std::nullopt, cpu, false)},
      {"Cpu string", R"({"inference_device": "Cpu"})", cfg(std::nullopt, cpu, false)},
      {"Gpu 1", R"({"inference_device": {"Gpu": 1}})", cfg(std::nullopt, InferenceDevice::Gpu{1}, false)},
      {"Gpu max u64", R"({"inference_device": {"Gpu": 18446744073709551615}})",
       cfg(std::nullopt, InferenceDevice::Gpu{18446744073709551615ull}, false)},
      {"Gpu past u64", R"({"inference_device": {"Gpu": 18446744073709551616}})", kDefaults},
      {"Gpu -1", R"({"inference_device": {"Gpu": -1}})", kDefaults},
      {"Gpu 1.5", R"({"inference_device": {"Gpu": 1.5}})", kDefaults},
      {"Gpu as string", R"({"inference_device": {"Gpu": "1"}})", kDefaults},
      {"two variant keys", R"({"inference_device": {"Gpu": 1, "Cpu": null}})", kDefaults},
      {"variant key twice", R"({"inference_device": {"Gpu": 1, "Gpu": 1}})", kDefaults},
      {"empty variant object", R"({"inference_device": {}})", kDefaults},
      {"unknown variant", R"({"inference_device": {"Tpu": 0}})", kDefaults},
      {"inference_device a number", R"({"inference_device": 0})", kDefaults},
      {"preload null", R"({"preload": null})", kDefaults},
      {"preload a string", R"({"preload": "true"})", kDefaults},
      {"last_device a number", R"({"last_device": 3})", kDefaults},
      {"partly valid", R"({"last_device": "Mic", "preload": 1})", kDefaults},
      {"text after the object", "{\"preload\": true} x", kDefaults},
      {"second value", "{} {}", kDefaults},
      {"trailing line breaks", "{\"preload\": true}\n\r\n", cfg(std::nullopt, std::nullopt, true)},
      {"byte-order mark", "\xEF\xBB\xBF{\"preload\": true}", kDefaults},
      {"top-level string", R"("Cpu")", kDefaults},
      {"top-level null", "null", kDefaults},
      {"invalid UTF-8 in a string", "{\"last_device\": \"\xC3\x28\"}", kDefaults},
      {"invalid UTF-8 outside strings", "{\"preload\": true}\xFF", kDefaults},
      {"comment", "{\"preload\": true /* no */}", kDefaults},
      {"trailing comma", "{\"preload\": true,}", kDefaults},
  };
  for (const auto& c : cases) {
    // value_or maps a rejected text (nullopt) to the defaults, so a row cannot tell "{}" from a
    // rejected text. Both compare equal to kDefaults.
    EXPECT_EQ(parse_config(c.text).value_or(kDefaults), c.expected) << c.name;
  }
}

// The layout is fixed: two-space indent, keys in field order and no final line break. Cpu is
// written as a bare string and Gpu as a one-key object holding the ordinal.
TEST(Settings, WriterProducesTheFileFormatByteForByte) {
  EXPECT_EQ(format_config(kDefaults), "{\n"
                                      "  \"last_device\": null,\n"
                                      "  \"inference_device\": null,\n"
                                      "  \"preload\": false\n"
                                      "}");
  EXPECT_EQ(format_config(cfg("Headset", InferenceDevice::Gpu{0}, true)), "{\n"
                                                                          "  \"last_device\": \"Headset\",\n"
                                                                          "  \"inference_device\": {\n"
                                                                          "    \"Gpu\": 0\n"
                                                                          "  },\n"
                                                                          "  \"preload\": true\n"
                                                                          "}");
  EXPECT_EQ(format_config(cfg(std::nullopt, InferenceDevice::Cpu{}, false)),
            "{\n  \"last_device\": null,\n  \"inference_device\": \"Cpu\",\n  \"preload\": false\n}");
  EXPECT_EQ(format_config(cfg(std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 14), std::nullopt, false)),
            "{\n  \"last_device\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\",\n"
            "  \"inference_device\": null,\n  \"preload\": false\n}");
}

class SettingsFile : public ::testing::Test {
protected:
  // With APPDATA inside the temporary folder, config_path resolves to the path that file() builds,
  // so no test touches the user's real settings.
  void SetUp() override { env.set("APPDATA", dir.path().string()); }
  fs::path file() const { return dir.path() / "talmoro" / "config.json"; }
  // Binary mode keeps the bytes exact on Windows, where text mode would turn \n into \r\n; read()
  // mirrors this for byte comparisons.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir;
  EnvGuard env;
};

TEST_F(SettingsFile, NoFileGivesDefaultsAndTheFirstSaveCreatesFolderAndFile) {
  EXPECT_EQ(config_path(), file());
  EXPECT_EQ(load_config(), kDefaults);
  // Loading must create nothing; only a save creates the folder and the file.
  EXPECT_FALSE(fs::exists(file().parent_path()));
  save_config(kDefaults);
  EXPECT_EQ(read(), format_config(kDefaults));
}

TEST_F(SettingsFile, RoundTripKeepsAwkwardDeviceNames) {
  // Quotes, backslashes, control characters, non-ASCII text and the empty string all survive a
  // save and a load. The empty name comes back as a present empty string, not as nullopt.
  const std::string names[] = {"Mic \"USB\"", "C:\\Devices\\Mic", "tab\there\nline\x01",
                               "Mikrofon (Röde) 麦克风", ""};
  for (const auto& name : names) {
    const AppConfig config = cfg(name, InferenceDevice::Gpu{7}, true);
    save_config(config);
    EXPECT_EQ(load_config(), config) << name;
  }
  // A later save with no device and Cpu must replace the earlier Gpu 7 values, not merge with
  // them.
  save_config(cfg(std::nullopt, InferenceDevice::Cpu{}, false));
  EXPECT_EQ(load_config(), cfg(std::nullopt, InferenceDevice::Cpu{}, false));
}

TEST_F(SettingsFile, SaveReplacesTheWholeFile) {
  // This file is 5017 bytes, longer than what save writes. Any leftover tail would make read()
  // differ from the formatted text.
  write(std::string(5000, ' ') + "{\"preload\": true}");
  EXPECT_TRUE(load_config().preload);
  save_config(kDefaults);
  EXPECT_EQ(read(), format_config(kDefaults));
}

TEST_F(SettingsFile, BadFilesGiveDefaultsWithoutACrash) {
  // A fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::string random_bytes(4096, '\0');
  for (auto& c : random_bytes)
    c = static_cast<char>(rng());
  // The rows cover a UTF-16 byte-order mark, 200000-deep nesting at the top and under known keys,
  // and a duplicate key hidden behind a 10 MiB string. They also cover a truncated literal and a
  // file just over one MiB.
  const std::string bad[] = {
      random_bytes,
      "\xFF\xFE{\"preload\": true}",
      std::string(200000, '[') + std::string(200000, ']'),
      "{\"inference_device\": {\"Gpu\": " + std::string(200000, '[') + std::string(200000, ']') + "}}",
      "{\"last_device\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
      "{\"preload\": true, \"pad\": \"" + std::string(10 * 1024 * 1024, 'a') + "\", \"preload\": false}",
      "{\"preload\": tru",
      // Real settings take about a hundred bytes: more than a megabyte is refused unread.
      "{\"pad\": \"" + std::string(1024 * 1024, 'a') + "\", \"preload\": true}",
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    write(bad[i]);
    EXPECT_EQ(load_config(), kDefaults) << "case " << i;
  }
  // Deep nesting under an unknown key is skipped; a large but valid file still reads.
  write("{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"preload\": true}");
  EXPECT_TRUE(load_config().preload);
  // This text is 28 bytes, so padding with 1048576 minus 28 'a's makes a file of exactly 1048576
  // bytes. That size must still load, while the case above, a little over it, is refused.
  const std::string pad = "{\"pad\": \"\", \"preload\": true}";
  write("{\"pad\": \"" + std::string(1024 * 1024 - pad.size(), 'a') + "\", \"preload\": true}");
  EXPECT_TRUE(load_config().preload);
  // A folder where the file should be.
  fs::remove(file());
  // A directory at the file's own path must give the defaults on load and must not throw on save.
  fs::create_directories(file());
  EXPECT_EQ(load_config(), kDefaults);
  save_config(cfg("A", std::nullopt, true)); // fails, silently
}

#ifndef _WIN32
// A FIFO would block the start-up for ever, and a link to /dev/zero would read
// without end.
TEST_F(SettingsFile, APathThatIsNotARegularFileGivesDefaults) {
  using namespace std::chrono_literals;
  fs::create_directories(file().parent_path());
  for (auto kind : {talmoro::testing::Special::Fifo, talmoro::testing::Special::LinkToDevZero}) {
    ASSERT_TRUE(talmoro::testing::make_special(kind, file()));
    // This starts from a non-default value, so the later check proves that load_config both ran
    // and returned the defaults.
    AppConfig loaded = cfg("not read", std::nullopt, true);
    // returns_within fails the test if load_config has not returned after 20 seconds on a FIFO or
    // on a link to /dev/zero.
    EXPECT_TRUE(talmoro::testing::returns_within(20s, file(), [&] { loaded = load_config(); }))
        << talmoro::testing::special_name(kind);
    EXPECT_EQ(loaded, kDefaults) << talmoro::testing::special_name(kind);
  }
}
#endif

// The reader's time grows with the file, not with its square: a value of many
// entries reads at once.
TEST(Settings, ReaderTakesManyEntriesInOnePass) {
  // Each entry is an empty object, so 150000 of them make an object where last_device must be a
  // string. The text is rejected, and the test compares the raw nullopt, not the defaults.
  std::string objects = "{\"last_device\": {";
  for (int i = 0; i < 150'000; ++i)
    objects += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  EXPECT_EQ(parse_config(objects + "}}"), std::nullopt);
}

// With none of the three variables set there is no path, so load gives the defaults and save has
// nothing to write to.
TEST(SettingsPath, WithoutAnApplicationDataFolderNothingIsReadOrWritten) {
  EnvGuard env;
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_EQ(load_config(), kDefaults);
  save_config(cfg("A", std::nullopt, true)); // nothing to write to
}

// APPDATA wins over XDG_CONFIG_HOME, which wins over HOME/.config. A trailing slash on APPDATA
// adds no empty path part.
TEST(SettingsPath, LinuxFallsBackToTheConfigFolderOnlyWithoutAppdata) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG_CONFIG_HOME and HOME fallback is Linux's: Windows has none";
#endif
  EnvGuard env;
  env.unset("APPDATA");
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(config_path(), fs::path("/xdg/talmoro/config.json"));
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/home/u");
  EXPECT_EQ(config_path(), fs::path("/home/u/.config/talmoro/config.json"));
  env.set("APPDATA", "/roaming/");
  EXPECT_EQ(config_path(), fs::path("/roaming/talmoro/config.json"));
  // A value that is not valid UTF-8 gives no path at all rather than a changed one.
  env.set("APPDATA", "/bad\xFF");
  EXPECT_EQ(config_path(), std::nullopt);
}

// An empty APPDATA is used as given, so the path is relative and the file lands in whatever the
// working directory is at save time.
TEST(SettingsPath, EmptyAppdataIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  EnvGuard env;
  env.set("APPDATA", "");
  EXPECT_EQ(config_path(), fs::path("talmoro") / "config.json");
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  save_config(cfg("Rel", std::nullopt, false));
  EXPECT_EQ(load_config().last_device, "Rel");
  // The old working directory is restored before the existence check, and before dir is removed
  // when it goes out of scope.
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::exists(dir.path() / "talmoro" / "config.json"));
}

TEST(SettingsPath, AFolderThatCannotBeCreatedIsIgnored) {
  TempDir dir;
  EnvGuard env;
  // blocker is a plain file, so the talmoro folder cannot be made under it. The save fails without
  // a throw, and the load gives the defaults.
  std::ofstream(dir.path() / "blocker") << "a file, not a folder";
  env.set("APPDATA", (dir.path() / "blocker").string());
  save_config(cfg("A", std::nullopt, true));
  EXPECT_EQ(load_config(), kDefaults);
}

} // namespace
