// The resampler thread over a recording resampler that hands each block back, so
// the chunks in the channel are the blocks it was given.
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/resampler.h"
#include "fake_audio_host.h"
#include "samples/sample_chunk.h"

namespace talmoro::audio {
namespace {

using testing::FakeResamplers;
using ::testing::HasSubstr;

std::vector<float> ramp(std::size_t count, float first = 1.0f) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

std::vector<samples::SampleChunk> drain(runtime::Receiver<samples::SampleChunk>& receiver) {
  std::vector<samples::SampleChunk> chunks;
  while (auto chunk = receiver.try_recv())
    chunks.push_back(std::move(*chunk));
  return chunks;
}

// `count` samples, then zeros up to one block.
std::vector<float> padded(std::span<const float> samples) {
  std::vector<float> block(samples.begin(), samples.end());
  block.resize(kResampleBlock, 0.0f);
  return block;
}

TEST(ResampleThread, ConvertsWholeBlocksAndPadsOnlyARemainder) {
  struct Case {
    std::size_t samples;
    std::size_t whole_blocks;
    bool padded_block;
  };
  for (const Case c : {Case{1500, 1, true}, Case{2048, 2, false}, Case{0, 0, false}, Case{1, 0, true}}) {
    SCOPED_TRACE(c.samples);
    // Everything, stop included, is queued before the thread's first take.
    ResampleBuffer queue;
    const auto input = ramp(c.samples);
    queue.append(input);
    queue.signal_stop();
    SampleSlot slot;
    auto [sender, receiver] = samples::sample_channel();
    slot.install(sender);
    FakeResamplers resamplers;

    run_resample_thread(queue, slot, 48000, resamplers.factory());

    std::vector<samples::SampleChunk> expected;
    for (std::size_t b = 0; b < c.whole_blocks; ++b)
      expected.emplace_back(input.begin() + b * kResampleBlock, input.begin() + (b + 1) * kResampleBlock);
    if (c.padded_block) expected.push_back(padded(std::span(input).subspan(c.whole_blocks * kResampleBlock)));
    EXPECT_EQ(drain(receiver), expected);
    EXPECT_EQ(resamplers.input_rates(), std::vector<std::uint32_t>{48000});
  }
}

TEST(ResampleThread, CarriesPartialBlocksAcrossTakes) {
  auto queue = make_resample_queue();
  auto slot = make_shared_sample_sender();
  auto [sender, receiver] = samples::sample_channel();
  slot->install(sender);
  FakeResamplers resamplers;
  auto thread = ResamplerThread::start(queue, slot, 44100, resamplers.factory());

  // However the thread's takes split these, the blocks come out the same.
  const auto input = ramp(1800);
  for (std::size_t start = 0; start < input.size(); start += 600) {
    queue->append(std::span(input).subspan(start, 600));
    std::this_thread::yield();
  }
  queue->signal_stop();
  ASSERT_TRUE(thread.join());

  const std::vector<samples::SampleChunk> expected = {
      samples::SampleChunk(input.begin(), input.begin() + kResampleBlock),
      padded(std::span(input).subspan(kResampleBlock))};
  EXPECT_EQ(drain(receiver), expected);
}

TEST(ResampleThread, DiscardsFailedEmptyAndUndeliverableOutputsAndGoesOn) {
  ResampleBuffer queue;
  queue.append(ramp(4 * kResampleBlock));
  queue.signal_stop();
  SampleSlot slot;
  auto [sender, receiver] = samples::sample_channel();
  slot.install(sender);
  FakeResamplers resamplers(
      [](std::size_t call, std::span<const float> block) -> std::expected<std::vector<float>, std::string> {
        if (call == 0) return std::unexpected(std::string("bad block"));
        if (call == 1) return std::vector<float>{};
        return std::vector<float>{block.front()};
      });

  run_resample_thread(queue, slot, 48000, resamplers.factory());
  EXPECT_EQ(resamplers.blocks().size(), 4u);
  EXPECT_EQ(drain(receiver), (std::vector<samples::SampleChunk>{{2049.0f}, {3073.0f}}));

  // A full channel: every output is lost, the thread still converts to the end.
  for (std::size_t i = 0; i < samples::kSampleChannelCapacity; ++i)
    ASSERT_TRUE(sender.try_send({}));
  queue.reset();
  queue.append(ramp(1500));
  queue.signal_stop();
  run_resample_thread(queue, slot, 48000, resamplers.factory());
  EXPECT_EQ(resamplers.blocks().size(), 6u);
  EXPECT_EQ(receiver.len(), samples::kSampleChannelCapacity);
}

TEST(ResampleThread, AResamplerThatCannotBeCreatedEndsTheThreadAbnormally) {
  auto queue = make_resample_queue();
  auto slot = make_shared_sample_sender();
  FakeResamplers resamplers({}, "no such rate");

  ::testing::internal::CaptureStderr();
  auto thread = ResamplerThread::start(queue, slot, 48000, resamplers.factory());
  EXPECT_FALSE(thread.join());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to create resampler: no such rate\n"));
  EXPECT_TRUE(resamplers.blocks().empty());
}

} // namespace
} // namespace talmoro::audio
