// Conversions of 16-bit floats (IEEE half and bfloat16) to 32-bit floats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tensor/tensor.h"

namespace talmoro::tensor {

inline float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13); // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else {
    // Zero or subnormal: mantissa * 2^-24, exact in single precision.
    float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
  }
  return std::bit_cast<float>(bits);
}

inline float bf16_to_f32(std::uint16_t b) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

// Elements [first, first + out.size()) of little-endian values of `dtype` at
// `bytes` as 32-bit floats. `bytes` need not be aligned.
inline void widen(DType dtype, const std::byte* bytes, std::size_t first, std::span<float> out) {
  if (dtype == DType::F32) {
    std::memcpy(out.data(), bytes + first * 4, out.size_bytes());
    return;
  }
  const std::byte* p = bytes + first * 2;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t h;
    std::memcpy(&h, p + 2 * i, 2);
    out[i] = dtype == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h);
  }
}

// Round to nearest even; used by the tools that write test weights.
inline std::uint16_t f32_to_f16(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  std::uint32_t sign = (x >> 16) & 0x8000u;
  std::uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u)
    return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0));
  if (abs >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7c00u); // overflows to infinity
  if (abs < 0x38800000u) {
    // Subnormal half (or zero): scale so that the float addition rounds it.
    float scaled = std::bit_cast<float>(abs) + 0.5f;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(scaled) - 0x3f000000u));
  }
  std::uint32_t mantissa_odd = (abs >> 13) & 1u;
  abs += 0xc8000fffu + mantissa_odd; // rebias the exponent and round
  return static_cast<std::uint16_t>(sign | (abs >> 13));
}

} // namespace talmoro::tensor
