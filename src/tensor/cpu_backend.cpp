#include "tensor/cpu_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include <cblas.h>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fmt/format.h>

#include "tensor/attention_kernels.h"
#include "tensor/half.h"
#include "tensor/host_memory.h"
#include "tensor/row_kernels.h"
#include "tensor/simd_avx2.h"
#include "tensor/thread_pool.h"

namespace talmoro::tensor {
namespace {

class CpuStorage final : public Storage {
public:
  // Zeroed memory of its own. Large blocks come straight from the system as zero
  // pages, so a tensor costs memory only as it is written.
  explicit CpuStorage(std::size_t bytes) : bytes_(bytes) {
    data_ = allocate_zeroed(bytes);
    if (!data_) throw Failure(fmt::format("out of memory allocating {} bytes", bytes));
    if (bytes >= kTouchedBytes) touch_pages();
  }
  // Read-only memory that `owner` keeps alive: weights served from the file's map.
  CpuStorage(const void* data, std::size_t bytes, std::shared_ptr<const void> owner)
      : data_(const_cast<void*>(data)), bytes_(bytes), owner_(std::move(owner)) {}
  ~CpuStorage() override {
    if (!owner_) release_memory(data_, bytes_);
  }
  CpuStorage(const CpuStorage&) = delete;
  CpuStorage& operator=(const CpuStorage&) = delete;

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  bool writable() const { return owner_ == nullptr; }

private:
  // Large blocks get their pages at once, on every thread of the pool: a page's
  // first write is a fault, which on a virtual machine costs far more than the
  // write, and which the operation that first fills the block (or a decoding step,
  // for working memory made in advance) would otherwise take one page at a time.
  static constexpr std::size_t kTouchedBytes = std::size_t{2} << 20;
  void touch_pages() {
    constexpr std::size_t kPage = 4096;
    auto* bytes = static_cast<volatile unsigned char*>(data_);
    parallel_for(bytes_ / kPage, 64, [&](std::size_t p0, std::size_t p1) {
      for (std::size_t p = p0; p < p1; ++p)
        bytes[p * kPage] = 0;
    });
  }

