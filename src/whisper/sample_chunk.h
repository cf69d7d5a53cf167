// The samples of one recording on their way to the transcription: mono 32-bit
// floats at 16000 Hz, a chunk at a time.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/channel.h"

namespace talmoro::whisper {

using SampleChunk = std::vector<float>;

// Chunks a recording's channel holds; a full channel loses the chunk.
inline constexpr std::size_t kSampleChannelCapacity = 1024;

inline std::pair<runtime::Sender<SampleChunk>, runtime::Receiver<SampleChunk>> sample_channel() {
  return runtime::bounded<SampleChunk>(kSampleChannelCapacity);
}

} // namespace talmoro::whisper
