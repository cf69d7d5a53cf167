#include "tensor/attention_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/thread_pool.h"

namespace talmoro::tensor {
namespace {

#if defined(__GNUC__) && defined(__x86_64__)
// Kernels for processors with AVX-512F, chosen at run time. They are written with
// intrinsics in functions of their own target, so that nothing else in the file,
// nor any inline function it shares with other files, is compiled for AVX-512.
#define TALMORO_AVX512 __attribute__((target("avx512f")))

constexpr std::size_t kKeyTile = 32;  // keys per panel of packed keys, two vectors wide
constexpr std::size_t kScoreRows = 8; // query rows of a tile of scores
constexpr std::size_t kValueRows = 6; // query rows of a tile of weighted sums
constexpr std::size_t kValueCols = 4; // vectors of a tile of weighted sums: 64 columns
// Query rows whose scores are made, normalised and used at once: their scores
// (24 rows of 1500 keys, 144 KB) stay in the 1 MB L2 next to the head's packed keys
// and values, and the tiles of scores reuse a panel of keys from L1 three times.
constexpr std::size_t kBlockRows = 24;
// Query rows handed out at a time, and the least a thread takes at once: a thread
// packs a head's keys and values once for all the rows of that head it takes.
constexpr std::size_t kUnitRows = kScoreRows;
constexpr std::size_t kGrainUnits = 6;

// Working memory of one thread, 64-byte aligned, kept between calls.
struct Buffer {
  std::vector<float> storage;
  float* get(std::size_t count) {
    if (storage.size() < count + 16) storage.resize(count + 16);
    auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    return reinterpret_cast<float*>((address + 63) & ~std::uintptr_t{63});
  }
};

// scores[r][0, 32) = q[r] · panel for R rows of q (hd values each, packed); the
// panel holds 32 keys transposed, hd rows of 32 values.
template <std::size_t R>
TALMORO_AVX512 void scores_tile(const float* q, std::size_t hd, const float* panel, float* scores,
                                std::size_t ld) {
  __m512 acc[R][2];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
    acc[r][0] = acc[r][1] = _mm512_setzero_ps();
#pragma GCC unroll 2
  for (std::size_t d = 0; d < hd; ++d) {
    __m512 k0 = _mm512_load_ps(panel + d * kKeyTile), k1 = _mm512_load_ps(panel + d * kKeyTile + 16);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      __m512 qr = _mm512_set1_ps(q[r * hd + d]);
      acc[r][0] = _mm512_fmadd_ps(qr, k0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(qr, k1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_store_ps(scores + r * ld, acc[r][0]);
    _mm512_store_ps(scores + r * ld + 16, acc[r][1]);
  }
}

// out[r][0, 16 C) = inv[r] · Σ_t p[r][t] · v[t][0, 16 C) over n keys, for R rows.
template <std::size_t R, std::size_t C>
TALMORO_AVX512 void weighted_tile(const float* p, std::size_t ldp, const float* v, std::size_t ldv,
                                  std::size_t n, const float* inv, float* out, std::size_t ldo) {
  __m512 acc[R][C];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      acc[r][c] = _mm512_setzero_ps();
  for (std::size_t t = 0; t < n; ++t) {
    __m512 vt[C];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      vt[c] = _mm512_loadu_ps(v + t * ldv + 16 * c);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      __m512 pr = _mm512_set1_ps(p[r * ldp + t]);
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c)
        acc[r][c] = _mm512_fmadd_ps(pr, vt[c], acc[r][c]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    __m512 s = _mm512_set1_ps(inv[r]);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      _mm512_storeu_ps(out + r * ldo + 16 * c, _mm512_mul_ps(acc[r][c], s));
  }
}

using ScoresTile = void (*)(const float*, std::size_t, const float*, float*, std::size_t);
using WeightedTile = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, const float*,
                              float*, std::size_t);

template <std::size_t... R> constexpr auto scores_tiles(std::index_sequence<R...>) {
  return std::array<ScoresTile, sizeof...(R)>{scores_tile<R + 1>...};
}
template <std::size_t R, std::size_t... C> constexpr auto weighted_row(std::index_sequence<C...>) {
  return std::array<WeightedTile, sizeof...(C)>{weighted_tile<R, C + 1>...};
}
template <std::size_t... R> constexpr auto weighted_tiles(std::index_sequence<R...>) {
  return std::array{weighted_row<R + 1>(std::make_index_sequence<kValueCols>())...};
}
// By rows (and vectors of columns) less one.
constexpr auto kScoresTiles = scores_tiles(std::make_index_sequence<kScoreRows>());
constexpr auto kWeightedTiles = weighted_tiles(std::make_index_sequence<kValueRows>());

// e^x for 16 values, as fast::exp computes it (a few units in the last place),
// with fused products and sums. NaN stays NaN.
TALMORO_AVX512 inline __m512 exp16(__m512 x) {
  x = _mm512_max_ps(_mm512_set1_ps(-87.0f), x); // the second operand is kept when one is NaN
  x = _mm512_min_ps(_mm512_set1_ps(88.0f), x);
  const __m512 magic = _mm512_set1_ps(12582912.0f); // rounds to an integer in the mantissa
  __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x); // ln 2 in two parts
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  __m512 r2 = _mm512_mul_ps(r, r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_add_ps(_mm512_fmadd_ps(p, r2, r), _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// x[0, n) becomes e^(x - max) and x[n, m) zero; gives the sum of the exponentials,
// which is NaN when the maximum is not finite or a value is NaN.
TALMORO_AVX512 float exp_row(float* x, std::size_t n, std::size_t m) {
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
    __m512 e = exp16(_mm512_sub_ps(_mm512_load_ps(x + i), vm));
    _mm512_store_ps(x + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (tail) {
    __m512 e = _mm512_maskz_mov_ps(tail, exp16(_mm512_sub_ps(_mm512_maskz_load_ps(tail, x + full), vm)));
    _mm512_mask_store_ps(x + full, tail, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (m > n) std::memset(x + n, 0, (m - n) * sizeof(float));
  return _mm512_reduce_add_ps(sum);
}

// What a thread keeps of one head while it works on that head's query rows.
struct Worker {
  const ManyQueries& a;
  std::size_t tiles; // panels of packed keys
  float* keys;       // panel p: keys [32 p, 32 p + 32) transposed, zero past n_kv
  float* values;     // n_kv rows of head_dim values, or null where they are packed already
  float* queries;    // a block's rows, scaled
  float* scores;     // a block's rows of scores, 32·tiles apart
  float* inv_sums;
  std::size_t head = SIZE_MAX;

  std::size_t visible(std::size_t i) const {
    if (!a.causal_offset || *a.causal_offset >= a.n_kv) return a.n_kv;
    return std::min(a.n_kv, *a.causal_offset + i + 1);
  }

  void pack(std::size_t h) {
    head = h;
    const std::size_t hd = a.head_dim;
    const float* k = a.k.base + h * a.k.head_stride;
    for (std::size_t p = 0; p < tiles; ++p) {
      float* panel = keys + p * hd * kKeyTile;
      std::size_t n = std::min(kKeyTile, a.n_kv - p * kKeyTile);
      for (std::size_t j = 0; j < n; ++j) {
        const float* row = k + (p * kKeyTile + j) * a.k.row_stride;
        for (std::size_t d = 0; d < hd; ++d)
          panel[d * kKeyTile + j] = row[d];
      }
      for (std::size_t j = n; j < kKeyTile; ++j)
        for (std::size_t d = 0; d < hd; ++d)
          panel[d * kKeyTile + j] = 0.0f;
    }
    if (values) {
      const float* v = a.v.base + h * a.v.head_stride;
      for (std::size_t t = 0; t < a.n_kv; ++t)
        std::memcpy(values + t * hd, v + t * a.v.row_stride, hd * sizeof(float));
    }
  }

  // Query rows [i0, i1) of head h.
  TALMORO_AVX512 void rows(std::size_t h, std::size_t i0, std::size_t i1) {
    if (h != head) pack(h);
    const std::size_t hd = a.head_dim, ld = tiles * kKeyTile;
    const float* v = values ? values : a.v.base + h * a.v.head_stride;
    const std::size_t ldv = values ? hd : a.v.row_stride;
    for (std::size_t b0 = i0; b0 < i1; b0 += kBlockRows) {
      const std::size_t n = std::min(kBlockRows, i1 - b0);
      const std::size_t used = visible(b0 + n - 1); // keys any row of the block sees
      for (std::size_t r = 0; r < n; ++r) {
        const float* q = a.q.base + (b0 + r) * a.q.row_stride + h * a.q.head_stride;
        for (std::size_t d = 0; d < hd; ++d)
          queries[r * hd + d] = q[d] * a.scale;
      }
      for (std::size_t p = 0; p * kKeyTile < used; ++p)
        for (std::size_t r = 0; r < n; r += kScoreRows)
          kScoresTiles[std::min(kScoreRows, n - r) - 1](queries + r * hd, hd, keys + p * hd * kKeyTile,
                                                        scores + r * ld + p * kKeyTile, ld);
      for (std::size_t r = 0; r < n; ++r)
        inv_sums[r] = 1.0f / exp_row(scores + r * ld, visible(b0 + r), used);
      float* out = a.out + b0 * a.out_stride + h * hd;
      for (std::size_t r = 0; r < n; r += kValueRows) {
        const auto& tiles_of_rows = kWeightedTiles[std::min(kValueRows, n - r) - 1];
        for (std::size_t c = 0; c < hd; c += 16 * kValueCols) {
          std::size_t vectors = std::min(kValueCols, (hd - c) / 16);
          tiles_of_rows[vectors - 1](scores + r * ld, ld, v + c, ldv, used, inv_sums + r,
                                     out + r * a.out_stride + c, a.out_stride);
        }
      }
    }
  }
};

void attend_avx512(const ManyQueries& a) {
  const std::size_t units_per_head = (a.n_q + kUnitRows - 1) / kUnitRows;
  parallel_for(a.heads * units_per_head, kGrainUnits, [&](std::size_t u0, std::size_t u1) {
    thread_local Buffer keys, values, queries, scores, inv_sums;
    const std::size_t tiles = (a.n_kv + kKeyTile - 1) / kKeyTile, hd = a.head_dim;
    const bool packed_values = a.v.row_stride != hd;
    Worker w{a,
             tiles,
             keys.get(tiles * kKeyTile * hd),
             packed_values ? values.get(a.n_kv * hd) : nullptr,
             queries.get(kBlockRows * hd),
             scores.get(kBlockRows * tiles * kKeyTile),
             inv_sums.get(kBlockRows)};
    for (std::size_t u = u0; u < u1;) {
      std::size_t h = u / units_per_head, first = u % units_per_head;
      std::size_t last = std::min(units_per_head, first + (u1 - u));
      w.rows(h, first * kUnitRows, std::min(a.n_q, last * kUnitRows));
      u += last - first;
    }
  });
}

const bool kHasAvx512 = __builtin_cpu_supports("avx512f");
#endif

} // namespace

bool has_many_queries_kernel(std::size_t head_dim) {
#if defined(__GNUC__) && defined(__x86_64__)
  return kHasAvx512 && head_dim > 0 && head_dim % 16 == 0;
#else
  (void)head_dim;
  return false;
#endif
}

void attend_many(const ManyQueries& a) {
#if defined(__GNUC__) && defined(__x86_64__)
  attend_avx512(a);
#else
  (void)a;
#endif
}

} // namespace talmoro::tensor
