#include "audio/resampler.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <soxr.h>

#include "platform/diagnostics.h"
#include "platform/thread_name.h"

namespace talmoro::audio {

namespace {

class SoxrResampler final : public BlockResampler {
public:
  SoxrResampler(soxr_t soxr, std::uint32_t input_rate)
      : soxr_(soxr), ratio_(static_cast<double>(kTargetSampleRate) / input_rate) {}
  ~SoxrResampler() override { soxr_delete(soxr_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  std::expected<std::vector<float>, std::string> process(std::span<const float> block) override {
    return convert(block, false);
  }
  std::expected<std::vector<float>, std::string> finish(std::span<const float> rest) override {
    return convert(rest, true);
  }

private:
  // Converts `input`; at the end of the input, also takes out what the filter still
  // holds.
  std::expected<std::vector<float>, std::string> convert(std::span<const float> input, bool end) {
    std::vector<float> out(static_cast<std::size_t>(std::ceil(input.size() * ratio_)) + 64);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      // A null input marks the end of the input, after which soxr gives out what its
      // filter holds, call after call, until nothing is left; a pointer past the data
      // with length 0 just asks for more output.
      const bool draining = end && consumed == input.size();
      const float* in = draining ? nullptr : input.data() + consumed;
      const std::size_t room = out.size() - produced;
      if (soxr_error_t error = soxr_process(soxr_, in, input.size() - consumed, &in_done,
                                            out.data() + produced, room, &out_done))
        return std::unexpected(std::string(error));
      consumed += in_done;
      produced += out_done;
      if (produced == out.size())
        out.resize(out.size() * 2);
      else if (consumed == input.size() && (!end || (draining && out_done == 0)))
        break;
    }
    out.resize(produced);
    // Finite input near the largest float value overflows the filter's sums; what
    // comes out of that is noise anyway and becomes silence rather than reach the
    // transcription as NaN or infinities.
    for (float& v : out)
      if (!std::isfinite(v)) v = 0.0f;
    return out;
  }

  soxr_t soxr_;
  double ratio_;
};

// A block whose conversion failed is lost; the slot gathers the rest into chunks.
void deliver(SampleSlot& sender, const std::expected<std::vector<float>, std::string>& output) {
  if (output) sender.deliver(*output);
}

} // namespace

std::expected<std::unique_ptr<BlockResampler>, std::string> make_fft_resampler(std::uint32_t input_rate) {
  if (input_rate == 0) return std::unexpected(std::string("the input sample rate is 0 Hz"));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(input_rate, kTargetSampleRate, 1, &error, &io, &quality, &runtime);
  if (error || !soxr) {
    if (soxr) soxr_delete(soxr);
    return std::unexpected(std::string(error ? error : "the resampler could not be created"));
  }
  return std::make_unique<SoxrResampler>(soxr, input_rate);
}

void run_resample_thread(ResampleBuffer& queue, SampleSlot& sender, std::uint32_t sample_rate,
                         const ResamplerFactory& make_resampler) {
  auto created = make_resampler(sample_rate);
  if (!created) throw std::runtime_error(fmt::format("Failed to create resampler: {}", created.error()));
  BlockResampler& resampler = **created;

  std::vector<float> pending;
  for (;;) {
    auto taken = queue.take();
    pending.insert(pending.end(), taken.samples.begin(), taken.samples.end());

    std::size_t start = 0;
    for (; pending.size() - start >= kResampleBlock; start += kResampleBlock)
      deliver(sender, resampler.process(std::span(pending).subspan(start, kResampleBlock)));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));

    if (!taken.stop) continue;
    deliver(sender, resampler.finish(pending));
    return;
  }
}

ResamplerThread ResamplerThread::start(ResampleQueue queue, SharedSampleSender sender,
                                       std::uint32_t sample_rate, ResamplerFactory make_resampler) {
  ResamplerThread handle;
  handle.failed_ = std::make_shared<std::atomic<bool>>(false);
  handle.thread_ = std::thread([queue = std::move(queue), sender = std::move(sender), sample_rate,
                                make_resampler = std::move(make_resampler), failed = handle.failed_] {
    platform::set_current_thread_name("audio-resample");
    try {
      run_resample_thread(*queue, *sender, sample_rate, make_resampler);
    } catch (const std::exception& e) {
      platform::diag_line(e.what());
      failed->store(true);
    } catch (...) {
      platform::diag_line("The resample thread failed");
      failed->store(true);
    }
  });
  return handle;
}

ResamplerThread::~ResamplerThread() {
  if (thread_.joinable()) thread_.detach();
}

bool ResamplerThread::join() {
  if (thread_.joinable()) thread_.join();
  return !failed_->load();
}

} // namespace talmoro::audio