  void* data_;
  std::size_t bytes_;
  std::shared_ptr<const void> owner_;
};

CpuStorage& storage_of(const Tensor& t) {
  auto* s = dynamic_cast<CpuStorage*>(t.storage());
  if (!s) throw Failure("tensor does not live on the CPU");
  if (s->bytes() / element_size(t.dtype()) < t.numel()) throw Failure("tensor shape exceeds its storage");
  return *s;
}

// The elements of an F32 tensor, for reading.
float* data_of(const Tensor& t) {
  auto& s = storage_of(t);
  if (t.dtype() != DType::F32) throw Failure("tensor is not of 32-bit floats");
  return static_cast<float*>(s.data());
}

// The elements of an F32 tensor that an operation writes.
float* out_of(const Tensor& t) {
  if (!storage_of(t).writable()) throw Failure("tensor is read-only");
  return data_of(t);
}

// A matrix whose rows are F32, F16 or BF16 values: the weights.
struct Rows {
  const void* data;
  DType dtype;
  const float* f32() const { return static_cast<const float*>(data); }
  const std::uint16_t* f16() const { return static_cast<const std::uint16_t*>(data); }
};

Rows rows_of(const Tensor& t) { return {storage_of(t).data(), t.dtype()}; }

void require(bool ok, const char* what) {
  if (!ok) throw Failure(what);
}

// Rows handed to one thread at a time so that a chunk is worth the hand-over.
std::size_t rows_grain(std::size_t cols) {
  return std::max<std::size_t>(1, 16384 / std::max<std::size_t>(cols, 1));
}

// The most chunks, as many for every thread and up to four each, into which n
// equal items cut in chunks of one size, a multiple of `unit` and at least `least`
// items; 0 where there are none. A chunk more for some threads than for others
// holds the rest up wherever the items are alike.
std::size_t even_chunks(std::size_t n, std::size_t unit = 1, std::size_t least = 1) {
  const std::size_t threads = thread_count();
  for (std::size_t chunks = threads * 4; chunks >= threads && chunks > 1; chunks -= threads)
    if (n % (chunks * unit) == 0 && n >= chunks * least) return chunks;
  return 0;
}

// A grain for even_chunks(n), else 1 (the pool then balances the items as they
// go). Each head of a decoding step's attention is a read of its keys and values
// from memory: with 20 heads on 2 threads, chunks of 3 left one thread 12 and the
// other 8.
std::size_t even_grain(std::size_t n) {
  std::size_t chunks = even_chunks(n);
  return chunks ? n / chunks : 1;
}

// Working memory of the calling thread, kept between operations so that hot loops
// neither allocate nor clear memory.
float* scratch(std::size_t count) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// 16-bit values as floats, exactly.
void widen_f16(const std::uint16_t* src, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = f16_to_f32(src[i]);
}
void widen_bf16(const std::uint16_t* src, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = bf16_to_f32(src[i]);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Kernels for processors with AVX2, FMA and F16C (every processor with AVX2 has
// the latter), chosen at run time.
#define TALMORO_AVX2 __attribute__((target("avx2,fma,f16c")))

TALMORO_AVX2 void widen_f16_avx2(const std::uint16_t* src, std::size_t n, float* dst) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i)
    dst[i] = f16_to_f32(src[i]);
}

// The element type of a matrix of `D`.
template <DType D> using Elem = std::conditional_t<D == DType::F32, float, std::uint16_t>;

// Eight consecutive values as floats.
template <DType D> TALMORO_AVX2 inline __m256 load8(const Elem<D>* p) {
  if constexpr (D == DType::F32) {
    return _mm256_loadu_ps(p);
  } else {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (D == DType::F16)
      return _mm256_cvtph_ps(h);
    else
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

template <DType D> inline float load1(const Elem<D>* p) {
  if constexpr (D == DType::F32)
    return *p;
  else if constexpr (D == DType::F16)
    return f16_to_f32(*p);
  else
    return bf16_to_f32(*p);
}

// y[r] = dot(w[r], x) + beta·y[r] for `rows` rows of w: the decoder's matrix-vector
// products, which only stream their weights from memory. Row after row, a single
// sequential read stream, gets closer to the memory's read rate than the BLAS
// kernel does.
// A 16-bit weight is widened in registers as it is loaded, so the step reads half
// the bytes and computes exactly what it would on the F32 weight.
// The weights are also asked for 8 KB ahead of where they are read: the
// processor's own prefetching leaves a single read stream well below the memory's
// rate (10-15% on the decoder's products).
template <DType D>
TALMORO_AVX2 void gemv_avx2(const Elem<D>* w, std::size_t ld, const float* x, std::size_t k, float* y,
                            std::size_t rows, float beta) {
  constexpr std::size_t kAhead = 8192;
  for (std::size_t r = 0; r < rows; ++r) {
    const Elem<D>* wr = w + r * ld;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= k; i += 32) {
      const char* next = reinterpret_cast<const char*>(wr + i) + kAhead;
      _mm_prefetch(next, _MM_HINT_T0);
      if constexpr (D == DType::F32) _mm_prefetch(next + 64, _MM_HINT_T0); // 32 floats span two lines
      a0 = _mm256_fmadd_ps(load8<D>(wr + i), _mm256_loadu_ps(x + i), a0);
      a1 = _mm256_fmadd_ps(load8<D>(wr + i + 8), _mm256_loadu_ps(x + i + 8), a1);
      a2 = _mm256_fmadd_ps(load8<D>(wr + i + 16), _mm256_loadu_ps(x + i + 16), a2);
      a3 = _mm256_fmadd_ps(load8<D>(wr + i + 24), _mm256_loadu_ps(x + i + 24), a3);
    }
    for (; i + 8 <= k; i += 8)
      a0 = _mm256_fmadd_ps(load8<D>(wr + i), _mm256_loadu_ps(x + i), a0);
    float sum = simd::sum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < k; ++i)
      sum += load1<D>(wr + i) * x[i];
    y[r] = beta == 0.0f ? sum : sum + beta * y[r];
  }
}

// out = Σ_t p[t] · v[t] over n rows of `width` values: attention's weighted sum of
// values for one query. A head of 64 values is summed in one sweep over its rows,
// 64 columns in registers: two sweeps of 32 would each read half of every row's
// lines, and memory serves whole rows in one go better.
template <std::size_t Cols>
TALMORO_AVX2 inline void weighted_columns_avx2(const float* v, std::size_t ld, const float* p, std::size_t n,
                                               float* out) {
  constexpr std::size_t kAheadRows = 32, kVectors = Cols / 8;
  __m256 acc[kVectors];
  for (auto& a : acc)
    a = _mm256_setzero_ps();
  for (std::size_t t = 0; t < n; ++t) {
    const float* row = v + t * ld;
    // As in gemv_avx2, the rows are asked for ahead of their use.
    const char* next = reinterpret_cast<const char*>(row + kAheadRows * ld);
    for (std::size_t line = 0; line < Cols * sizeof(float); line += 64)
      _mm_prefetch(next + line, _MM_HINT_T0);
    __m256 pt = _mm256_set1_ps(p[t]);
    for (std::size_t i = 0; i < kVectors; ++i)
      acc[i] = _mm256_fmadd_ps(pt, _mm256_loadu_ps(row + 8 * i), acc[i]);
  }
  for (std::size_t i = 0; i < kVectors; ++i)
    _mm256_storeu_ps(out + 8 * i, acc[i]);
}

TALMORO_AVX2 void weighted_rows_avx2(const float* v, std::size_t ld, const float* p, std::size_t n,
                                     std::size_t width, float* out) {
  std::size_t c = 0;
  for (; c + 64 <= width; c += 64)
    weighted_columns_avx2<64>(v + c, ld, p, n, out + c);
  for (; c + 32 <= width; c += 32)
    weighted_columns_avx2<32>(v + c, ld, p, n, out + c);
  for (; c < width; ++c) {
    float sum = 0;
    for (std::size_t t = 0; t < n; ++t)
      sum += p[t] * v[t * ld + c];
    out[c] = sum;
  }
}

// The index of the largest value of x[0, n) that is not NaN, the first of equal
// ones; 0 when all are NaN. Two passes, each a vector loop: the largest value,
// then where it first is (a NaN never compares equal).
TALMORO_AVX2 std::size_t argmax_avx2(const float* x, std::size_t n) {
  // max_ps gives its second operand when either is NaN, so NaNs never enter m.
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    m = _mm256_max_ps(_mm256_loadu_ps(x + i), m);
  float best = simd::max8(m);
  for (; i < n; ++i)
    if (x[i] > best) best = x[i];
  const __m256 target = _mm256_set1_ps(best);
  for (i = 0; i + 8 <= n; i += 8)
    if (int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), target, _CMP_EQ_OQ)))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  for (; i < n; ++i)
    if (x[i] == best) return i;
  return 0;
}

