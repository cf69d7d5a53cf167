// Whole recordings of any length through the real stream loop, with a stand-in
// model that reads coded words back from the window it is given: every word must
// settle exactly once, in order, whatever the length and however fast the passes.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "samples/sample_chunk.h"
#include "whisper/stream_audio.h"
#include "whisper/stream_loop.h"

#include "whisper/numbered_words.h"

using namespace talmoro;
using namespace talmoro::whisper;
using Tokens = std::vector<std::uint32_t>;

namespace {

constexpr std::size_t kRate = 16'000;

// Coded speech: word k is a tone of 2000 + 2k Hz for half a second under an envelope
// that falls to silence at both ends, so that the quietest stretch between two
// words that follow each other without a pause lies at their border, as in fluent
// speech. The tone survives the window's filters (they only scale it) and its pitch
// names the word.
constexpr std::size_t kWordSamples = kRate / 2;
constexpr double kBaseHz = 2000, kStepHz = 2;

struct Recording {
  std::vector<float> samples;
  std::size_t words = 0;
};

// `seconds` of words, with `pause` samples of silence after every `group` words (no
// pauses when `group` is 0). A word that would not end in time is left out.
Recording coded_speech(double seconds, std::size_t group, std::size_t pause) {
  Recording r;
  r.samples.assign(static_cast<std::size_t>(seconds * kRate), 0.0f);
  std::vector<double> envelope(kWordSamples);
  for (std::size_t i = 0; i < kWordSamples; ++i)
    envelope[i] = 0.25 * (1 - std::cos(2 * std::numbers::pi * double(i) / kWordSamples));
  for (std::size_t at = 0; at + kWordSamples <= r.samples.size();) {
    const double hz = kBaseHz + kStepHz * static_cast<double>(r.words);
    const std::complex<double> turn = std::polar(1.0, 2 * std::numbers::pi * hz / kRate);
    std::complex<double> phase = 1;
    for (std::size_t i = 0; i < kWordSamples; ++i, phase *= turn)
      r.samples[at + i] = static_cast<float>(envelope[i] * phase.imag());
    at += kWordSamples;
    ++r.words;
    if (group && r.words % group == 0) at += pause;
  }
  return r;
}

// The words wholly inside `window`: runs of 5 ms frames louder than 1% of the
// loudest frame, long enough to be a whole word (a word cut off by the window's edge
// is not read), named by the pitch their zero crossings give.
Tokens read_words(std::span<const float> window) {
  constexpr std::size_t kFrame = 80;
  constexpr std::size_t kWholeWord = 5'000;
  std::vector<double> energy(window.size() / kFrame);
  for (std::size_t f = 0; f < energy.size(); ++f)
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i)
      energy[f] += double(window[i]) * window[i];
  const double loudest = energy.empty() ? 0 : *std::ranges::max_element(energy);
  Tokens words;
  if (loudest <= 0) return words;
  for (std::size_t f = 0; f < energy.size();) {
    if (energy[f] <= 0.01 * loudest) {
      ++f;
      continue;
    }
    const std::size_t first = f;
    while (f < energy.size() && energy[f] > 0.01 * loudest)
      ++f;
    const std::size_t begin = first * kFrame, end = f * kFrame;
    if (end - begin < kWholeWord) continue;
    double first_crossing = -1, last_crossing = 0;
    std::size_t crossings = 0;
    for (std::size_t i = begin; i + 1 < end; ++i) {
      const float a = window[i], b = window[i + 1];
      if ((a < 0) == (b < 0)) continue;
      const double at = double(i) + a / double(a - b);
      if (first_crossing < 0) first_crossing = at;
      last_crossing = at;
      ++crossings;
    }
    const double hz = double(crossings - 1) / 2 / ((last_crossing - first_crossing) / kRate);
    words.push_back(static_cast<std::uint32_t>(std::lround((hz - kBaseHz) / kStepHz)));
  }
  return words;
}

// Reads the words back from each window, as a model would transcribe them, and
// removes an echo of the settled text the way decoding does. It also plays the
// microphone: each pass lets `pace` more samples arrive (all of them at once when
// `pace` is 0), and the recording ends once they are all sent.
class CodedWordModel final : public PassModel {
public:
  CodedWordModel(const Recording& recording, std::size_t pace, runtime::Sender<samples::SampleChunk> mic)
      : recording_(recording), pace_(pace), mic_(std::move(mic)) {
    feed(pace_ ? pace_ : recording_.samples.size());
  }

