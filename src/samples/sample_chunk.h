// The samples of one recording on their way from the audio capture to the
// transcription: mono 32-bit floats at 16000 Hz, a chunk at a time. The capture
// side holds the sending ends, the streaming task the receiving one.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/channel.h"

namespace talmoro::samples {

using SampleChunk = std::vector<float>;

// Chunks a recording's channel holds; a full channel loses the chunk.
inline constexpr std::size_t kSampleChannelCapacity = 1024;
// The capture side sends chunks of this many samples (0.2 s), whatever the device's
// buffers and rate, so that the channel holds 204.8 s: time for the transcription
// to catch up after passes slower than the speech.
inline constexpr std::size_t kSampleChunkSamples = 3'200;
static_assert(kSampleChannelCapacity * kSampleChunkSamples >= 120 * 16'000);

// A new recording's channel, bounded to kSampleChannelCapacity chunks.
std::pair<runtime::Sender<SampleChunk>, runtime::Receiver<SampleChunk>> sample_channel();

} // namespace talmoro::samples