const bool kHasAvx2 =
    __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#endif

// Rows of 16-bit values of `dtype` (`ld` apart) as packed rows of k floats.
void widen_rows(DType dtype, const std::uint16_t* src, std::size_t ld, std::size_t rows, std::size_t k,
                float* dst) {
  for (std::size_t r = 0; r < rows; ++r) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (dtype == DType::F16 && kHasAvx2) {
      widen_f16_avx2(src + r * ld, k, dst + r * k);
      continue;
    }
#endif
    (dtype == DType::F16 ? widen_f16 : widen_bf16)(src + r * ld, k, dst + r * k);
  }
}

// Where a thread widens 16-bit weights for the BLAS kernels.
float* widening_buffer(std::size_t count) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// Floats of 16-bit weights widened at a time for one tile (16 MiB). BLAS packs the
// tile's share of A again for every block, so a tile is one block wherever the
// pool has more than one thread: this many floats cover a tile of the encoder's
// largest products at two threads.
constexpr std::size_t kWidenFloats = std::size_t{1} << 22;

constexpr std::size_t kMaxBlasDim = static_cast<std::size_t>(std::numeric_limits<int>::max());
int blas(std::size_t n) { return static_cast<int>(n); }

// C (m x n) = alpha · A (m x k) · op(B) + beta · C, where op(B) is Bᵀ for a
// row-major B of (n x k) and B itself for one of (k x n). A Bᵀ may be of 16-bit
// values (b16, of b_dtype) instead of b.
struct Gemm {
  const float* a;
  std::size_t lda;
  const float* b;
  std::size_t ldb;
  bool b_transposed;
  float* c;
  std::size_t ldc;
  std::size_t m, n, k;
  float alpha = 1.0f, beta = 0.0f;
  const std::uint16_t* b16 = nullptr;
  DType b_dtype = DType::F32;

