// exp and GELU written with plain arithmetic (and bit casts), so loops over them
// vectorise; exp is accurate to a few units in the last place of a float.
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

// 0.5 x (1 + erf(x / sqrt 2)), with erf as z P(z²) / Q(z²) on [-4, 4] (a
// rational minimax fit; beyond, erf is ±1 in a float): a quarter of the work of
// an erfc through exp, and within 1e-6 of the exact GELU (relative where it is
// above 1).
inline float gelu(float x) {
  float z = x * 0.70710678118654752f;
  z = z < -4.0f ? -4.0f : z;
  z = z > 4.0f ? 4.0f : z;
  float z2 = z * z;
  float p = -2.72614225801306e-10f;
  p = p * z2 + 2.77068142495902e-08f;
  p = p * z2 + -2.10102402082508e-06f;
  p = p * z2 + -5.69250639462346e-05f;
  p = p * z2 + -7.34990630326855e-04f;
  p = p * z2 + -2.95459980854025e-03f;
  p = p * z2 + -1.60960333262415e-02f;
  float q = -1.45660718464996e-05f;
  q = q * z2 + -2.13374055278905e-04f;
  q = q * z2 + -1.68282697438203e-03f;
  q = q * z2 + -7.37332916720468e-03f;
  q = q * z2 + -1.42647390514189e-02f;
  return 0.5f * x * (1.0f + z * p / q);
}

} // namespace talmoro::tensor::fast
