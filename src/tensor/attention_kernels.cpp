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
// Query rows whose scores are made, normalised and used at once, the work a
// thread takes at a time: their scores (24 rows of 1500 keys, 144 KB) stay in the
// 1 MB L2 next to the head's packed keys and values, and the tiles of scores use
// a panel of keys three times from L1.
constexpr std::size_t kBlockRows = 24;
// Groups of 16 keys that a thread packs at a time.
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

// e^x for 16 values of x <= 0, as fast::exp computes it (a few units in the
// last place), with fused products and sums. NaN stays NaN.
TALMORO_AVX512 inline __m512 exp16(__m512 x) {
  x = _mm512_max_ps(_mm512_set1_ps(-87.0f), x);     // the second operand is kept when one is NaN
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

// panel[d * 32 + j] = key j's value d for n (at most 16) keys `ld` apart, and 0
// for the keys past n up to 16: 16 x 16 blocks transposed in registers.
TALMORO_AVX512 void transpose_keys(const float* k, std::size_t ld, std::size_t n, std::size_t hd,
                                   float* panel) {
  for (std::size_t d0 = 0; d0 < hd; d0 += 16) {
    __m512 r[16], t[16];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j)
      r[j] = j < n ? _mm512_loadu_ps(k + j * ld + d0) : _mm512_setzero_ps();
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

// The operands as the kernels read them, shared by all threads: per head, the keys
// transposed in panels and the values as contiguous rows.
struct Packed {
  const ManyQueries& a;
  std::size_t ld;         // keys rounded up to whole panels: also the distance of rows of scores
  float* keys;            // head h's panel p (keys [32 p, 32 p + 32), zero past n_kv) at
  std::size_t key_floats; // keys + h * key_floats + p * 32 * head_dim
  float* values;          // head h's rows at values + h * n_kv * head_dim; null where the
                          // values are contiguous rows already

  std::size_t visible(std::size_t i) const {
    if (!a.causal_offset || *a.causal_offset >= a.n_kv) return a.n_kv;
    return std::min(a.n_kv, *a.causal_offset + i + 1);
  }

  // Keys [j, j + 16) of head h, and their values.
  void pack(std::size_t h, std::size_t j) const {
    const std::size_t hd = a.head_dim, n = j < a.n_kv ? std::min<std::size_t>(16, a.n_kv - j) : 0;
    transpose_keys(a.k.base + h * a.k.head_stride + j * a.k.row_stride, a.k.row_stride, n, hd,
                   keys + h * key_floats + j / kKeyTile * hd * kKeyTile + j % kKeyTile);
    if (!values) return;
    const float* v = a.v.base + h * a.v.head_stride;
    for (std::size_t t = j; t < j + n; ++t)
      std::memcpy(values + (h * a.n_kv + t) * hd, v + t * a.v.row_stride, hd * sizeof(float));
  }

  // Query rows [i0, i1) of head h (at most a block), with the calling thread's
  // working memory.
  TALMORO_AVX512 void rows(std::size_t h, std::size_t i0, std::size_t i1, float* queries, float* scores,
                           float* inv_sums) const {
    const std::size_t hd = a.head_dim, n = i1 - i0;
    const float* k = keys + h * key_floats;
    const float* v = values ? values + h * a.n_kv * hd : a.v.base + h * a.v.head_stride;
    const std::size_t ldv = values ? hd : a.v.row_stride;
    const std::size_t used = visible(i1 - 1); // keys any row of the block sees
    for (std::size_t r = 0; r < n; ++r) {
      const float* q = a.q.base + (i0 + r) * a.q.row_stride + h * a.q.head_stride;
      for (std::size_t d = 0; d < hd; ++d)
        queries[r * hd + d] = q[d] * a.scale;
    }
    for (std::size_t p = 0; p * kKeyTile < used; ++p)
      for (std::size_t r = 0; r < n; r += kScoreRows)
        kScoresTiles[std::min(kScoreRows, n - r) - 1](queries + r * hd, hd, k + p * hd * kKeyTile,
                                                      scores + r * ld + p * kKeyTile, ld);
    for (std::size_t r = 0; r < n; ++r)
      inv_sums[r] = 1.0f / exp_row(scores + r * ld, visible(i0 + r), used);
    float* out = a.out + i0 * a.out_stride + h * hd;
    for (std::size_t r = 0; r < n; r += kValueRows) {
      const auto& tiles_of_rows = kWeightedTiles[std::min(kValueRows, n - r) - 1];
      for (std::size_t c = 0; c < hd; c += 16 * kValueCols) {
        std::size_t vectors = std::min(kValueCols, (hd - c) / 16);
        tiles_of_rows[vectors - 1](scores + r * ld, ld, v + c, ldv, used, inv_sums + r,
                                   out + r * a.out_stride + c, a.out_stride);
      }
    }
  }
};

// First every head's keys and values are packed, then the threads take blocks of
// query rows one at a time, in order of heads, so that a thread's next block is
// mostly of the head whose keys and values it has in cache, and no thread is left
// with much work when the others are done.
void attend_avx512(const ManyQueries& a) {
  const std::size_t hd = a.head_dim, ld = (a.n_kv + kKeyTile - 1) / kKeyTile * kKeyTile;
  const bool pack_values = a.v.row_stride != hd;
  // Kept between calls of the calling thread: a first touch of fresh pages costs
  // more than the packing.
  thread_local Buffer packed_memory;
  float* keys = packed_memory.get(a.heads * (ld + (pack_values ? a.n_kv : 0)) * hd);
  const Packed packed{a, ld, keys, ld * hd, pack_values ? keys + a.heads * ld * hd : nullptr};

  const std::size_t groups = ld / 16;
  parallel_for(a.heads * groups, kPackGrain, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g)
      packed.pack(g / groups, g % groups * 16);
  });

  const std::size_t blocks = (a.n_q + kBlockRows - 1) / kBlockRows, tasks = a.heads * blocks;
  std::atomic<std::size_t> next{0};
  parallel_for(std::min(thread_count(), tasks), 1, [&](std::size_t, std::size_t) {
    thread_local Buffer queries, scores, inv_sums;
    float* q = queries.get(kBlockRows * hd);
    float* s = scores.get(kBlockRows * ld);
    float* inv = inv_sums.get(kBlockRows);
    for (std::size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      std::size_t h = t / blocks, i0 = t % blocks * kBlockRows;
      packed.rows(h, i0, std::min(a.n_q, i0 + kBlockRows), q, s, inv);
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