  // Rows [r0, r1) and columns [c0, c1) of C, on the calling thread.
  void tile(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) const {
    std::size_t mm = r1 - r0, nn = c1 - c0;
    if (mm == 0 || nn == 0) return;
    const float* at = a + r0 * lda;
    float* ct = c + r0 * ldc + c0;
    if (b_dtype != DType::F32) {
      tile16(at, ct, mm, c0, nn);
      return;
    }
    if (b_transposed) {
      const float* bt = b + c0 * ldb;
#if defined(__GNUC__) && defined(__x86_64__)
      if (mm == 1 && alpha == 1.0f && kHasAvx2) {
        gemv_avx2<DType::F32>(bt, ldb, at, k, ct, nn, beta);
        return;
      }
#endif
      if (mm == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, blas(nn), blas(k), alpha, bt, blas(ldb), at, 1, beta, ct, 1);
      else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas(mm), blas(nn), blas(k), alpha, at,
                    blas(lda), bt, blas(ldb), beta, ct, blas(ldc));
    } else {
      const float* bt = b + c0;
      if (mm == 1)
        cblas_sgemv(CblasRowMajor, CblasTrans, blas(k), blas(nn), alpha, bt, blas(ldb), at, 1, beta, ct, 1);
      else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, blas(mm), blas(nn), blas(k), alpha, at,
                    blas(lda), bt, blas(ldb), beta, ct, blas(ldc));
    }
  }

  // A tile against 16-bit rows of Bᵀ: a matrix-vector product widens in registers;
  // a product of several rows widens blocks of B's rows once and hands them to the
  // F32 kernels, where each weight then serves every row of A.
  void tile16(const float* at, float* ct, std::size_t mm, std::size_t c0, std::size_t nn) const {
    const std::uint16_t* bt = b16 + c0 * ldb;
#if defined(__GNUC__) && defined(__x86_64__)
    if (mm == 1 && alpha == 1.0f && kHasAvx2) {
      if (b_dtype == DType::F16)
        gemv_avx2<DType::F16>(bt, ldb, at, k, ct, nn, beta);
      else
        gemv_avx2<DType::BF16>(bt, ldb, at, k, ct, nn, beta);
      return;
    }
#endif
    std::size_t block = std::max<std::size_t>(512, kWidenFloats / k / 16 * 16);
    float* wide = widening_buffer(std::min(block, nn) * k);
    for (std::size_t j = 0; j < nn; j += block) {
      std::size_t cols = std::min(block, nn - j);
      widen_rows(b_dtype, bt + j * ldb, ldb, cols, k, wide);
      Gemm part{at, lda, wide, k, true, ct + j, ldc, mm, cols, k, alpha, beta};
      part.tile(0, mm, 0, cols);
    }
  }
};

// Runs a product on the pool in tiles; `after(r0, r1, c0, c1)` runs on the tile
// while it is still in cache (bias, activation). Each tile repacks its share of A
// and B (and widens a 16-bit B first, another pass), so the grid is the one of
// about one tile per thread that packs the least.
template <typename After> void parallel_gemm(const Gemm& g, const After& after) {
  constexpr std::size_t kAlign = 16;
  std::size_t threads = thread_count();
  std::size_t tm = 1, tn = 1;
  double work = double(g.m) * double(g.n) * double(g.k);
  const double b_cost = g.b_dtype == DType::F32 ? 1.0 : 2.0;
  if (g.m == 1) {
    // A matrix-vector product reads B once: slices of its rows, a few per thread so
    // that a slow thread does not hold up the others; where they can be, as many
    // for every thread and all of one (aligned) size, or the threads that get one
    // more slice than the others hold up the rest (the decoder's 1280 rows in 20
    // slices on 8 threads).
    tn = even_chunks(g.n, kAlign, 64);
    if (tn == 0) tn = std::min(threads * 4, std::max<std::size_t>(1, g.n / 64));
  } else if (work > 4e6) {
    double best = 0;
    for (std::size_t rows = 1; rows <= threads; ++rows) {
      if (threads % rows != 0) continue;
      std::size_t cols = threads / rows;
      if (rows > g.m || (cols > 1 && g.n < cols * kAlign)) continue;
      double packing = double(g.m) * double(cols) + double(g.n) * double(rows) * b_cost;
      if (best == 0 || packing < best) best = packing, tm = rows, tn = cols;
    }
  }
  auto col_edge = [&](std::size_t j) {
    if (j >= tn) return g.n;
    std::size_t edge = g.n * j / tn;
    return std::min(g.n, (edge + kAlign / 2) / kAlign * kAlign);
  };
  parallel_for(tm * tn, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      std::size_t i = t / tn, j = t % tn;
      std::size_t r0 = g.m * i / tm, r1 = g.m * (i + 1) / tm, c0 = col_edge(j), c1 = col_edge(j + 1);
      g.tile(r0, r1, c0, c1);
      after(r0, r1, c0, c1);
    }
  });
}

