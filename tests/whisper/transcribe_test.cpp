/*
 * Runs encode_chunk and decode on model folders found by name under the build directory's
 * test-models. load caches each model for the whole test binary. transcribe encodes a constant
 * 30-second window, runs one decode, and keeps only decode's stderr as lines. The tests compare
 * the returned tokens, the end-of-text flag and the exact log lines.
 */
#include "whisper/transcribe.h"

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace talmoro::whisper {
namespace {

namespace fs = std::filesystem;

// A function-local static map keeps each loaded model by name, so every test after the first
// reuses it. The loader's own stderr is captured and dropped.
SharedModel load(const std::string& name) {
  static std::map<std::string, SharedModel> loaded;
  auto& slot = loaded[name];
  if (!slot) {
    fs::path dir = fs::path(TALMORO_BUILD_DIR) / "test-models" / name;
    ::testing::internal::CaptureStderr();
    auto model =
        WhisperModel::load({dir / "config.json", dir / "model.safetensors", dir / "tokenizer.json"}, {});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(model) << model.error().message();
    slot = *model;
  }
  return slot;
}

// Splits on newlines. A final newline adds no empty last line, so one logged line gives one
// element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

struct Pass {
  std::expected<DecodeResult, EngineError> result;
  std::vector<std::string> log;
};

// encode_chunk over a quiet window, then decode with the prompt; the log is what
// decode wrote.
Pass transcribe(const std::string& model_name, std::vector<std::uint32_t> prompt,
                std::optional<std::vector<std::uint32_t>> echo = std::nullopt) {
  auto guard = load(model_name)->lock();
  // The encode log reports 480000 samples as 30.0s, so 16000 samples make one second.
  std::vector<float> samples(480000, 0.01f);
  ::testing::internal::CaptureStderr();
  auto features = encode_chunk(*guard, samples);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(features);
  ::testing::internal::CaptureStderr();
  // With echo given, decode strips a leading echo of those tokens instead of an echo of the prompt
  // start.
  auto result = echo ? decode(*guard, *features, prompt, *echo) : decode(*guard, *features, prompt);
  return {std::move(result), lines(::testing::internal::GetCapturedStderr())};
}

// Ids of the test tokenizer that the logs show as " hello", " world" and " the".
constexpr std::uint32_t kHello = 256, kWorld = 257, kThe = 258;
using Tokens = std::vector<std::uint32_t>;

// Each window gets exactly one log line, with seconds to one decimal, so 100 samples show as 0.0s.
TEST(EncodeChunk, LogsAndEncodesThreeThousandFrames) {
  auto guard = load("tiny")->lock();
  for (auto [samples, line] : {std::pair{480000u, "[whisper] encode_chunk: 30.0s audio (480000 samples)"},
                               std::pair{160000u, "[whisper] encode_chunk: 10.0s audio (160000 samples)"},
                               std::pair{100u, "[whisper] encode_chunk: 0.0s audio (100 samples)"}}) {
    std::vector<float> audio(samples, 0.1f);
    ::testing::internal::CaptureStderr();
    auto features = encode_chunk(*guard, audio);
    EXPECT_EQ(lines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{line});
    ASSERT_TRUE(features) << features.error().message();
    // 3000 frames in, 1500 audio positions out, also for the shorter window; the
    // shortest fills 1500 frames only.
    EXPECT_EQ(features->shape(), (tensor::Shape{samples == 100u ? 750u : 1500u, 32u}));
  }
}

// The decoded line has two spaces because the decoded text itself starts with the space of "
// hello".
TEST(Decode, ScriptedOutputAndLogLines) {
  auto pass = transcribe("scripted", {});
  ASSERT_TRUE(pass.result);
  EXPECT_EQ(pass.result->tokens, (Tokens{kHello, kWorld}));
  EXPECT_TRUE(pass.result->ended_by_eot);
  EXPECT_EQ(pass.log, (std::vector<std::string>{"[whisper] decode: 0 prev_tokens: \"\"",
                                                "[whisper] decoded:  hello world"}));
}

TEST(Decode, EndOfTextFirstGivesNothing) {
  auto pass = transcribe("scripted-empty", {kThe});
  ASSERT_TRUE(pass.result);
  EXPECT_TRUE(pass.result->tokens.empty());
  EXPECT_TRUE(pass.result->ended_by_eot);
  EXPECT_EQ(pass.log,
            (std::vector<std::string>{"[whisper] decode: 1 prev_tokens: \" the\"", "[whisper] decoded: "}));
}

// The endless script never reaches end-of-text, so decode stops at 224 tokens with ended_by_eot
// false, and the log shows the script looping.
TEST(Decode, StopsAfter224StepsWithoutEndOfText) {
  auto pass = transcribe("scripted-endless", {});
  ASSERT_TRUE(pass.result);
  EXPECT_FALSE(pass.result->ended_by_eot);
  ASSERT_EQ(pass.result->tokens.size(), 224u);
  EXPECT_TRUE(pass.log.at(1).starts_with("[whisper] decoded:  one two three one two three"));
}

// Of 300 previous tokens, the first 80 are world and the last 220 are hello. The log lists 220 "
// hello" and no " world", so only the last 220 reach the prompt. The output's leading hello then
// goes as an echo of the kept prompt's first token.
TEST(Decode, KeepsTheLast220PreviousTokens) {
  Tokens prev(300);
  for (std::size_t i = 0; i < prev.size(); ++i)
    prev[i] = i < 80 ? kWorld : kHello; // 80 dropped, 220 kept
  auto pass = transcribe("scripted", prev);
  ASSERT_TRUE(pass.result);
  std::string kept_text;
  for (int i = 0; i < 220; ++i)
    kept_text += " hello";
  EXPECT_EQ(pass.log.at(0), "[whisper] decode: 220 prev_tokens: \"" + kept_text + "\"");
  // The kept tokens start with "hello", which the output echoes.
  EXPECT_EQ(pass.result->tokens, (Tokens{kWorld}));
}

// The scripted output is hello world, and its common prefix with the prompt is removed. {hello,
// fox} shares one token, leaving world. {hello, world, fox} and {hello, world} cover all of the
// output, leaving nothing. {fox, hello, world} shares none, so nothing is removed.
TEST(Decode, RemovesAnEchoOfThePromptStartOnly) {
  const std::uint32_t fox = 263;
  struct Case {
    Tokens prompt, expected;
  };
  for (const auto& c : {Case{{kHello, fox}, {kWorld}},                 // a, b, ... against a, d
                        Case{{kHello, kWorld, fox}, {}},               // all of a shorter output echoed
                        Case{{fox, kHello, kWorld}, {kHello, kWorld}}, // an echo not at the start stays
                        Case{{kHello, kWorld}, {}}}) {
    auto pass = transcribe("scripted", c.prompt);
    ASSERT_TRUE(pass.result);
    EXPECT_EQ(pass.result->tokens, c.expected);
  }
}

// The prompt {fox, hello} shares no prefix with the output, so only echo decides. {hello} removes
// hello, an empty echo removes nothing, and {world} does not match the output's start.
TEST(Decode, RemovesAnEchoOfTheSettledTextTheAudioStillHolds) {
  // After the window let go of older audio, the prompt starts before it: the echo to
  // remove is the settled text whose speech it still holds.
  const std::uint32_t fox = 263;
  struct Case {
    Tokens echo, expected;
  };
  for (const auto& c :
       {Case{{kHello}, {kWorld}}, Case{{}, {kHello, kWorld}}, Case{{kWorld}, {kHello, kWorld}}}) {
    auto pass = transcribe("scripted", {fox, kHello}, c.echo);
    ASSERT_TRUE(pass.result);
    EXPECT_EQ(pass.result->tokens, c.expected);
  }
}

// Only hello and world survive, and the decoded log line shows no other text. So the dropped ids
// leave neither tokens nor text.
TEST(Decode, DropsIdsAtOrAboveEndOfText) {
  auto pass = transcribe("scripted-timestamp", {});
  ASSERT_TRUE(pass.result);
  EXPECT_EQ(pass.result->tokens, (Tokens{kHello, kWorld}));
  EXPECT_EQ(pass.log.at(1), "[whisper] decoded:  hello world");
}

// The prompt tokens are looked up by their byte-level texts. The expected line shows them as a
// quote, a backslash, a newline, a tab and byte 0x1B, each escaped inside the quotes. The capture
// also spans encode_chunk, so the prompt line is at index 1.
TEST(Decode, QuotesThePromptTextForTheLog) {
  auto guard = load("scripted")->lock();
  auto& tok = guard->tokenizer;
  Tokens prompt = {*tok.token_to_id("\""), *tok.token_to_id("\\"), *tok.token_to_id("Ċ"),
                   *tok.token_to_id("ĉ"), *tok.token_to_id("ě")};
  std::vector<float> samples(16000);
  ::testing::internal::CaptureStderr();
  auto features = encode_chunk(*guard, samples);
  auto result = decode(*guard, *features, prompt);
  auto log = lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(result);
  EXPECT_EQ(log.at(1), R"([whisper] decode: 5 prev_tokens: "\"\\\n\t\u{1b}")");
}

// Features of shape [1, 7] fail after the prompt line is logged but before any output line. A
// normal encode and decode under the same guard then still yields hello world.
TEST(Decode, TensorFailureIsAnEngineErrorAndTheModelStaysUsable) {
  auto guard = load("scripted")->lock();
  tensor::Tensor wrong = guard->model.backend().zeros({1, 7});
  ::testing::internal::CaptureStderr();
  auto result = decode(*guard, wrong, {});
  auto log = lines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Tensor/model error: audio features of shape [1, 7] are not (positions, 32)");
  EXPECT_EQ(log.size(), 1u); // only the prompt line
  std::vector<float> samples(32000);
  ::testing::internal::CaptureStderr();
  auto features = encode_chunk(*guard, samples);
  auto again = decode(*guard, *features, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tokens, (Tokens{kHello, kWorld}));
  EXPECT_EQ(EngineError::tokenizer("bad").message(), "Tokenizer decode error: bad");
}

} // namespace
} // namespace talmoro::whisper
