#include "tensor/attention_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/error.h"
#include "tensor/simd_avx2.h"
#include "tensor/thread_pool.h"

namespace talmoro::tensor {
namespace {

#if defined(__GNUC__) && defined(__x86_64__)
// The kernels are written with intrinsics in functions of their own target, chosen
// at run time, so that nothing else in the file, nor any inline function it shares
// with other files, is compiled for instructions the processor may lack.

// Query rows whose scores are made, normalised and used at once, the work a
// thread takes at a time: their scores (24 rows of 1500 keys, 144 KB) stay in the
// 1 MB L2 next to the head's packed keys and values, and the tiles of scores use
// a panel of keys several times from L1.
constexpr std::size_t kBlockRows = 24;
// Groups of keys (a vector wide) that a thread packs at a time.
constexpr std::size_t kPackGrain = 16;

// Working memory of one thread, 64-byte aligned, kept between calls.
struct Buffer {
  std::vector<float> storage;
  float* get(std::size_t count) {
    if (storage.size() < count + 16) storage.resize(count + 16);
    auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    return reinterpret_cast<float*>((address + 63) & ~std::uintptr_t{63});
  }
};

// Processors with AVX-512F: 32 registers of 16 floats.
namespace avx512 {
#define ATTENTION_TARGET __attribute__((target("avx512f")))
using Vec = __m512;
constexpr std::size_t kLanes = 16;
constexpr std::size_t kKeyTile = 2 * kLanes;
constexpr std::size_t kScoreRows = 8; // tiles of scores: 8 rows x 32 keys, 16 registers
constexpr std::size_t kValueRows = 6; // tiles of weighted sums: 6 rows x 64 columns, 24 registers
constexpr std::size_t kValueCols = 4;

ATTENTION_TARGET inline Vec zero() { return _mm512_setzero_ps(); }
ATTENTION_TARGET inline Vec set1(float x) { return _mm512_set1_ps(x); }
ATTENTION_TARGET inline Vec load(const float* p) { return _mm512_load_ps(p); }
ATTENTION_TARGET inline Vec loadu(const float* p) { return _mm512_loadu_ps(p); }
ATTENTION_TARGET inline void store(float* p, Vec x) { _mm512_store_ps(p, x); }
ATTENTION_TARGET inline void storeu(float* p, Vec x) { _mm512_storeu_ps(p, x); }
ATTENTION_TARGET inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
ATTENTION_TARGET inline Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }

// 2^x for 16 values of x <= 0: 2^round(x) times a polynomial for 2^f on
// [-1/2, 1/2] (within 2e-9 of it), a unit or two in the last place in all. NaN
// stays NaN.
ATTENTION_TARGET inline __m512 exp2_16(__m512 x) {
  x = _mm512_max_ps(_mm512_set1_ps(-126.0f), x); // the second operand is kept when one is NaN
  __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 f = _mm512_sub_ps(x, n);
  __m512 p = _mm512_set1_ps(1.535336188319500e-4f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.339887440266574e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618437357674640e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550332471162809e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402264791363012e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931472028550421e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// x[0, n) becomes 2^(x - max) and x[n, m) zero; gives the sum of the powers,
// which is NaN when the maximum is not finite or a value is NaN.
ATTENTION_TARGET float exp2_row(float* x, std::size_t n, std::size_t m) {
  std::size_t full = n / 16 * 16;
  __mmask16 tail = static_cast<__mmask16>((1u << (n - full)) - 1);
  __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < full; i += 16)
    mx = _mm512_max_ps(_mm512_load_ps(x + i), mx); // NaN leaves the maximum as it is
  mx = _mm512_max_ps(_mm512_mask_load_ps(mx, tail, x + full), mx);
  float top = _mm512_reduce_max_ps(mx);
  if (!std::isfinite(top)) return std::numeric_limits<float>::quiet_NaN();
  __m512 vm = _mm512_set1_ps(top), sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < full; i += 16) {
    __m512 e = exp2_16(_mm512_sub_ps(_mm512_load_ps(x + i), vm));
    _mm512_store_ps(x + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (tail) {
    __m512 e = _mm512_maskz_mov_ps(tail, exp2_16(_mm512_sub_ps(_mm512_maskz_load_ps(tail, x + full), vm)));
    _mm512_mask_store_ps(x + full, tail, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (m > n) std::memset(x + n, 0, (m - n) * sizeof(float));
  return _mm512_reduce_add_ps(sum);
}

// panel[d * 32 + j] = key j's value d for n (at most 16) keys `ld` apart, and 0
// for the keys past n up to 16: 16 x 16 blocks transposed in registers.
ATTENTION_TARGET void transpose_keys(const float* k, std::size_t ld, std::size_t n, std::size_t hd,
                                     float* panel) {
  for (std::size_t d0 = 0; d0 < hd; d0 += 16) {
    __m512 r[16], t[16];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) {
      r[j] = j < n ? _mm512_loadu_ps(k + j * ld + d0) : _mm512_setzero_ps();
    }
    // Pairs of rows interleaved, then pairs of pairs, then 128-bit lanes twice over.
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 16; j += 2) {
      t[j] = _mm512_unpacklo_ps(r[j], r[j + 1]);
      t[j + 1] = _mm512_unpackhi_ps(r[j], r[j + 1]);
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 16; j += 4)
#pragma GCC unroll 2
      for (std::size_t i = 0; i < 2; ++i) {
        __m512d a = _mm512_castps_pd(t[j + i]), b = _mm512_castps_pd(t[j + i + 2]);
        r[j + 2 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
        r[j + 2 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
      }
#pragma GCC unroll 2
    for (std::size_t j = 0; j < 16; j += 8)
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        t[j + i] = _mm512_shuffle_f32x4(r[j + i], r[j + i + 4], 0x88);
        t[j + i + 4] = _mm512_shuffle_f32x4(r[j + i], r[j + i + 4], 0xdd);
      }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
      r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i)
      _mm512_store_ps(panel + (d0 + i) * kKeyTile, r[i]);
  }
}

#include "tensor/attention_kernels_body.h"
#undef ATTENTION_TARGET
} // namespace avx512

// Processors with AVX2 and FMA: 16 registers of 8 floats.
namespace avx2 {
#define ATTENTION_TARGET __attribute__((target("avx2,fma")))
using Vec = __m256;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kKeyTile = 2 * kLanes;
constexpr std::size_t kScoreRows = 6; // tiles of scores: 6 rows x 16 keys, 12 registers
constexpr std::size_t kValueRows = 6; // tiles of weighted sums: 6 rows x 16 columns, 12 registers
constexpr std::size_t kValueCols = 2;

ATTENTION_TARGET inline Vec zero() { return _mm256_setzero_ps(); }
ATTENTION_TARGET inline Vec set1(float x) { return _mm256_set1_ps(x); }
ATTENTION_TARGET inline Vec load(const float* p) { return _mm256_load_ps(p); }
ATTENTION_TARGET inline Vec loadu(const float* p) { return _mm256_loadu_ps(p); }
ATTENTION_TARGET inline void store(float* p, Vec x) { _mm256_store_ps(p, x); }
ATTENTION_TARGET inline void storeu(float* p, Vec x) { _mm256_storeu_ps(p, x); }
ATTENTION_TARGET inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
ATTENTION_TARGET inline Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }

// 2^x for 8 values of x <= 0, as exp2_16 computes it. NaN stays NaN.
ATTENTION_TARGET inline Vec exp2_8(Vec x) {
  x = _mm256_max_ps(_mm256_set1_ps(-126.0f), x); // the second operand is kept when one is NaN
  __m256 n = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 f = _mm256_sub_ps(x, n);
  __m256 p = _mm256_set1_ps(1.535336188319500e-4f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.339887440266574e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.618437357674640e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550332471162809e-2f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402264791363012e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931472028550421e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  // 2^n from its exponent bits: n is in [-126, 0].
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// x[0, n) becomes 2^(x - max) and x[n, m) zero; gives the sum of the powers,
// which is NaN when the maximum is not finite or a value is NaN. The row is
// readable and writable up to n rounded up to 8 (its tiles of scores).
ATTENTION_TARGET float exp2_row(float* x, std::size_t n, std::size_t m) {
  const std::size_t full = n / 8 * 8, rest = n - full;
  const __m256 low = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  const __m256 in_row = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)),
                                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  __m256 mx = low;
  for (std::size_t i = 0; i < full; i += 8)
    mx = _mm256_max_ps(_mm256_load_ps(x + i), mx); // NaN leaves the maximum as it is
  if (rest) mx = _mm256_max_ps(_mm256_blendv_ps(low, _mm256_load_ps(x + full), in_row), mx);
  float top = simd::max8(mx);
  if (!std::isfinite(top)) return std::numeric_limits<float>::quiet_NaN();
  __m256 vm = _mm256_set1_ps(top), sum = _mm256_setzero_ps();
  for (std::size_t i = 0; i < full; i += 8) {
    __m256 e = exp2_8(_mm256_sub_ps(_mm256_load_ps(x + i), vm));
    _mm256_store_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  if (rest) {
    __m256 e = _mm256_and_ps(exp2_8(_mm256_sub_ps(_mm256_load_ps(x + full), vm)), in_row);
    _mm256_store_ps(x + full, e);
    sum = _mm256_add_ps(sum, e);
  }
  if (m > n) std::memset(x + n, 0, (m - n) * sizeof(float));
  return simd::sum8(sum);
}

// panel[d * 16 + j] = key j's value d for n (at most 8) keys `ld` apart, and 0 for
// the keys past n up to 8: 8 x 8 blocks transposed in registers.
ATTENTION_TARGET void transpose_keys(const float* k, std::size_t ld, std::size_t n, std::size_t hd,
                                     float* panel) {
  for (std::size_t d0 = 0; d0 < hd; d0 += 8) {
    __m256 r[8], t[8];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      r[j] = j < n ? _mm256_loadu_ps(k + j * ld + d0) : _mm256_setzero_ps();
    }
    // Pairs of rows interleaved, then pairs of pairs, then 128-bit lanes.
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 8; j += 2) {
      t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
      t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
    }
#pragma GCC unroll 2
    for (std::size_t j = 0; j < 8; j += 4) {
      r[j] = _mm256_shuffle_ps(t[j], t[j + 2], 0x44);
      r[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], 0xee);
      r[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0x44);
      r[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0xee);
    }
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
      _mm256_store_ps(panel + (d0 + i) * kKeyTile, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
      _mm256_store_ps(panel + (d0 + i + 4) * kKeyTile, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
    }
  }
}

#include "tensor/attention_kernels_body.h"
#undef ATTENTION_TARGET
} // namespace avx2

const bool kHasAvx512 = __builtin_cpu_supports("avx512f");
const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif

} // namespace

ManyQueriesKernels many_queries_kernels() {
#if defined(__GNUC__) && defined(__x86_64__)
  if (kHasAvx512) return ManyQueriesKernels::Avx512;
  if (kHasAvx2) return ManyQueriesKernels::Avx2;
#endif
  return ManyQueriesKernels::None;
}

bool has_many_queries_kernel(std::size_t head_dim) {
  return many_queries_kernels() != ManyQueriesKernels::None && head_dim > 0 && head_dim % 16 == 0;
}

void attend_many(const ManyQueries& a, ManyQueriesKernels kernels) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (kernels == ManyQueriesKernels::Avx512) return avx512::attend(a);
  if (kernels == ManyQueriesKernels::Avx2) return avx2::attend(a);
#else
  (void)a, (void)kernels;
#endif
  throw Failure("attention: no kernels for this processor");
}

} // namespace talmoro::tensor