class CpuBackend final : public Backend {
public:
  Device device() const override { return Device::cpu(); }

  Tensor zeros(Shape shape) override {
    const std::size_t bytes = storage_bytes(DType::F32, shape);
    return Tensor(std::make_shared<CpuStorage>(bytes), std::move(shape));
  }

  float* host_data(const Tensor& t) override {
    return storage_of(t).writable() && t.dtype() == DType::F32 ? data_of(t) : nullptr;
  }

  void write(const Tensor& dst, std::size_t offset, std::span<const float> values) override {
    require(offset <= dst.numel() && values.size() <= dst.numel() - offset, "write past the end of a tensor");
    if (!values.empty()) std::memcpy(out_of(dst) + offset, values.data(), values.size_bytes());
  }

  void read(const Tensor& src, std::size_t offset, std::span<float> out) override {
    require(offset <= src.numel() && out.size() <= src.numel() - offset, "read past the end of a tensor");
    if (!out.empty()) widen(src.dtype(), static_cast<const std::byte*>(storage_of(src).data()), offset, out);
  }

  Tensor weights(DType dtype, Shape shape, std::span<const std::byte> bytes,
                 std::shared_ptr<const void> owner) override {
    check_weight_bytes(dtype, shape, bytes);
    // Served in place. A file whose tensor is not aligned to its element size (the
    // format does not promise it) costs a copy.
    if (owner && reinterpret_cast<std::uintptr_t>(bytes.data()) % element_size(dtype) == 0)
      return Tensor(std::make_shared<CpuStorage>(bytes.data(), bytes.size(), std::move(owner)),
                    std::move(shape), dtype);
    auto copy = std::make_shared<CpuStorage>(bytes.size());
    if (!bytes.empty()) std::memcpy(copy->data(), bytes.data(), bytes.size());
    return Tensor(std::move(copy), std::move(shape), dtype);
  }

  Tensor concat(std::span<const Tensor> parts) override {
    Shape shape = concat_shape(parts);
    const DType dtype = parts[0].dtype();
    const std::size_t bytes = storage_bytes(dtype, shape);
    auto storage = std::make_shared<CpuStorage>(bytes);
    auto* dst = static_cast<std::byte*>(storage->data());
    for (const Tensor& p : parts) {
      std::size_t n = p.numel() * element_size(dtype);
      const auto* src = static_cast<const std::byte*>(storage_of(p).data());
      parallel_for(n, std::size_t{1} << 20,
                   [&](std::size_t b0, std::size_t b1) { std::memcpy(dst + b0, src + b0, b1 - b0); });
      dst += n;
    }
    return Tensor(std::move(storage), std::move(shape), dtype);
  }

  Tensor narrow(const Tensor& x, std::size_t dim, std::size_t start, std::size_t len) override {
    Shape shape = narrow_shape(x, dim, start, len);
    Tensor y = zeros(shape);
    const auto [outer, inner] = split_at(x, dim);
    const float* src = data_of(x);
    float* dst = data_of(y);
    for (std::size_t o = 0; o < outer; ++o)
      std::memcpy(dst + o * len * inner, src + (o * x.dim(dim) + start) * inner, len * inner * sizeof(float));
    return y;
  }