  std::expected<DecodeResult, EngineError> transcribe(std::span<const float> window,
                                                      std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t> echo) override {
    auto words = read_words(window);
    words.erase(words.begin(), std::ranges::mismatch(words, echo).in1);
    feed(pace_);
    return DecodeResult{std::move(words), true};
  }

  void with_decoder(const std::function<void(const TokenDecoder&)>& work) override { work(numbered_words); }

private:
  void feed(std::size_t count) {
    const auto& all = recording_.samples;
    const std::size_t end = std::min(sent_ + count, all.size());
    for (; sent_ < end; sent_ = std::min(sent_ + kRate, end))
      EXPECT_TRUE(mic_.try_send(
          samples::SampleChunk(all.begin() + sent_, all.begin() + std::min(sent_ + kRate, end))));
    if (sent_ == all.size()) mic_.reset();
  }

  const Recording& recording_;
  std::size_t pace_;
  runtime::Sender<samples::SampleChunk> mic_;
  std::size_t sent_ = 0;
};

std::string words_text(std::size_t count) {
  Tokens ids(count);
  std::iota(ids.begin(), ids.end(), 0u);
  return *numbered_words(ids);
}

// The word numbers of a text of " w<k>" words.
std::vector<std::size_t> word_numbers(const std::string& text) {
  std::vector<std::size_t> numbers;
  for (std::size_t at = text.find(" w"); at != std::string::npos; at = text.find(" w", at + 1))
    numbers.push_back(std::stoul(text.substr(at + 2)));
  return numbers;
}

TEST(CodedWords, ReadBackThroughTheWindowFilters) {
  // The stand-in's own check: a window of words and pauses reads back whole words
  // only, in order.
  const auto speech = coded_speech(12.25, 4, 3'000);
  StreamAudio audio;
  audio.receive(speech.samples);
  audio.take();
  Tokens expected(speech.words);
  for (std::size_t k = 0; k < expected.size(); ++k)
    expected[k] = static_cast<std::uint32_t>(k);
  EXPECT_EQ(read_words(audio.prepare()), expected);
}

TEST(StreamLoopLong, EveryWordSettlesOnceInOrderAtAnyLengthAndPace) {
  struct Pauses {
    const char* name;
    std::size_t group, pause;
  };
  for (const Pauses pauses : {Pauses{"fluent", 0, 0}, Pauses{"pauses", 5, 4'000}}) {
    for (const double seconds : {10.0, 29.5, 40.0, 60.0, 120.0, 600.0}) {
      // A backlog (every sample there before the first pass), and a pass every 6 s
      // of audio, as on a CPU.
      const auto speech = coded_speech(seconds, pauses.group, pauses.pause);
      for (const std::size_t pace : {std::size_t{0}, 6 * kRate}) {
        SCOPED_TRACE(testing::Message() << pauses.name << ", " << seconds << " s, pace " << pace);
        auto [mic, samples_rx] = samples::sample_channel();
        auto [updates_tx, updates_rx] = runtime::unbounded<TranscriptUpdate>();
        CodedWordModel model(speech, pace, std::move(mic));

        testing::internal::CaptureStderr();
        run_stream_loop(samples_rx, updates_tx, model);
        const auto log = testing::internal::GetCapturedStderr();
        updates_tx.reset();

        std::string settled;
        std::size_t bad_pending = 0;
        while (auto update = updates_rx.recv()) {
          ASSERT_TRUE(*update);
          settled += (*update)->settled_delta;
          const auto done = word_numbers(settled);
          for (std::size_t k : word_numbers((*update)->pending))
            bad_pending += std::ranges::find(done, k) != done.end();
        }
        EXPECT_EQ(settled, words_text(speech.words));
        EXPECT_EQ(bad_pending, 0u) << "settled words shown again as pending";
        // What this costs: one extra pass for each cut, at most one per 25 s.
        std::size_t cuts = 0;
        for (auto at = log.find("[stream] cut at "); at != std::string::npos;
             at = log.find("[stream] cut at ", at + 1))
          ++cuts;
        EXPECT_LE(double(cuts), seconds / 25);
      }
    }
  }
}

} // namespace
