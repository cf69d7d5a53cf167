// exp and GELU written with plain arithmetic and bit casts, so loops over them
// vectorise; both are accurate to a few units in the last place of a float.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace talmoro::tensor::fast {

inline float exp(float x) {
  x = x < -87.0f ? -87.0f : x; // conditional moves, not branches, so loops vectorise
  x = x > 88.0f ? 88.0f : x;
  // n = round(x / ln 2) through the mantissa of 1.5 * 2^23; read back from the bits so
  // that no compiler rewrite can cancel the rounding.
  constexpr float kMagic = 12582912.0f;
  float t = x * 1.44269504088896341f + kMagic;
  std::int32_t n = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kMagic);
  float nf = static_cast<float>(n);
  float r = x - nf * 0.693359375f + nf * 2.12194440e-4f; // ln 2 in two parts
  float r2 = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r2 + r + 1.0f;
  return p * std::bit_cast<float>((n + 127) << 23);
}

// 0.5 x (1 + erf(x / sqrt 2)), with erfc from a Chebyshev fit of relative error
// below 1.2e-7.
inline float gelu(float x) {
  float z = std::abs(x) * 0.70710678118654752f;
  float t = 1.0f / (1.0f + 0.5f * z);
  float poly = -1.26551223f +
               t * (1.00002368f +
                    t * (0.37409196f +
                         t * (0.09678418f +
                              t * (-0.18628806f +
                                   t * (0.27886807f +
                                        t * (-1.13520398f +
                                             t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
  float erfc = t * exp(-z * z + poly);
  float one_plus_erf = x >= 0.0f ? 2.0f - erfc : erfc;
  return 0.5f * x * one_plus_erf;
}

} // namespace talmoro::tensor::fast
