// What the capture side shares between threads: the slot that holds the current
// recording's sample sender, and the queue between a resampled stream's data
// callback and the resampler thread. Each lock is held only for one short step that
// never waits on anything else. The queue wakes its consumer after releasing its
// lock. The slot sends under its lock, so the channel wakes the receiver while the
// slot is locked: that wake-up only flags and signals the waiting thread, taking no
// lock of ours, and sending under the lock is what guarantees that no chunk
// reaches a recording's channel once the slot has been cleared.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/channel.h"
#include "samples/sample_chunk.h"

namespace talmoro::audio {

// The sending end of one recording's sample channel; releasing it ends the
// recording's sample stream for the transcription side.
using SampleSender = runtime::Sender<samples::SampleChunk>;

// What is reported, once per recording, when a chunk finds the channel full.
inline constexpr std::string_view kAudioDroppedText = "Audio dropped: the transcription is too far behind";

// The slot for the current recording's sender. Only the capture thread fills and
// empties it; the callbacks and the resampler only deliver through it. It sends the
// recording's samples in chunks of samples::kSampleChunkSamples.
class SampleSlot {
public:
  // Puts `sender` in, releasing (and so closing) the one held before after sending it
  // the samples still gathered for it.
  void install(SampleSender sender);
  // Sends the samples gathered for the held sender as one last, shorter chunk, then
  // releases the sender.
  void clear();
  // Gathers mono 16 kHz samples and sends each full chunk in one attempt that never
  // waits. An empty slot discards the samples; a full channel, or one whose receiver
  // has gone, loses the chunk. Sends under the slot's lock (see above).
  void deliver(std::span<const float> samples);
  // Called under the slot's lock when a recording first loses a chunk to a full
  // channel, after the loss is written to standard error. Never waits.
  void on_first_drop(std::function<void()> report);

private:
  // Sends what is gathered as one chunk; true when that is the recording's first
  // dropped chunk, for the caller to say once it has let the slot go.
  bool flush_locked();

  std::mutex mutex_;
  SampleSender sender_;
  samples::SampleChunk gathered_;
  bool drop_reported_ = false;
  std::function<void()> report_drop_;
};

using SharedSampleSender = std::shared_ptr<SampleSlot>;

inline SharedSampleSender make_shared_sample_sender() { return std::make_shared<SampleSlot>(); }

// Mono samples at the device's rate on their way to the resampler thread. Unbounded.
class ResampleBuffer {
public:
  struct Take {
    std::vector<float> samples;
    bool stop = false;
  };

  // Producer: appends whatever `stop` holds, then wakes one waiter.
  void append(std::span<const float> samples);
  // Consumer: waits while nothing is queued and no stop is signalled, then takes
  // everything queued at once, with the stop flag as it stood.
  Take take();
  // Control: signals the stop and wakes one waiter.
  void signal_stop();
  // Control, once the resampler has ended: drops what is queued (keeping the storage)
  // and clears the stop, ready for the next recording on the same stream.
  void reset();

private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<float> samples_;
  bool stop_ = false;
};

using ResampleQueue = std::shared_ptr<ResampleBuffer>;

inline ResampleQueue make_resample_queue() { return std::make_shared<ResampleBuffer>(); }

} // namespace talmoro::audio
