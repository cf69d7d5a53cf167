// The CUDA back end's kernels, compiled by nvcc into the PTX the program carries
// and by the host compiler into code the tests run against the CPU back end. Each
// kernel takes one argument record; its launch shape comes from launch_of().
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>
#if !defined(__CUDA_ARCH__)
#include <cstring>
#endif

#include "tensor/kernels/block.h"

namespace talmoro::tensor::kernels {

// Element types as the kernels see them (the values of DType).
enum : int { kF16 = 0, kBF16 = 1, kF32 = 2 };
// The linear layers' epilogues (the values of Epilogue).
enum : int { kStore = 0, kGelu = 1, kAccumulate = 2 };

TALMORO_HD inline float float_of_bits(std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
#endif
}

// A 16-bit value of `dtype` (F16 or BF16), widened exactly to a float.
TALMORO_HD inline float widen16(int dtype, std::uint32_t h) {
  if (dtype == kBF16) return float_of_bits(h << 16);
  const std::uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return float_of_bits(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return float_of_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
  const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f; // subnormal: exact
  return sign ? -magnitude : magnitude;
}

// Element i of values of `dtype`, widened exactly to a float.
TALMORO_HD inline float load(const void* data, int dtype, std::size_t i) {
  if (dtype == kF32) return static_cast<const float*>(data)[i];
  return widen16(dtype, static_cast<const std::uint16_t*>(data)[i]);
}

// Elements i and i + 1 as load() gives them. On the GPU an even i of 16-bit values
// is one 32-bit read of both (device allocations are aligned far beyond that), which
// halves the reads of a warp going through a row of weights.
TALMORO_HD inline void load_pair(const void* data, int dtype, std::size_t i, float& first, float& second) {
#if defined(__CUDA_ARCH__)
  if (dtype != kF32 && i % 2 == 0) {
    const std::uint32_t both = static_cast<const std::uint32_t*>(data)[i / 2]; // little-endian
    first = widen16(dtype, both & 0xffffu);
    second = widen16(dtype, both >> 16);
    return;
  }
#endif
  first = load(data, dtype, i);
  second = load(data, dtype, i + 1);
}

TALMORO_HD inline float gelu(float x) { return 0.5f * x * (1.0f + erff(x * 0.70710678118654752f)); }

TALMORO_HD inline bool is_nan(float x) { return x != x; }

// Runs body(i) for every i below `count`, over all threads of the grid.
template <typename Body> TALMORO_HD void for_all(const Block& b, std::size_t count, Body body) {
  b.each([&](unsigned, unsigned t) {
    const std::size_t step = std::size_t{b.grid_x()} * b.threads();
    for (std::size_t i = std::size_t{b.x()} * b.threads() + t; i < count; i += step)
      body(i);
  });
}

inline Launch elementwise_launch(std::size_t count) {
  constexpr std::size_t kThreads = 256, kMaxBlocks = 65535;
  std::size_t blocks = (count + kThreads - 1) / kThreads;
  blocks = blocks < 1 ? 1 : (blocks > kMaxBlocks ? kMaxBlocks : blocks);
  return {static_cast<unsigned>(blocks), 1, 1, kThreads, 0};
}

// ---- GEMM: y (m, n) = x (m, k) · wᵀ (w is (n, k), F32/F16/BF16) + bias, then the
// epilogue. Each block computes a 32 x 32 tile of y from 32 x 32 tiles of x and w
// held in shared memory; each of its 256 threads owns one column of the tile in
// four rows, accumulating in F32.
struct GemmArgs {
  const float* x;
  std::size_t ldx;
  const void* w;
  int w_dtype;
  int epilogue;
  std::size_t ldw;
  const float* bias; // null for none
  float* y;
  std::size_t ldy;
  std::size_t m, n, k;
};

// Element (r, c) of y from its sum of products: the bias, then the epilogue.
TALMORO_HD inline void finish(const GemmArgs& a, std::size_t r, std::size_t c, float sum) {
  const float v = sum + (a.bias ? a.bias[c] : 0.0f);
  float& out = a.y[r * a.ldy + c];
  if (a.epilogue == kGelu)
    out = gelu(v);
  else if (a.epilogue == kAccumulate)
    out += v;
  else
    out = v;
}

constexpr unsigned kTile = 32;
constexpr unsigned kTileRowsPerThread = 4; // kTile * kTile / 256

inline Launch launch_of(const GemmArgs& a) {
  return {static_cast<unsigned>((a.n + kTile - 1) / kTile), static_cast<unsigned>((a.m + kTile - 1) / kTile),
          1, kTile * kTile / kTileRowsPerThread, 2 * kTile * (kTile + 1) * sizeof(float)};
}

TALMORO_HD inline void gemm(const Block& b, const GemmArgs& a) {
  float* xs = b.shared();               // [kTile][kTile + 1]: rows of x, then k
  float* ws = xs + kTile * (kTile + 1); // [kTile][kTile + 1]: rows of w, then k
  const std::size_t row0 = std::size_t{b.y()} * kTile, col0 = std::size_t{b.x()} * kTile;
  constexpr unsigned kStride = kTile / kTileRowsPerThread;
  float acc[Block::kLanes][kTileRowsPerThread];
  b.each([&](unsigned lane, unsigned) {
    for (unsigned j = 0; j < kTileRowsPerThread; ++j)
      acc[lane][j] = 0.0f;
  });
  for (std::size_t k0 = 0; k0 < a.k; k0 += kTile) {
    b.each([&](unsigned, unsigned t) {
      const unsigned tx = t % kTile, ty = t / kTile;
      const std::size_t kk = k0 + tx;
      for (unsigned j = 0; j < kTileRowsPerThread; ++j) {
        const unsigned r = ty + j * kStride;
        const std::size_t xr = row0 + r, wr = col0 + r;
        xs[r * (kTile + 1) + tx] = xr < a.m && kk < a.k ? a.x[xr * a.ldx + kk] : 0.0f;
        ws[r * (kTile + 1) + tx] = wr < a.n && kk < a.k ? load(a.w, a.w_dtype, wr * a.ldw + kk) : 0.0f;
      }
    });
    b.sync();
    b.each([&](unsigned lane, unsigned t) {
      const unsigned tx = t % kTile, ty = t / kTile;
      for (unsigned kk = 0; kk < kTile; ++kk) {
        const float wv = ws[tx * (kTile + 1) + kk];
        for (unsigned j = 0; j < kTileRowsPerThread; ++j)
          acc[lane][j] += xs[(ty + j * kStride) * (kTile + 1) + kk] * wv;
      }
    });
    b.sync();
  }
  b.each([&](unsigned lane, unsigned t) {
    const unsigned tx = t % kTile, ty = t / kTile;
    const std::size_t c = col0 + tx;
    if (c >= a.n) return;
    for (unsigned j = 0; j < kTileRowsPerThread; ++j) {
      const std::size_t r = row0 + ty + j * kStride;
      if (r < a.m) finish(a, r, c, acc[lane][j]);
    }
  });
}

// ---- GEMV: the same product for a few rows of x (a decoding step's one token, a
// short prompt), where a 32 x 32 tile would be almost all padding. Each warp owns
// one column of y, that is one row of w: its threads read that row's consecutive
// elements together (coalesced), each keeps F32 sums for every row of x, and the
// warp adds them up.
struct GemvArgs {
  GemmArgs g; // g.m <= kGemvRows
};

constexpr unsigned kGemvRows = 4;
constexpr unsigned kGemvThreads = 256; // eight warps, eight columns a block

inline Launch launch_of(const GemvArgs& a) {
  constexpr unsigned columns = kGemvThreads / kWarp;
  return {static_cast<unsigned>((a.g.n + columns - 1) / columns), 1, 1, kGemvThreads, 0};
}

TALMORO_HD inline void gemv(const Block& b, const GemvArgs& args) {
  const GemmArgs& a = args.g;
  const std::size_t col0 = std::size_t{b.x()} * (b.threads() / kWarp);
  float acc[kGemvRows][Block::kLanes];
  b.each([&](unsigned lane, unsigned t) {
    for (unsigned r = 0; r < kGemvRows; ++r)
      acc[r][lane] = 0.0f;
    const std::size_t c = col0 + t / kWarp;
    if (c >= a.n) return;
    // A pair of elements a thread, the warp's pairs side by side; an odd last
    // element goes to the warp's first thread.
    const std::size_t w_row = c * a.ldw;
    for (std::size_t kk = 2 * (t % kWarp); kk + 1 < a.k; kk += 2 * kWarp) {
      float w0, w1;
      load_pair(a.w, a.w_dtype, w_row + kk, w0, w1);
      for (unsigned r = 0; r < kGemvRows; ++r)
        if (r < a.m) {
          acc[r][lane] += a.x[r * a.ldx + kk] * w0;
          acc[r][lane] += a.x[r * a.ldx + kk + 1] * w1;
        }
    }
    if (a.k % 2 == 1 && t % kWarp == 0) {
      const float wv = load(a.w, a.w_dtype, w_row + a.k - 1);
      for (unsigned r = 0; r < kGemvRows; ++r)
        if (r < a.m) acc[r][lane] += a.x[r * a.ldx + a.k - 1] * wv;
    }
  });
  for (unsigned r = 0; r < kGemvRows; ++r)
    b.warp_sum(acc[r]);
  b.each([&](unsigned lane, unsigned t) {
    const std::size_t c = col0 + t / kWarp;
    if (t % kWarp != 0 || c >= a.n) return;
    for (unsigned r = 0; r < kGemvRows; ++r)
      if (r < a.m) finish(a, r, c, acc[r][lane]);
  });
}

// ---- conv1d's windows: row t of `cols` holds the zero-padded input window of
// output t, channel-major like the weight's (c_in, kernel) layout, so that one GEMM
// does the convolution.
struct Im2colArgs {
  const float* x; // (t_in, c_in)
  float* cols;    // (t_out, c_in * kernel)
  std::size_t t_in, c_in, kernel, stride, pad, t_out;
};

inline Launch launch_of(const Im2colArgs& a) { return elementwise_launch(a.t_out * a.c_in * a.kernel); }

TALMORO_HD inline void im2col(const Block& b, const Im2colArgs& a) {
  const std::size_t width = a.c_in * a.kernel;
  for_all(b, a.t_out * width, [&](std::size_t i) {
    const std::size_t t = i / width, c = (i % width) / a.kernel, k = i % a.kernel;
    const std::size_t src = t * a.stride + k; // position in the padded input
    a.cols[i] = src < a.pad || src - a.pad >= a.t_in ? 0.0f : a.x[(src - a.pad) * a.c_in + c];
  });
}

// ---- Layer normalisation of each row: a block per row, sums reduced in shared
// memory.
struct LayerNormArgs {
  const float* x;
  const float* gamma;
  const float* beta;
  float* y;
  std::size_t rows, d;
  float eps;
};

constexpr unsigned kReduceThreads = 256;

inline Launch launch_of(const LayerNormArgs& a) {
  return {static_cast<unsigned>(a.rows), 1, 1, kReduceThreads, kReduceThreads * sizeof(float)};
}

// The sum of the block's partial values in s[0, threads()), left in s[0]; threads()
// is a power of two.
TALMORO_HD inline void reduce_sum(const Block& b, float* s) {
  for (unsigned half = b.threads() / 2; half > 0; half /= 2) {
    b.sync();
    b.each([&](unsigned, unsigned t) {
      if (t < half) s[t] += s[t + half];
    });
  }
  b.sync();
}

TALMORO_HD inline void layer_norm(const Block& b, const LayerNormArgs& a) {
  float* s = b.shared();
  const float* x = a.x + std::size_t{b.x()} * a.d;
  float* y = a.y + std::size_t{b.x()} * a.d;
  b.each([&](unsigned, unsigned t) {
    float sum = 0;
    for (std::size_t c = t; c < a.d; c += b.threads())
      sum += x[c];
    s[t] = sum;
  });
  reduce_sum(b, s);
  const float mean = s[0] / static_cast<float>(a.d);
  b.sync(); // every thread has read the mean before s is reused
  b.each([&](unsigned, unsigned t) {
    float sum = 0;
    for (std::size_t c = t; c < a.d; c += b.threads()) {
      const float v = x[c] - mean;
      sum += v * v;
    }
    s[t] = sum;
  });
  reduce_sum(b, s);
  const float inv = 1.0f / sqrtf(s[0] / static_cast<float>(a.d) + a.eps);
  b.each([&](unsigned, unsigned t) {
    for (std::size_t c = t; c < a.d; c += b.threads())
      y[c] = (x[c] - mean) * inv * a.gamma[c] + a.beta[c];
  });
}

// ---- y[i] += table[first + i], row by row.
struct AddRowsArgs {
  float* y;
  const float* table;
  std::size_t count;  // elements of y
  std::size_t offset; // first * d
};

inline Launch launch_of(const AddRowsArgs& a) { return elementwise_launch(a.count); }

TALMORO_HD inline void add_rows(const Block& b, const AddRowsArgs& a) {
  for_all(b, a.count, [&](std::size_t i) { a.y[i] += a.table[a.offset + i]; });
}

// ---- y[i] = tokens[ids[i]] + positions[first + i]; the token table may be 16-bit.
struct EmbedArgs {
  const std::uint32_t* ids;
  const void* tokens;
  int tokens_dtype;
  const float* positions;
  float* y;
  std::size_t n, d, first;
};

inline Launch launch_of(const EmbedArgs& a) { return elementwise_launch(a.n * a.d); }

TALMORO_HD inline void embed(const Block& b, const EmbedArgs& a) {
  for_all(b, a.n * a.d, [&](std::size_t i) {
    const std::size_t r = i / a.d, c = i % a.d;
    a.y[i] = load(a.tokens, a.tokens_dtype, std::size_t{a.ids[r]} * a.d + c) +
             a.positions[(a.first + r) * a.d + c];
  });
}

// ---- Scaled dot-product attention: a block per query row and head. The scores of
// the row's visible keys sit in shared memory, then softmax, then the weighted sum
// of the values. Head h of key row t is at k + t * k_row + h * k_head (likewise v),
// so the same kernel reads projections and key-value caches.
struct AttentionArgs {
  const float* q;
  std::size_t q_ld;
  const float* k;
  std::size_t k_row, k_head;
  const float* v;
  std::size_t v_row, v_head;
  float* out;
  std::size_t out_ld;
  std::size_t n_q, n_kv, heads, head_dim;
  int causal;
  std::size_t causal_offset;
  float scale;
};

inline Launch launch_of(const AttentionArgs& a) {
  return {static_cast<unsigned>(a.n_q), static_cast<unsigned>(a.heads), 1, kReduceThreads,
          (kReduceThreads + a.n_kv) * sizeof(float)};
}

TALMORO_HD inline void attention(const Block& b, const AttentionArgs& a) {
  float* s = b.shared();
  float* scores = s + kReduceThreads;
  const std::size_t i = b.x(), h = b.y();
  std::size_t n = a.n_kv;
  if (a.causal && a.causal_offset + i + 1 < n) n = a.causal_offset + i + 1;
  const float* q = a.q + i * a.q_ld + h * a.head_dim;
  b.each([&](unsigned, unsigned t) {
    float best = -INFINITY;
    for (std::size_t j = t; j < n; j += b.threads()) {
      const float* key = a.k + j * a.k_row + h * a.k_head;
      float dot = 0;
      for (std::size_t c = 0; c < a.head_dim; ++c)
        dot += q[c] * key[c];
      scores[j] = dot * a.scale;
      best = scores[j] > best ? scores[j] : best;
    }
    s[t] = best;
  });
  for (unsigned half = b.threads() / 2; half > 0; half /= 2) {
    b.sync();
    b.each([&](unsigned, unsigned t) {
      if (t < half && s[t + half] > s[t]) s[t] = s[t + half];
    });
  }
  b.sync();
  const float max = s[0];
  b.sync();
  b.each([&](unsigned, unsigned t) {
    float sum = 0;
    for (std::size_t j = t; j < n; j += b.threads()) {
      scores[j] = expf(scores[j] - max);
      sum += scores[j];
    }
    s[t] = sum;
  });
  reduce_sum(b, s);
  const float inv = 1.0f / s[0];
  b.each([&](unsigned, unsigned t) {
    float* out = a.out + i * a.out_ld + h * a.head_dim;
    for (std::size_t c = t; c < a.head_dim; c += b.threads()) {
      float sum = 0;
      for (std::size_t j = 0; j < n; ++j)
        sum += scores[j] * a.v[j * a.v_row + h * a.v_head + c];
      out[c] = sum * inv;
    }
  });
}

// ---- Rows of keys and values (n, heads * head_dim) into a cache (2, heads,
// positions, head_dim) from position `first` on.
struct StoreKvArgs {
  const float* keys;
  std::size_t keys_ld;
  const float* values;
  std::size_t values_ld;
  float* cache;
  std::size_t heads, positions, head_dim, first, n;
};

inline Launch launch_of(const StoreKvArgs& a) { return elementwise_launch(2 * a.heads * a.n * a.head_dim); }

TALMORO_HD inline void store_kv(const Block& b, const StoreKvArgs& a) {
  const std::size_t width = a.heads * a.head_dim;
  for_all(b, 2 * a.n * width, [&](std::size_t i) {
    const std::size_t part = i / (a.n * width), r = (i / width) % a.n, c = i % width;
    const std::size_t h = c / a.head_dim, e = c % a.head_dim;
    const float v = part == 0 ? a.keys[r * a.keys_ld + c] : a.values[r * a.values_ld + c];
    a.cache[((part * a.heads + h) * a.positions + a.first + r) * a.head_dim + e] = v;
  });
}

// ---- Elements [start, start + len) of the middle dimension of (outer, dim, inner).
struct NarrowArgs {
  const float* src;
  float* dst;
  std::size_t outer, dim, start, len, inner;
};

inline Launch launch_of(const NarrowArgs& a) { return elementwise_launch(a.outer * a.len * a.inner); }

TALMORO_HD inline void narrow(const Block& b, const NarrowArgs& a) {
  const std::size_t per = a.len * a.inner;
  for_all(b, a.outer * per, [&](std::size_t i) {
    const std::size_t o = i / per, rest = i % per;
    a.dst[i] = a.src[o * a.dim * a.inner + a.start * a.inner + rest];
  });
}

// ---- dst (cols, rows) = srcᵀ.
struct TransposeArgs {
  const float* src;
  float* dst;
  std::size_t rows, cols;
};

inline Launch launch_of(const TransposeArgs& a) { return elementwise_launch(a.rows * a.cols); }

TALMORO_HD inline void transpose(const Block& b, const TransposeArgs& a) {
  for_all(b, a.rows * a.cols, [&](std::size_t i) {
    const std::size_t c = i / a.rows, r = i % a.rows;
    a.dst[i] = a.src[r * a.cols + c];
  });
}

// ---- The index of the largest value of a row, the first on a tie; NaN loses to
// any number, and a row of NaN gives 0.
struct ArgmaxArgs {
  const float* x;
  std::size_t n;
  std::uint32_t* out;
};

inline Launch launch_of(const ArgmaxArgs&) {
  return {1, 1, 1, kReduceThreads, kReduceThreads * (sizeof(float) + sizeof(std::uint32_t))};
}

// Whether (v, i) beats (best, at).
TALMORO_HD inline bool better(float v, std::size_t i, float best, std::size_t at) {
  if (is_nan(v)) return is_nan(best) && i < at;
  if (is_nan(best)) return true;
  return v > best || (v == best && i < at);
}

TALMORO_HD inline void argmax(const Block& b, const ArgmaxArgs& a) {
  float* values = b.shared();
  auto* index = reinterpret_cast<std::uint32_t*>(values + kReduceThreads);
  b.each([&](unsigned, unsigned t) {
    float best = NAN;
    std::size_t at = a.n;
    for (std::size_t j = t; j < a.n; j += b.threads())
      if (at == a.n || better(a.x[j], j, best, at)) best = a.x[j], at = j;
    values[t] = best;
    index[t] = static_cast<std::uint32_t>(at);
  });
  for (unsigned half = b.threads() / 2; half > 0; half /= 2) {
    b.sync();
    b.each([&](unsigned, unsigned t) {
      if (t < half && index[t + half] < a.n &&
          (index[t] >= a.n || better(values[t + half], index[t + half], values[t], index[t]))) {
        values[t] = values[t + half];
        index[t] = index[t + half];
      }
    });
  }
  b.sync();
  b.each([&](unsigned, unsigned t) {
    if (t == 0) *a.out = index[0];
  });
}

// Every kernel, as X(name, argument record); the PTX names each "talmoro_" + name.
#define TALMORO_KERNELS(X)                                                                                   \
  X(gemm, GemmArgs)                                                                                          \
  X(gemv, GemvArgs)                                                                                          \
  X(im2col, Im2colArgs)                                                                                      \
  X(layer_norm, LayerNormArgs)                                                                               \
  X(add_rows, AddRowsArgs)                                                                                   \
  X(embed, EmbedArgs)                                                                                        \
  X(attention, AttentionArgs)                                                                                \
  X(store_kv, StoreKvArgs)                                                                                   \
  X(narrow, NarrowArgs)                                                                                      \
  X(transpose, TransposeArgs)                                                                                \
  X(argmax, ArgmaxArgs)

} // namespace talmoro::tensor::kernels
