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

// A new recording's channel, bounded to kSampleChannelCapacity chunks.
std::pair<runtime::Sender<SampleChunk>, runtime::Receiver<SampleChunk>> sample_channel();

} // namespace talmoro::samples
