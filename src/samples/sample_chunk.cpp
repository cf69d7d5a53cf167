/*
 * Creates a recording's sample channel, bounded to the capacity fixed in the header.
 */
#include "samples/sample_chunk.h"

namespace talmoro::samples {

std::pair<runtime::Sender<SampleChunk>, runtime::Receiver<SampleChunk>> sample_channel() {
  return runtime::bounded<SampleChunk>(kSampleChannelCapacity);
}

} // namespace talmoro::samples
