// The conversion of a resampled stream to 16 kHz: a block resampler that takes
// exactly 1024 input samples at a time, and the "audio-resample" thread that feeds it
// from the stream's queue and delivers its output to the recording's sample slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_delivery.h"

namespace talmoro::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kResampleBlock = 1024;

class BlockResampler {
public:
  virtual ~BlockResampler() = default;
  // One block of exactly kResampleBlock mono samples; the output for it (possibly
  // empty, as the filter fills) at 16 kHz.
  virtual std::expected<std::vector<float>, std::string> process(std::span<const float> block) = 0;
  // The last input, shorter than a block and possibly empty, then the end of the
  // input: the rest of the output, the filter's delay included, so that the output
  // lasts as long as the input did.
  virtual std::expected<std::vector<float>, std::string> finish(std::span<const float> rest) = 0;
};

using ResamplerFactory =
    std::function<std::expected<std::unique_ptr<BlockResampler>, std::string>(std::uint32_t input_rate)>;

// A resampler from `input_rate` to 16000 Hz over libsoxr. Its output is always
// finite.
std::expected<std::unique_ptr<BlockResampler>, std::string> make_fft_resampler(std::uint32_t input_rate);

// The body of the resampler thread: converts what the queue delivers, block by
// block, until it notes the stop; then converts the remainder and what the filter
// still holds, and ends. Throws when the resampler cannot be created.
void run_resample_thread(ResampleBuffer& queue, SampleSlot& sender, std::uint32_t sample_rate,
                         const ResamplerFactory& make_resampler);

// A running "audio-resample" thread. Releasing it without joining lets the thread run
// on by itself until the queue signals stop; the capture state always stops and
// joins it instead.
class ResamplerThread {
public:
  // Throws std::system_error when the thread cannot be created.
  static ResamplerThread start(ResampleQueue queue, SharedSampleSender sender, std::uint32_t sample_rate,
                               ResamplerFactory make_resampler);

  ResamplerThread(ResamplerThread&&) noexcept = default;
  ResamplerThread& operator=(ResamplerThread&&) noexcept = delete;
  ~ResamplerThread();

  // Waits for the thread; false when it ended abnormally (it has written why).
  bool join();

private:
  ResamplerThread() = default;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

} // namespace talmoro::audio
