// Streaming transcription: turns the growing sample stream of one recording into
// settled text, which never changes again, and pending text, which later passes may
// still revise. The task ends when the recording's sample channel closes (after a
// last pass that settles everything) or when nobody takes its updates any more; its
// update channel closes then.
#pragma once

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "samples/sample_chunk.h"
#include "whisper/model.h"
#include "whisper/stream_loop.h"
#include "whisper/stream_output.h"

namespace talmoro::whisper {

// Updates a stream channel holds before the task waits for its receiver.
inline constexpr std::size_t kTranscriptChannelCapacity = 1;

// Starts the streaming task for one recording on `runtime` and returns its updates.
// The task keeps a reference of its own on `model`; nobody waits for it.
runtime::Receiver<TranscriptUpdate> spawn_stream_task(runtime::Runtime& runtime, SharedModel model,
                                                      runtime::Receiver<samples::SampleChunk> samples);

// The task's body: transcribes `samples` with `model`, sending on `updates`.
void run_transcription_stream(runtime::Receiver<samples::SampleChunk> samples, SharedModel model,
                              runtime::Sender<TranscriptUpdate> updates);

} // namespace talmoro::whisper