  Tensor transpose(const Tensor& x) override {
    require(x.rank() >= 2, "transpose: needs a matrix");
    for (std::size_t i = 0; i + 2 < x.rank(); ++i)
      require(x.dim(i) == 1, "transpose: leading dimensions must be 1");
    std::size_t rows = x.dim(x.rank() - 2), cols = x.dim(x.rank() - 1);
    Shape shape = x.shape();
    std::swap(shape[shape.size() - 2], shape[shape.size() - 1]);
    Tensor y = zeros(shape);
    const float* src = data_of(x);
    float* dst = data_of(y);
    constexpr std::size_t kBlock = 32;
    parallel_for((cols + kBlock - 1) / kBlock, 1, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t cb = b0 * kBlock; cb < std::min(cols, b1 * kBlock); cb += kBlock)
        for (std::size_t rb = 0; rb < rows; rb += kBlock)
          for (std::size_t c = cb; c < std::min(cols, cb + kBlock); ++c)
            for (std::size_t r = rb; r < std::min(rows, rb + kBlock); ++r)
              dst[c * rows + r] = src[r * cols + c];
    });
    return y;
  }

  std::uint32_t argmax(const Tensor& x, std::size_t row) override {
    require(row < x.rows() && x.cols() > 0, "argmax: no such row");
    const float* r = data_of(x) + row * x.cols();
#if defined(__GNUC__) && defined(__x86_64__)
    if (kHasAvx2) return static_cast<std::uint32_t>(argmax_avx2(r, x.cols()));
#endif
    std::size_t best = 0;
    for (std::size_t i = 1; i < x.cols(); ++i)
      if (r[i] > r[best] || (std::isnan(r[best]) && !std::isnan(r[i]))) best = i;
    return static_cast<std::uint32_t>(best);
  }

  void linear(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& y,
              Epilogue epilogue) override {
    std::size_t n = x.rows(), in = x.cols(), out = w.rows();
    require(w.rank() == 2 && w.cols() == in, "linear: weight does not match the input width");
    require(y.rows() == n && y.cols() == out, "linear: output has the wrong shape");
    require(!bias || bias->numel() == out, "linear: bias has the wrong size");
    require(in > 0 && in <= kMaxBlasDim && out <= kMaxBlasDim && n <= kMaxBlasDim,
            "linear: matrix too large");
    if (n == 0 || out == 0) return;
    float* yd = out_of(y);
    const float* b = bias ? data_of(*bias) : nullptr;
    Rows wr = rows_of(w);
    Gemm g{data_of(x), in, nullptr, in, true, yd, out, n, out, in};
    if (wr.dtype == DType::F32)
      g.b = wr.f32();
    else
      g.b16 = wr.f16(), g.b_dtype = wr.dtype;
    g.beta = epilogue == Epilogue::Accumulate ? 1.0f : 0.0f;
    bool gelu = epilogue == Epilogue::Gelu;
    if (!gelu && !b) {
      parallel_gemm(g, [](std::size_t, std::size_t, std::size_t, std::size_t) {});
      return;
    }
    auto bias_gelu = row_kernels().bias_gelu;
    parallel_gemm(g, [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
      for (std::size_t r = r0; r < r1; ++r)
        bias_gelu(yd + r * out + c0, b ? b + c0 : nullptr, c1 - c0, gelu);
    });
  }

  void layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps,
                  const Tensor& y) override {
    std::size_t n = x.rows(), d = x.cols();
    require(gamma.numel() == d && beta.numel() == d, "layer_norm: parameters have the wrong size");
    require(y.rows() == n && y.cols() == d, "layer_norm: output has the wrong shape");
    if (d == 0) return;
    const float* xd = data_of(x);
    const float* g = data_of(gamma);
    const float* b = data_of(beta);
    float* yd = out_of(y);
    auto norm = row_kernels().layer_norm;
    parallel_for(n, rows_grain(d), [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r)
        norm(xd + r * d, g, b, eps, d, yd + r * d);
    });
  }

  void conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, std::size_t kernel, std::size_t stride,
              std::size_t pad, const Tensor& y, Epilogue epilogue) override {
    std::size_t t_in = x.rows(), c_in = x.cols(), c_out = y.cols();
    require(kernel > 0 && stride > 0, "conv1d: bad kernel or stride");
    require(t_in + 2 * pad >= kernel, "conv1d: input shorter than the kernel");
    std::size_t t_out = (t_in + 2 * pad - kernel) / stride + 1;
    require(y.rows() == t_out, "conv1d: output has the wrong length");
    require(w.rank() >= 1 && w.dim(0) == c_out && w.numel() == c_out * c_in * kernel,
            "conv1d: weight has the wrong shape");
    // im2col: row t holds the input window of output t, channel-major like the
    // weight's (c_in, kernel) layout, then one GEMM does the convolution.
    std::size_t width = c_in * kernel;
    Tensor cols = zeros({t_out, width});
    const float* xd = data_of(x);
    float* cd = data_of(cols);
    parallel_for(t_out, rows_grain(width), [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        float* row = cd + t * width;
        for (std::size_t k = 0; k < kernel; ++k) {
          std::size_t src = t * stride + k; // position in the padded input
          if (src < pad || src - pad >= t_in) continue;
          const float* in = xd + (src - pad) * c_in;
          for (std::size_t c = 0; c < c_in; ++c)
            row[c * kernel + k] = in[c];
        }
      }
    });
    linear(cols, w.reshaped({c_out, width}), &bias, y, epilogue);
  }

  void add_rows(const Tensor& y, const Tensor& table, std::size_t first) override {
    std::size_t n = y.rows(), d = y.cols();
    require(table.cols() == d, "add_rows: widths differ");
    require(first <= table.rows() && n <= table.rows() - first, "add_rows: rows past the end of the table");
    float* yd = out_of(y);
    const float* td = data_of(table) + first * d;
    parallel_for(n * d, 16384, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        yd[i] += td[i];
    });
  }

  void embed(std::span<const std::uint32_t> ids, const Tensor& tokens, const Tensor& positions,
             std::size_t first, const Tensor& y) override {
    std::size_t d = tokens.cols();
    require(positions.cols() == d && y.cols() == d && y.rows() == ids.size(), "embed: shapes differ");
    if (first > positions.rows() || ids.size() > positions.rows() - first)
      throw Failure(fmt::format("{} tokens from position {} exceed the {} positions of the decoder",
                                ids.size(), first, positions.rows()));
    for (std::uint32_t id : ids)
      if (id >= tokens.rows())
        throw Failure(fmt::format("token id {} is outside the vocabulary of {} tokens", id, tokens.rows()));
    const float* pd = data_of(positions) + first * d;
    float* yd = out_of(y);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      float* row = yd + i * d;
      read(tokens, std::size_t{ids[i]} * d, {row, d});
      for (std::size_t c = 0; c < d; ++c)
        row[c] += pd[i * d + c];
    }
  }

  void attention(View q, View k, View v, std::size_t n_kv, std::size_t heads,
                 std::optional<std::size_t> causal_offset, const Tensor& out) override {
    std::size_t width = q.cols;
    require(heads > 0 && width % heads == 0, "attention: width not divisible by the heads");
    require(k.cols == width && v.cols == width, "attention: key and value widths differ from the query's");
    require(q.col + width <= q.ld() && k.col + width <= k.ld() && v.col + width <= v.ld(),
            "attention: columns out of range");
    require(n_kv <= k.rows() && n_kv <= v.rows(), "attention: fewer keys than asked for");
    std::size_t hd = width / heads;
    attend(q, heads, {data_of(*k.tensor) + k.col, k.ld(), hd}, {data_of(*v.tensor) + v.col, v.ld(), hd}, n_kv,
           causal_offset, out);
  }

  void store_kv(View keys, View values, const Tensor& cache, std::size_t first) override {
    require(cache.rank() == 4 && cache.dim(0) == 2, "store_kv: not a key-value cache");
    std::size_t heads = cache.dim(1), positions = cache.dim(2), hd = cache.dim(3), n = keys.rows();
    require(keys.cols == heads * hd && values.cols == keys.cols && values.rows() == n,
            "store_kv: widths differ");
    require(keys.col + keys.cols <= keys.ld() && values.col + values.cols <= values.ld(),
            "store_kv: columns out of range");
    require(first <= positions && n <= positions - first, "store_kv: rows past the end of the cache");
    float* cd = out_of(cache);
    parallel_for(2 * heads, std::max<std::size_t>(1, 2 * heads * 16 / std::max<std::size_t>(n, 1)),
                 [&](std::size_t j0, std::size_t j1) {
                   for (std::size_t j = j0; j < j1; ++j) {
                     View src = j < heads ? keys : values;
                     std::size_t h = j % heads;
                     const float* s = data_of(*src.tensor) + src.col + h * hd;
                     float* d = cd + (j * positions + first) * hd;
                     for (std::size_t r = 0; r < n; ++r)
                       std::memcpy(d + r * hd, s + r * src.ld(), hd * sizeof(float));
                   }
                 });
  }

  void cached_attention(View q, const Tensor& cache, std::size_t n_kv,
                        std::optional<std::size_t> causal_offset, const Tensor& out) override {
    require(cache.rank() == 4 && cache.dim(0) == 2, "attention: not a key-value cache");
    std::size_t heads = cache.dim(1), positions = cache.dim(2), hd = cache.dim(3);
    require(q.cols == heads * hd && q.col + q.cols <= q.ld(), "attention: queries do not match the cache");
    require(n_kv <= positions, "attention: fewer keys than asked for");
    const float* cd = data_of(cache);
    attend(q, heads, {cd, hd, positions * hd}, {cd + heads * positions * hd, hd, positions * hd}, n_kv,
           causal_offset, out);
  }

