// The log-mel front end of the speech network.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace talmoro::whisper {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kFftSize = 400;
inline constexpr std::size_t kHopLength = 160;
inline constexpr std::size_t kMelBands = 128;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1; // 201
// Frames of a 30 s window; the encoder never sees more.
inline constexpr std::size_t kMaxEncoderFrames = 3000;

// The mel filter bank: 128 bands x 201 FFT bins, row-major by band (Slaney mel
// scale, Slaney area normalisation).
std::vector<float> load_mel_filters();

// Frames the front end makes of `samples` samples: the frame count rounded up to
// a multiple of 1500, plus 1500.
std::size_t log_mel_frames(std::size_t samples);

// The log-mel spectrogram of `samples` with the given filter bank (at least n_mels x
// 201 values; std::invalid_argument otherwise):
// n_mels x log_mel_frames(samples.size()) values, row-major by band.
std::vector<float> log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters,
                                       std::size_t n_mels);

} // namespace talmoro::whisper
