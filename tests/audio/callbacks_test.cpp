/*
 * Checks the audio callback helpers without a device: turning interleaved float and 16-bit buffers
 * into mono, the slot that gathers mono samples into fixed-size chunks for a recording's channel,
 * the buffer that queues samples with a stop flag for resampling, and the stream error report.
 * Each test builds its input by hand. It reads the result straight from the returned vector, from
 * the receiving end of a sample channel, or from captured standard error. The slot tests call
 * install, deliver and clear in that order for each recording.
 */
#include "audio/callbacks.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "samples/sample_chunk.h"

namespace talmoro::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

// One table row: a label for the trace, an interleaved input buffer, the channel count passed in,
// and the mono samples expected back.
struct FloatCase {
  const char* what;
  std::vector<float> buffer;
  std::uint64_t channels;
  std::vector<float> mono;
};

// Each expected value is a frame's sum divided by the channel count. For six channels that gives
// 0.6/6 = 0.1 and (0.5 + 0.7)/6 = 0.2, and the short two-channel group {0.6} gives 0.6/2 = 0.3.
TEST(MonoConversion, FloatBuffers) {
  const std::vector<FloatCase> cases = {
      {"stereo frames are averaged", {0.5f, -0.5f, 1.0f, 0.0f}, 2, {0.0f, 0.5f}},
      {"six channels",
       {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.7f},
       6,
       {0.1f, 0.2f}},
      {"a short last group is divided by the full count", {0.2f, 0.4f, 0.6f}, 2, {0.3f, 0.3f}},
      {"mono is taken as it is", {0.25f, -1.0f}, 1, {0.25f, -1.0f}},
      {"a channel count of 0 acts as 1", {0.25f, -1.0f}, 0, {0.25f, -1.0f}},
      {"an empty buffer", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // FloatNear with 1e-6 allows for rounding in the division, since values such as 0.1 have no
    // exact float form.
    EXPECT_THAT(to_mono(std::span<const float>(c.buffer), c.channels), Pointwise(FloatNear(1e-6f), c.mono));
  }
}

// A NaN or infinite sample counts as 0 within its frame: {nan, 0.5} gives (0 + 0.5)/2 = 0.25 and
// {-inf, 0.25} gives 0.125. Two samples at the float maximum would sum to infinity, so the
// expected max shows the average is formed without that overflow.
TEST(MonoConversion, FloatSamplesThatAreNotFiniteBecomeSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const std::vector<FloatCase> cases = {
      {"mono", {nan, 0.25f, inf, -inf}, 1, {0.0f, 0.25f, 0.0f, 0.0f}},
      {"one channel of a frame", {nan, 0.5f, -inf, 0.25f}, 2, {0.25f, 0.125f}},
      {"frames at the largest value do not overflow",
       {max, max, -max, -max, max, -max},
       2,
       {max, -max, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact comparison is used here because every expected value is representable.
    EXPECT_THAT(to_mono(std::span<const float>(c.buffer), c.channels), ElementsAreArray(c.mono));
  }
}

// Scaling by 2^-15 maps -32768 to exactly -1 and 16384 to 0.5, while 32767 stays just below 1 at
// 0.999969482421875.
TEST(MonoConversion, SixteenBitSamplesAreScaledBy2ToTheMinus15) {
  const std::vector<std::int16_t> mono = {-32768, 16384, 32767};
  EXPECT_THAT(to_mono(std::span<const std::int16_t>(mono), 1), ElementsAre(-1.0f, 0.5f, 0.999969482421875f));

  // Each sample is scaled before the sum, so full-scale frames do not overflow.
  const std::vector<std::int16_t> stereo = {32767, 32767, -32768, 16384};
  // The second frame traces as (-1 + 0.5)/2 = -0.25.
  EXPECT_THAT(downmix_to_mono(std::span<const std::int16_t>(stereo), 2),
              ElementsAre(0.999969482421875f, -0.25f));
}

// Trace: the stereo frames give {0, 0.5} and the two 16-bit samples give {0.5, 0.5}, four samples
// in all, short of a chunk. The ones then fill the first chunk with kSampleChunkSamples - 4 values
// and leave 104 over, which clear sends as a shorter last chunk before the channel closes.
TEST(DeliverSamples, GathersMonoSamplesIntoFixedChunksAndSendsTheRestAtTheEnd) {
  const std::vector<float> stereo = {0.5f, -0.5f, 1.0f, 0.0f};
  const std::vector<std::int16_t> pcm = {16384, 16384};
  const std::vector<float> ones(samples::kSampleChunkSamples + 100, 1.0f);
  SampleSlot slot;
  auto [sender, receiver] = samples::sample_channel();

  // With no sender installed, the samples are dropped rather than kept for later.
  deliver_samples(slot, 2, std::span<const float>(stereo)); // empty slot: lost
  slot.install(std::move(sender));
  deliver_samples(slot, 2, std::span<const float>(stereo));
  deliver_samples(slot, 1, std::span<const std::int16_t>(pcm));
  EXPECT_EQ(receiver.len(), 0u) << "less than a chunk waits for more";
  deliver_samples(slot, 1, std::span<const float>(ones));
  slot.clear();

  std::vector<float> first = {0.0f, 0.5f, 0.5f, 0.5f};
  first.resize(samples::kSampleChunkSamples, 1.0f);
  EXPECT_EQ(*receiver.try_recv(), first);
  EXPECT_EQ(*receiver.try_recv(), std::vector<float>(104, 1.0f));
  EXPECT_EQ(receiver.try_recv().error(), runtime::RecvError::Closed);
}

// The two samples are fewer than a chunk, so they reach the first receiver only because install
// flushes the slot's pending samples before it replaces the sender.
TEST(SampleSlot, InstallingASenderClosesTheChannelOfTheOneBeforeAfterItsLastSamples) {
  SampleSlot slot;
  auto [first, first_rx] = samples::sample_channel();
  auto [second, second_rx] = samples::sample_channel();
  const std::vector<float> some = {0.25f, 0.5f};
  slot.install(std::move(first));
  slot.deliver(some);
  slot.install(std::move(second));
  EXPECT_EQ(*first_rx.try_recv(), some);
  EXPECT_EQ(first_rx.try_recv().error(), runtime::RecvError::Closed);
  slot.clear();
  EXPECT_EQ(second_rx.try_recv().error(), runtime::RecvError::Closed);
}

// Each recording fills the channel to capacity first, so all three deliveries find it full. The
// drop message and the on_first_drop callback come once per install, not once per lost chunk.
TEST(SampleSlot, AFullChannelLosesChunksAndSaysSoOncePerRecording) {
  SampleSlot slot;
  int reports = 0;
  slot.on_first_drop([&] { ++reports; });
  const std::vector<float> chunk(samples::kSampleChunkSamples, 0.5f);
  // Runs one recording on the given sender and returns what it wrote to standard error.
  const auto lost_to = [&](runtime::Sender<samples::SampleChunk> sender) {
    ::testing::internal::CaptureStderr();
    slot.install(std::move(sender));
    for (int i = 0; i < 3; ++i)
      slot.deliver(chunk); // nothing waits
    slot.clear();
    return ::testing::internal::GetCapturedStderr();
  };

  for (int recording = 1; recording <= 2; ++recording) {
    auto [sender, receiver] = samples::sample_channel();
    for (std::size_t i = 0; i < samples::kSampleChannelCapacity; ++i)
      ASSERT_TRUE(sender.try_send({}));
    EXPECT_EQ(lost_to(std::move(sender)), std::string(kAudioDroppedText) + "\n");
    EXPECT_EQ(reports, recording);
    // The receiver still holds only the filler items, so none of the lost chunks got in.
    EXPECT_EQ(receiver.len(), samples::kSampleChannelCapacity);
  }
  // A channel whose receiver has gone has nobody to tell.
  auto [sender, receiver] = samples::sample_channel();
  // With the receiver gone, full-channel handling writes nothing and leaves the counter at 2.
  receiver.reset();
  EXPECT_EQ(lost_to(std::move(sender)), "");
  EXPECT_EQ(reports, 2);
}

// 16384 scales to 0.5, so the stereo frames average to 0.5 and -0.5. The later mono sample is
// still appended after signal_stop, and take returns both the samples and the flag.
TEST(BufferSamples, AppendsEveryFrameWhateverTheStopFlagSays) {
  ResampleBuffer queue;
  const std::vector<std::int16_t> stereo = {16384, 16384, -16384, -16384};
  buffer_samples(queue, 2, std::span<const std::int16_t>(stereo));
  queue.signal_stop();
  const std::vector<float> mono = {0.25f};
  buffer_samples(queue, 1, std::span<const float>(mono));

  auto taken = queue.take();
  EXPECT_THAT(taken.samples, ElementsAre(0.5f, -0.5f, 0.25f));
  EXPECT_TRUE(taken.stop);

  // After reset the stop flag is clear, and take returns only what was buffered since.
  queue.reset();
  buffer_samples(queue, 1, std::span<const float>(mono));
  taken = queue.take();
  EXPECT_THAT(taken.samples, ElementsAre(0.25f));
  EXPECT_FALSE(taken.stop);
}

TEST(OnStreamError, WritesOneLineWithTheLayersText) {
  ::testing::internal::CaptureStderr();
  on_stream_error("The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Audio stream error: The requested device is no longer available. For example, it has been "
            "unplugged.\n");
}

} // namespace
} // namespace talmoro::audio