private:
  void attend(View q, std::size_t heads, HeadRows k, HeadRows v, std::size_t n_kv,
              std::optional<std::size_t> causal_offset, const Tensor& out) {
    std::size_t n_q = q.rows(), width = q.cols, hd = width / heads;
    require(out.rows() == n_q && out.cols() == width, "attention: output has the wrong shape");
    require(n_kv > 0, "attention: no keys");
    require(n_q <= kMaxBlasDim && n_kv <= kMaxBlasDim && k.row_stride <= kMaxBlasDim && q.ld() <= kMaxBlasDim,
            "attention: too many positions");
    float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float* qd = data_of(*q.tensor) + q.col;
    float* od = out_of(out);
    auto softmax = row_kernels().softmax;
    auto visible = [&](std::size_t i) {
      return causal_offset ? std::min(n_kv, *causal_offset + i + 1) : n_kv;
    };

    if (n_q < kFewQueries) {
      // A decoding step: one or a few queries per head, each two matrix-vector
      // products over that head's keys and values.
      parallel_for(heads * n_q, even_grain(heads * n_q), [&](std::size_t j0, std::size_t j1) {
        float* scores = scratch(n_kv + hd);
        float* scaled_q = scores + n_kv;
        for (std::size_t j = j0; j < j1; ++j) {
          std::size_t h = j / n_q, i = j % n_q, n = visible(i);
          const float* qi = qd + i * q.ld() + h * hd;
          float* oi = od + i * width + h * hd;
#if defined(__GNUC__) && defined(__x86_64__)
          if (kHasAvx2) {
            for (std::size_t c = 0; c < hd; ++c)
              scaled_q[c] = qi[c] * scale;
            gemv_avx2<DType::F32>(k.at(0, h), k.row_stride, scaled_q, hd, scores, n, 0.0f);
            softmax(scores, n);
            weighted_rows_avx2(v.at(0, h), v.row_stride, scores, n, hd, oi);
            continue;
          }
#endif
          cblas_sgemv(CblasRowMajor, CblasNoTrans, blas(n), blas(hd), scale, k.at(0, h), blas(k.row_stride),
                      qi, 1, 0.0f, scores, 1);
          softmax(scores, n);
          cblas_sgemv(CblasRowMajor, CblasTrans, blas(n), blas(hd), 1.0f, v.at(0, h), blas(v.row_stride),
                      scores, 1, 0.0f, oi, 1);
        }
      });
      return;
    }

    if (has_many_queries_kernel(hd)) {
      attend_many({{qd, q.ld(), hd}, k, v, od, width, heads, hd, n_q, n_kv, causal_offset, scale});
      return;
    }

    // Many queries: a task per head and block of query rows computes its scores
    // and weighted sums as two GEMMs, the scores staying in cache in between. A few
    // tasks per thread, so that the last round of tasks does not leave threads idle
    // (a decoder's prompt has a few hundred queries and 20 heads).
    std::size_t blocks = std::max((n_q + kQueryBlock - 1) / kQueryBlock,
                                  std::min((thread_count() * 4 + heads - 1) / heads, (n_q + 63) / 64));
    std::size_t block = (n_q + blocks - 1) / blocks;
    parallel_for(heads * blocks, 1, [&](std::size_t t0, std::size_t t1) {
      float* scores = scratch(block * n_kv);
      for (std::size_t t = t0; t < t1; ++t) {
        std::size_t h = t / blocks, i0 = (t % blocks) * block, i1 = std::min(n_q, i0 + block);
        std::size_t rows = i1 - i0;
        Gemm qk{
            qd + i0 * q.ld() + h * hd, q.ld(), k.at(0, h), k.row_stride, true, scores, n_kv, rows, n_kv, hd};
        qk.alpha = scale;
        qk.tile(0, rows, 0, n_kv);
        for (std::size_t i = 0; i < rows; ++i) {
          float* row = scores + i * n_kv;
          std::size_t n = visible(i0 + i);
          softmax(row, n);
          std::fill(row + n, row + n_kv, 0.0f);
        }
        Gemm pv{scores, n_kv, v.at(0, h), v.row_stride, false, od + i0 * width + h * hd,
                width,  rows, hd,         n_kv};
        pv.tile(0, rows, 0, hd);
      }
    });
  }

  static constexpr std::size_t kFewQueries = 8;
  static constexpr std::size_t kQueryBlock = 256;
};

} // namespace

std::shared_ptr<Backend> cpu_backend() {
  static std::shared_ptr<Backend> backend = std::make_shared<CpuBackend>();
  return backend;
}

const float* cpu_data(const Tensor& t) {
  auto* s = dynamic_cast<CpuStorage*>(t.storage());
  return s && t.dtype() == DType::F32 ? static_cast<const float*>(s->data()) : nullptr;
}

} // namespace talmoro::tensor
