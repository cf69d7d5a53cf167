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

// Fills the vector with first, first+1, ..., so ramp(3) is {1, 2, 3}. Every sample differs from
// the others, so a reordered, dropped or repeated sample shows in the comparisons.
std::vector<float> ramp(std::size_t count, float first = 1.0f) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Everything the slot sent, once it has let go of the recording.
std::vector<float> delivered(SampleSlot& slot, runtime::Receiver<samples::SampleChunk>& receiver) {
  slot.clear();
  std::vector<float> all;
  while (auto chunk = receiver.try_recv())
    all.insert(all.end(), chunk->begin(), chunk->end());
  return all;
}

// These are the blocks a resampler should receive: `whole` full blocks of kResampleBlock samples,
// then everything that is left, handed over at the stop.
std::vector<std::vector<float>> blocks_of(std::span<const float> input, std::size_t whole) {
  std::vector<std::vector<float>> blocks;
  for (std::size_t b = 0; b < whole; ++b)
    blocks.emplace_back(input.begin() + b * kResampleBlock, input.begin() + (b + 1) * kResampleBlock);
  // The last block is added even when it is empty, as in the 2048-sample case: two full blocks of
  // 1024, then an empty rest.
  blocks.emplace_back(input.begin() + whole * kResampleBlock, input.end()); // the rest, at the stop
  return blocks;
}

TEST(ResampleThread, ConvertsWholeBlocksThenTheRestAtTheStop) {
  struct Case {
    std::size_t samples;
    std::size_t whole_blocks;
  };
  // 1500 samples give one full block and a rest of 476. 2048 give two full blocks and an empty
  // rest. 0 and 1 give only the final rest block.
  for (const Case c : {Case{1500, 1}, Case{2048, 2}, Case{0, 0}, Case{1, 0}}) {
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

    // Runs on the test's own thread and returns once it has taken the stop, so every result can be
    // checked right away.
    run_resample_thread(queue, slot, 48000, resamplers.factory());

    EXPECT_EQ(resamplers.blocks(), blocks_of(input, c.whole_blocks));
    EXPECT_EQ(delivered(slot, receiver), input);
    // Exactly one resampler is created, for the device rate that was passed in.
    EXPECT_EQ(resamplers.input_rates(), std::vector<std::uint32_t>{48000});
  }
}

TEST(ResampleThread, CarriesPartialBlocksAcrossTakes) {
  auto queue = make_resample_queue();
  auto slot = make_shared_sample_sender();
  auto [sender, receiver] = samples::sample_channel();
  slot->install(sender);
  FakeResamplers resamplers;
  // The thread starts before any data arrives, so it may take samples while the appends are still
  // under way.
  auto thread = ResamplerThread::start(queue, slot, 44100, resamplers.factory());

  // However the thread's takes split these, the blocks come out the same.
  const auto input = ramp(1800);
  for (std::size_t start = 0; start < input.size(); start += 600) {
    // Three appends of 600 samples: the first full block needs samples from two appends, so the
    // thread must keep the leftover between takes. The run ends with one block of 1024 and a rest
    // of 776.
    queue->append(std::span(input).subspan(start, 600));
    std::this_thread::yield();
  }
  queue->signal_stop();
  // join() is true when the thread ended normally.
  ASSERT_TRUE(thread.join());

  EXPECT_EQ(resamplers.blocks(), blocks_of(input, 1));
  EXPECT_EQ(delivered(*slot, receiver), input);
}

TEST(ResampleThread, DiscardsFailedOutputsAndGoesOn) {
  ResampleBuffer queue;
  queue.append(ramp(4 * kResampleBlock + 10));
  queue.signal_stop();
  SampleSlot slot;
  auto [sender, receiver] = samples::sample_channel();
  slot.install(sender);
  // The fake's first call fails, its second returns no samples, and every later call returns only
  // the first sample of its block.
  FakeResamplers resamplers(
      [](std::size_t call, std::span<const float> block) -> std::expected<std::vector<float>, std::string> {
        if (call == 0) return std::unexpected(std::string("bad block"));
        if (call == 1) return std::vector<float>{};
        return std::vector<float>{block.front()};
      });

  run_resample_thread(queue, slot, 48000, resamplers.factory());
  EXPECT_EQ(resamplers.blocks().size(), 5u);
  // 4 × 1024 + 10 samples make four full blocks and a 10-sample rest, so there are five calls.
  // Calls 0 and 1 add nothing. Calls 2, 3 and 4 start at 1 + 2·1024 = 2049, then 3073, then 4097.
  EXPECT_EQ(delivered(slot, receiver), (std::vector<float>{2049.0f, 3073.0f, 4097.0f}));

  // A full channel: every output is lost, the thread still converts to the end.
  slot.install(sender);
  // Fills the channel to capacity with empty chunks, so every send from the thread fails.
  for (std::size_t i = 0; i < samples::kSampleChannelCapacity; ++i)
    ASSERT_TRUE(sender.try_send({}));
  // reset() makes the stopped queue usable for a second run.
  queue.reset();
  queue.append(ramp(1500));
  queue.signal_stop();
  run_resample_thread(queue, slot, 48000, resamplers.factory());
  // The counts carry over between runs: 1500 more samples give a block of 1024 and a rest of 476,
  // so 5 + 2 = 7.
  EXPECT_EQ(resamplers.blocks().size(), 7u);
  slot.clear();
  // The channel is still exactly at capacity, so none of the second run's outputs got in, yet the
  // thread still ran to its end.
  EXPECT_EQ(receiver.len(), samples::kSampleChannelCapacity);
}

TEST(ResampleThread, AResamplerThatCannotBeCreatedEndsTheThreadAbnormally) {
  auto queue = make_resample_queue();
  auto slot = make_shared_sample_sender();
  // No behaviour is given and creation fails with "no such rate", so the thread never receives a
  // resampler.
  FakeResamplers resamplers({}, "no such rate");

  ::testing::internal::CaptureStderr();
  auto thread = ResamplerThread::start(queue, slot, 48000, resamplers.factory());
  // join() is false for a thread that ended abnormally.
  EXPECT_FALSE(thread.join());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to create resampler: no such rate\n"));
  // Nothing reached a resampler, because none was created.
  EXPECT_TRUE(resamplers.blocks().empty());
}

} // namespace
} // namespace talmoro::audio
