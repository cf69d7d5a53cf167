/*
 * Computes the log-mel spectrogram that feeds the speech network. A triangular mel filter bank is
 * built once per load. The frame count is padded to whole 1500-frame windows plus one more. The
 * spectrogram is made in blocks of frames on the thread pool: each block is windowed, turned into
 * a spectrum and then into mel bands by two BLAS matrix products. A second parallel pass clamps
 * every value to 8 below the overall maximum and rescales it.
 */
#include "whisper/mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include <cblas.h>

#include "tensor/thread_pool.h"

namespace talmoro::whisper {
namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3.0;
constexpr double kMelBreak = 15.0; // mel of 1 kHz
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  return hz < 1000.0 ? hz / kMelLinearStep : kMelBreak + std::log(hz / 1000.0) / kLogStep;
}
double mel_to_hz(double mel) {
  return mel < kMelBreak ? mel * kMelLinearStep : 1000.0 * std::exp((mel - kMelBreak) * kLogStep);
}

constexpr std::size_t kFramesPerWindow = 1500;

} // namespace

std::vector<float> load_mel_filters() {
  // The edge points are evenly spaced in mel from 0 to the mel of 8 kHz, and band m spans points m
  // to m+2.
  constexpr std::size_t kPoints = kMelBands + 2;
  std::vector<double> hz(kPoints);
  double top = hz_to_mel(kSampleRate / 2.0);
  for (std::size_t i = 0; i < kPoints; ++i)
    hz[i] = mel_to_hz(top * static_cast<double>(i) / (kPoints - 1));
  std::vector<float> filters(kMelBands * kFftBins);
  for (std::size_t m = 0; m < kMelBands; ++m) {
    double lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
    // Dividing by the band's width in Hz gives every triangle an area of 1 (width/2 × peak
    // 2/width).
    double norm = 2.0 / (upper - lower);
    for (std::size_t j = 0; j < kFftBins; ++j) {
      // Bin j lies at j × 40 Hz.
      double f = static_cast<double>(j) * kSampleRate / kFftSize;
      // The rising and falling slopes meet at 1 at the centre, and clamping to 0 zeroes every bin
      // outside the band.
      double w = std::max(0.0, std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
      filters[m * kFftBins + j] = static_cast<float>(w * norm);
    }
  }
  return filters;
}

std::size_t log_mel_frames(std::size_t samples) {
  std::size_t frames = samples / kHopLength;
  // For example, 16000 samples give 100 frames, which round up to 1500, plus 1500 makes 3000; no
  // samples at all still give 1500 frames.
  return (frames + kFramesPerWindow - 1) / kFramesPerWindow * kFramesPerWindow + kFramesPerWindow;
}

std::vector<float> log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters,
                                       std::size_t n_mels) {
  const std::size_t frames = log_mel_frames(samples.size());
  // The DFT as one GEMM: windowed frames (frames x 400) times a table of cosines and
  // sines (400 x 2·201).
  constexpr std::size_t kSpectrum = 2 * kFftBins;
  // The table is built on the first call and then only read by every pool thread.
  static const std::vector<float> dft = [] {
    std::vector<float> t(kFftSize * kSpectrum);
    for (std::size_t k = 0; k < kFftSize; ++k) {
      double window = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / kFftSize));
      for (std::size_t j = 0; j < kFftBins; ++j) {
        // Reducing k·j modulo 400 keeps the angle within one turn.
        double angle = 2.0 * std::numbers::pi * static_cast<double>((k * j) % kFftSize) / kFftSize;
        t[k * kSpectrum + j] = static_cast<float>(window * std::cos(angle));
        t[k * kSpectrum + kFftBins + j] = static_cast<float>(-window * std::sin(angle));
      }
    }
    return t;
  }();

  if (filters.size() < n_mels * kFftBins)
    throw std::invalid_argument("the mel filter bank has too few bands");
  // Blocks of frames, each on one pool thread: window the frames, take their
  // spectrum, power and mel bands, and store the bands' log10 by band.
  constexpr std::size_t kBlock = 100;
  const std::size_t blocks = (frames + kBlock - 1) / kBlock;
  std::vector<float> mel(n_mels * frames);
  std::vector<float> block_max(blocks, -std::numeric_limits<float>::infinity());
  tensor::parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) {
    std::vector<float> framed(kBlock * kFftSize), spectrum(kBlock * kSpectrum), bands(kBlock * n_mels);
    for (std::size_t blk = b0; blk < b1; ++blk) {
      std::size_t first = blk * kBlock, count = std::min(kBlock, frames - first);
      std::fill(framed.begin(), framed.end(), 0.0f); // zero padding past the samples
      for (std::size_t f = 0; f < count; ++f) {
        std::size_t start = (first + f) * kHopLength;
        // Frame f starts at sample f·160 with no centring, so frames near or past the end copy
        // fewer samples or none and keep the zeros.
        std::size_t have = start < samples.size() ? std::min(kFftSize, samples.size() - start) : 0;
        std::copy_n(samples.data() + start, have, framed.data() + f * kFftSize);
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), int(kSpectrum), int(kFftSize), 1.0f,
                  framed.data(), int(kFftSize), dft.data(), int(kSpectrum), 0.0f, spectrum.data(),
                  int(kSpectrum));
      for (std::size_t f = 0; f < count; ++f) {
        float* row = spectrum.data() + f * kSpectrum;
        for (std::size_t j = 0; j < kFftBins; ++j)
          row[j] = row[j] * row[j] + row[kFftBins + j] * row[kFftBins + j];
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(n_mels), int(kFftBins), 1.0f,
                  spectrum.data(), int(kSpectrum), filters.data(), int(kFftBins), 0.0f, bands.data(),
                  int(n_mels));
      // Each block keeps its own maximum, so the threads never write to a shared value.
      float top = block_max[blk];
      for (std::size_t f = 0; f < count; ++f)
        for (std::size_t m = 0; m < n_mels; ++m) {
          // The 1e-10 floor keeps silence at −10 instead of −infinity.
          float v = std::log10(std::max(bands[f * n_mels + m], 1e-10f));
          mel[m * frames + first + f] = v;
          top = std::max(top, v);
        }
      block_max[blk] = top;
    }
  });
  const float floor = *std::max_element(block_max.begin(), block_max.end()) - 8.0f;
  tensor::parallel_for(mel.size(), 65536, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      mel[i] = (std::max(mel[i], floor) + 4.0f) / 4.0f;
  });
  return mel;
}

} // namespace talmoro::whisper
