// The attention kernels written once for every vector width: attention_kernels.cpp
// includes this inside the namespace of each instruction set, after that set's
// ATTENTION_TARGET, Vec, kLanes, kKeyTile (two vectors), tile sizes, vector
// operations, exp2_row and transpose_keys. No include guard: it is meant to be
// included once per set.

// scores[r][0, kKeyTile) = q[r] · panel for R rows of q (hd values each, packed);
// the panel holds kKeyTile keys transposed, hd rows of kKeyTile values.
template <std::size_t R>
ATTENTION_TARGET void scores_tile(const float* q, std::size_t hd, const float* panel, float* scores,
                                  std::size_t ld) {
  Vec acc[R][2];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
    acc[r][0] = acc[r][1] = zero();
#pragma GCC unroll 2
  for (std::size_t d = 0; d < hd; ++d) {
    Vec k0 = load(panel + d * kKeyTile), k1 = load(panel + d * kKeyTile + kLanes);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      Vec qr = set1(q[r * hd + d]);
      acc[r][0] = fmadd(qr, k0, acc[r][0]);
      acc[r][1] = fmadd(qr, k1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    store(scores + r * ld, acc[r][0]);
    store(scores + r * ld + kLanes, acc[r][1]);
  }
}

// out[r][0, kLanes C) = inv[r] · Σ_t p[r][t] · v[t][0, kLanes C) over n keys, for
// R rows.
template <std::size_t R, std::size_t C>
ATTENTION_TARGET void weighted_tile(const float* p, std::size_t ldp, const float* v, std::size_t ldv,
                                    std::size_t n, const float* inv, float* out, std::size_t ldo) {
  Vec acc[R][C];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      acc[r][c] = zero();
  for (std::size_t t = 0; t < n; ++t) {
    Vec vt[C];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      vt[c] = loadu(v + t * ldv + kLanes * c);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      Vec pr = set1(p[r * ldp + t]);
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c)
        acc[r][c] = fmadd(pr, vt[c], acc[r][c]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    Vec s = set1(inv[r]);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      storeu(out + r * ldo + kLanes * c, mul(acc[r][c], s));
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

// The operands as the kernels read them, shared by all threads: per head, the keys
// transposed in panels and the values as contiguous rows.
struct Packed {
  const ManyQueries& a;
  std::size_t ld;         // keys rounded up to whole panels: also the distance of rows of scores
  float* keys;            // head h's panel p (keys from kKeyTile p, zero past n_kv) at
  std::size_t key_floats; // keys + h * key_floats + p * kKeyTile * head_dim
  float* values;          // head h's rows at values + h * n_kv * head_dim; null where the
                          // values are contiguous rows already

  std::size_t visible(std::size_t i) const {
    if (!a.causal_offset || *a.causal_offset >= a.n_kv) return a.n_kv;
    return std::min(a.n_kv, *a.causal_offset + i + 1);
  }

  // Keys [j, j + kLanes) of head h, and their values.
  void pack(std::size_t h, std::size_t j) const {
    const std::size_t hd = a.head_dim, n = j < a.n_kv ? std::min(kLanes, a.n_kv - j) : 0;
    transpose_keys(a.k.base + h * a.k.head_stride + j * a.k.row_stride, a.k.row_stride, n, hd,
                   keys + h * key_floats + j / kKeyTile * hd * kKeyTile + j % kKeyTile);
    if (!values) return;
    const float* v = a.v.base + h * a.v.head_stride;
    for (std::size_t t = j; t < j + n; ++t)
      std::memcpy(values + (h * a.n_kv + t) * hd, v + t * a.v.row_stride, hd * sizeof(float));
  }

  // Query rows [i0, i1) of head h (at most a block), with the calling thread's
  // working memory.
  ATTENTION_TARGET void rows(std::size_t h, std::size_t i0, std::size_t i1, float* queries, float* scores,
                             float* inv_sums) const {
    const std::size_t hd = a.head_dim, n = i1 - i0;
    const float* k = keys + h * key_floats;
    const float* v = values ? values + h * a.n_kv * hd : a.v.base + h * a.v.head_stride;
    const std::size_t ldv = values ? hd : a.v.row_stride;
    const std::size_t used = visible(i1 - 1); // keys any row of the block sees
    // The scores in powers of 2 rather than of e: the softmax is the same, and
    // 2^x is less work than e^x.
    const float scale = a.scale * 1.44269504088896341f;
    for (std::size_t r = 0; r < n; ++r) {
      const float* q = a.q.base + (i0 + r) * a.q.row_stride + h * a.q.head_stride;
      for (std::size_t d = 0; d < hd; ++d)
        queries[r * hd + d] = q[d] * scale;
    }
    for (std::size_t p = 0; p * kKeyTile < used; ++p)
      for (std::size_t r = 0; r < n; r += kScoreRows)
        kScoresTiles[std::min(kScoreRows, n - r) - 1](queries + r * hd, hd, k + p * hd * kKeyTile,
                                                      scores + r * ld + p * kKeyTile, ld);
    for (std::size_t r = 0; r < n; ++r)
      inv_sums[r] = 1.0f / exp2_row(scores + r * ld, visible(i0 + r), used);
    float* out = a.out + i0 * a.out_stride + h * hd;
    for (std::size_t r = 0; r < n; r += kValueRows) {
      const auto& tiles_of_rows = kWeightedTiles[std::min(kValueRows, n - r) - 1];
      for (std::size_t c = 0; c < hd; c += kLanes * kValueCols) {
        std::size_t vectors = std::min(kValueCols, (hd - c) / kLanes);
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
void attend(const ManyQueries& a) {
  const std::size_t hd = a.head_dim, ld = (a.n_kv + kKeyTile - 1) / kKeyTile * kKeyTile;
  const bool pack_values = a.v.row_stride != hd;
  // Kept between calls of the calling thread: a first touch of fresh pages costs
  // more than the packing.
  thread_local Buffer packed_memory;
  float* keys = packed_memory.get(a.heads * (ld + (pack_values ? a.n_kv : 0)) * hd);
  const Packed packed{a, ld, keys, ld * hd, pack_values ? keys + a.heads * ld * hd : nullptr};

  const std::size_t groups = ld / kLanes;
  parallel_for(a.heads * groups, kPackGrain, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g)
      packed.pack(g / groups, g % groups * kLanes);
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
