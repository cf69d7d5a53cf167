// The host build of the CUDA back end's kernels against the CPU back end, on the
// tiny model's shapes and on sizes that leave partial GEMM tiles.
#include "tensor/kernels/host_launch.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "random_values.h"

#include "tensor/cpu_backend.h"
#include "tensor/half.h"

namespace talmoro::tensor {
namespace {

namespace k = kernels;

// Fails at the first element off by more than 1e-4 times the larger of 1 and |want|, so values
// within [-1, 1] get an absolute bound of 1e-4 and larger ones a relative one; for want = 50 the
// bound is 5e-3.
void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0f, std::abs(want[i]))) << "at " << i;
}

// Values of `dtype` as the file would store them, and the floats they stand for.
struct Stored {
  // Each element takes element_size(dtype) bytes, copied in the host's byte order, which is the
  // layout both the CPU back end and the kernels decode.
  std::vector<std::byte> bytes;
  // The inputs after rounding through the dtype, so the CPU reference and the kernels start from
  // identical numbers and only their arithmetic can differ.
  std::vector<float> values;
};

// Takes `values` by value because it overwrites each one with what its stored form decodes to; F32
// is stored unchanged.
Stored store(DType dtype, std::vector<float> values) {
  Stored s;
  // Four bytes per value for F32 and two for F16 and BF16.
  s.bytes.resize(values.size() * element_size(dtype));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Nothing is lost in F32, so the value needs no rewriting.
    if (dtype == DType::F32) {
      std::memcpy(s.bytes.data() + 4 * i, &values[i], 4);
      continue;
    }
    // F16 is rounded by f32_to_f16; BF16 keeps the top 16 bits of the float's bit pattern, which
    // truncates the mantissa rather than rounding it.
    std::uint16_t h = dtype == DType::F16
                          ? f32_to_f16(values[i])
                          : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(values[i]) >> 16);
    std::memcpy(s.bytes.data() + 2 * i, &h, 2);
    // Replaces the float with its widening, so that, for example, a BF16 value keeps only the
    // mantissa bits that survived the truncation.
    values[i] = dtype == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h);
  }
  s.values = std::move(values);
  return s;
}

// Maps the back end's dtype to the kernels' integer code; any dtype other than F16 and BF16 falls
// to kF32.
int kernel_dtype(DType d) { return d == DType::F16 ? k::kF16 : d == DType::BF16 ? k::kBF16 : k::kF32; }

// Each test gets a fresh CPU back end as the reference, and tensor() wraps a vector of floats in a
// CPU tensor of the given shape.
class CudaKernels : public ::testing::Test {
protected:
  std::shared_ptr<Backend> cpu = cpu_backend();
  Tensor tensor(const std::vector<float>& v, Shape shape) { return cpu->from_vector(v, std::move(shape)); }
};

// The tiled GEMM for every size, and the GEMV too for the few rows it serves.
TEST_F(CudaKernels, GemmAndGemvMatchLinearForEveryDtypeEpilogueAndEdgeTile) {
  // x is m by k, w is n by k (one row per output), and y is m by n.
  struct Size {
    std::size_t m, n, k;
  };
  // The tiny model's products (a decoding step, the encoder's MLP, the logits, a
  // prompt), sizes that are not multiples of the tile or the warp in any dimension,
  // and a full-size decoding step's MLP.
  const Size sizes[] = {{1, 32, 32}, {1500, 128, 32}, {1, 51866, 32}, {3, 128, 32},    {33, 65, 70},
                        {31, 1, 97}, {64, 64, 1},     {4, 9, 33},     {2, 5120, 1280}, {1, 1280, 5120}};
  // Bumped before every draw, so the four inputs of each combination come from different seeds and
  // no two runs share data.
  unsigned seed = 1;
  // 10 sizes, 3 dtypes, 3 epilogues and 2 bias choices make 180 combinations; the skip below
  // leaves the three sizes whose n times k passes a million with one combination each, so 7 × 18 +
  // 3 = 129 run.
  for (const Size& s : sizes)
    for (DType dtype : {DType::F32, DType::F16, DType::BF16})
      for (Epilogue epilogue : {Epilogue::Store, Epilogue::Gelu, Epilogue::Accumulate})
        for (bool with_bias : {true, false}) {
          // The largest sizes in the model's dtype, with everything the epilogue adds.
          if (s.n * s.k > 1000000 && (dtype != DType::F16 || epilogue != Epilogue::Accumulate || !with_bias))
            continue;
          SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k << " dtype " << int(dtype)
                                            << " epilogue " << int(epilogue) << " bias " << with_bias);
          // y0 is the output's starting contents: both the CPU and the kernels begin from it, so
          // an epilogue that reads y sees the same base on both sides.
          auto x = random_values(s.m * s.k, ++seed);
          Stored w = store(dtype, random_values(s.n * s.k, ++seed));
          auto bias = random_values(s.n, ++seed);
          auto y0 = random_values(s.m * s.n, ++seed);

          Tensor wt = cpu->weights(dtype, {s.n, s.k}, w.bytes, nullptr);
          Tensor bt = tensor(bias, {s.n});
          Tensor yt = tensor(y0, {s.m, s.n});
          // The CPU result in yt is the expected value for both kernels.
          cpu->linear(tensor(x, {s.m, s.k}), wt, with_bias ? &bt : nullptr, yt, epilogue);

          std::vector<float> y = y0;
          // All three matrices are dense and row-major, so each leading dimension is the row
          // length: k for x and w, and n for y.
          const k::GemmArgs args{.x = x.data(),
                                 .ldx = s.k,
                                 .w = w.bytes.data(),
                                 .w_dtype = kernel_dtype(dtype),
                                 .epilogue = static_cast<int>(epilogue),
                                 .ldw = s.k,
                                 .bias = with_bias ? bias.data() : nullptr,
                                 .y = y.data(),
                                 .ldy = s.n,
                                 .m = s.m,
                                 .n = s.n,
                                 .k = s.k};
          // Read before the kernels run, so `want` is fixed no matter what they write.
          const std::vector<float> want = cpu->to_vector(yt);
          k::run_on_host(k::gemm, args);
          {
            SCOPED_TRACE("gemm");
            expect_close(y, want);
          }
          // The GEMV is only checked for the few rows it serves. y must go back to y0 first
          // because the GEMM has already written it, and an Accumulate epilogue would otherwise
          // add on top of that result.
          if (s.m <= k::kGemvRows) {
            SCOPED_TRACE("gemv");
            y = y0;
            // Built from the same GemmArgs, so both kernels are checked on one description of the
            // product.
            k::run_on_host(k::gemv, k::GemvArgs{args});
            expect_close(y, want);
          }
        }
}

TEST_F(CudaKernels, Conv1dAsWindowsAndGemmMatchesTheCpu) {
  struct Case {
    // stride applies along time; kernel width and padding are fixed below at 3 and 1.
    std::size_t t_in, c_in, c_out, stride;
  };
  // The tiny encoder's two convolutions, and a short odd-length one.
  for (const Case& c : {Case{3000, 128, 32, 1}, Case{3000, 32, 32, 2}, Case{7, 3, 5, 2}}) {
    SCOPED_TRACE(c.t_in);
    // Output length is (t_in + 2·pad − kernel) / stride + 1: 3000 frames at stride 1 give 3000, at
    // stride 2 give 2999/2 + 1 = 1500, and 7 frames at stride 2 give 6/2 + 1 = 4.
    const std::size_t kernel = 3, pad = 1, t_out = (c.t_in + 2 * pad - kernel) / c.stride + 1;
    auto x = random_values(c.t_in * c.c_in, 7);
    auto w = random_values(c.c_out * c.c_in * kernel, 8);
    auto bias = random_values(c.c_out, 9);
    Tensor yt = cpu->zeros({t_out, c.c_out});
    cpu->conv1d(tensor(x, {c.t_in, c.c_in}), tensor(w, {c.c_out, c.c_in, kernel}), tensor(bias, {c.c_out}),
                kernel, c.stride, pad, yt, Epilogue::Gelu);

    // cols starts at 99 rather than 0, so any entry im2col fails to write, including the padding
    // it must zero, shows up as a mismatch.
    std::vector<float> cols(t_out * c.c_in * kernel, 99.0f), y(t_out * c.c_out);
    // im2col lays out each output frame's window as one row of c_in·kernel values. The GEMM then
    // reads w, shape {c_out, c_in, kernel}, as c_out rows of the same length, which only matches
    // the CPU if both use the same order inside a window.
    k::run_on_host(k::im2col,
                   k::Im2colArgs{x.data(), cols.data(), c.t_in, c.c_in, kernel, c.stride, pad, t_out});
    // Fields in order are x, ldx, w, dtype, epilogue, ldw, bias, y, ldy, m, n, k: a t_out by c_out
    // product over c_in·kernel inputs, with GELU as in the CPU call.
    k::run_on_host(k::gemm,
                   k::GemmArgs{cols.data(), c.c_in * kernel, w.data(), k::kF32, k::kGelu, c.c_in * kernel,
                               bias.data(), y.data(), c.c_out, t_out, c.c_out, c.c_in * kernel});
    expect_close(y, cpu->to_vector(yt));
  }
}

TEST_F(CudaKernels, LayerNormEmbeddingsAndRowsMatchTheCpu) {
  // 32 is the tiny model's width; 300 is not a multiple of it.
  for (std::size_t d : {32, 300}) {
    SCOPED_TRACE(d);
    const std::size_t rows = 5;
    auto x = random_values(rows * d, 1);
    for (auto& v : x)
      v = v * 3 + 2; // a mean and spread far from 0 and 1
    auto gamma = random_values(d, 2), beta = random_values(d, 3);
    Tensor yt = cpu->zeros({rows, d});
    // The same epsilon of 1e-5 goes to both sides; a different one would shift every output.
    cpu->layer_norm(tensor(x, {rows, d}), tensor(gamma, {d}), tensor(beta, {d}), 1e-5f, yt);
    std::vector<float> y(rows * d);
    k::run_on_host(k::layer_norm,
                   k::LayerNormArgs{x.data(), gamma.data(), beta.data(), y.data(), rows, d, 1e-5f});
    expect_close(y, cpu->to_vector(yt));
  }

  // Position 440 plus 4 ids reaches row 443, inside the 448-row position table. The ids repeat 3
  // and include the first and last vocabulary rows, 0 and 49.
  const std::size_t vocab = 50, d = 32, positions = 448;
  const std::vector<std::uint32_t> ids = {3, 0, 49, 3};
  auto pos = random_values(positions * d, 4);
  for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
    Stored tokens = store(dtype, random_values(vocab * d, 5));
    Tensor yt = cpu->zeros({ids.size(), d});
    // Token rows come from the 16-bit or F32 bytes, and position rows from the F32 table starting
    // at row 440.
    cpu->embed(ids, cpu->weights(dtype, {vocab, d}, tokens.bytes, nullptr), tensor(pos, {positions, d}), 440,
               yt);
    std::vector<float> y(ids.size() * d);
    k::run_on_host(k::embed, k::EmbedArgs{ids.data(), tokens.bytes.data(), kernel_dtype(dtype), pos.data(),
                                          y.data(), ids.size(), d, 440});
    expect_close(y, cpu->to_vector(yt));
  }

  // y0 is used twice: once copied into the CPU tensor, then updated in place by the kernel.
  auto y0 = random_values(6 * d, 6);
  Tensor yt = tensor(y0, {6, d});
  cpu->add_rows(yt, tensor(pos, {positions, d}), 100);
  // The CPU takes a starting row and the kernel a starting element: row 100 of width 32 starts at
  // element 3200, and y0.size() counts elements, 6 × 32 = 192.
  k::run_on_host(k::add_rows, k::AddRowsArgs{y0.data(), pos.data(), y0.size(), 100 * d});
  expect_close(y0, cpu->to_vector(yt));
}

TEST_F(CudaKernels, AttentionPlainCausalAndCachedMatchesTheCpu) {
  struct Case {
    const char* name;
    // q_col is where the heads start inside each row, and n_kv is how many keys each query may
    // see.
    std::size_t n_q, n_kv, q_col;
    // Empty means no mask. Otherwise it is the position of the first query: "step after a prompt"
    // has one query at position 8 over 9 keys, and "several steps" has queries at 8, 9 and 10 over
    // 11 keys.
    std::optional<std::size_t> causal;
  };
  // 4 heads of 8 values give rows 32 wide.
  const std::size_t heads = 4, hd = 8, width = heads * hd; // the tiny model's
  const Case cases[] = {
      {"encoder", 1500, 1500, 0, std::nullopt},
      {"prompt", 6, 6, 0, 0},
      {"cross, columns of a wider matrix", 3, 1500, 8, std::nullopt},
      {"step after a prompt", 1, 9, 0, 8},
      {"several steps after a prompt", 3, 11, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are widened by q_col so the 32 columns used sit at an offset: in the cross case ld is
    // 40 and the heads occupy columns 8 to 39.
    const std::size_t ld = width + c.q_col;
    auto q = random_values(c.n_q * ld, 1), kv_k = random_values(c.n_kv * ld, 2),
         kv_v = random_values(c.n_kv * ld, 3);
    Tensor qt = tensor(q, {c.n_q, ld}), kt = tensor(kv_k, {c.n_kv, ld}), vt = tensor(kv_v, {c.n_kv, ld});
    Tensor want = cpu->zeros({c.n_q, width});
    cpu->attention({&qt, c.q_col, width}, {&kt, c.q_col, width}, {&vt, c.q_col, width}, c.n_kv, heads,
                   c.causal, want);
    // 1/sqrt(8), about 0.354, multiplies every query-key dot product.
    const float scale = 1.0f / std::sqrt(float(hd));

    std::vector<float> out(c.n_q * width);
    // The kernel gets raw pointers moved to column q_col, with row strides of ld and a head stride
    // of hd for keys and values. Heads are therefore adjacent within a row, and the optional
    // causal offset becomes a flag plus a value.
    k::run_on_host(k::attention,
                   k::AttentionArgs{q.data() + c.q_col, ld, kv_k.data() + c.q_col, ld, hd,
                                    kv_v.data() + c.q_col, ld, hd, out.data(), width, c.n_q, c.n_kv, heads,
                                    hd, c.causal.has_value(), c.causal.value_or(0), scale});
    expect_close(out, cpu->to_vector(want));

    // The same keys and values through a cache: the last rows stored later, at
    // their positions, as decoding does.
    const std::size_t positions = c.n_kv + 5, split = c.n_kv / 2;
    Tensor cache = cpu->kv_cache(positions, heads, hd);
    // Keys for all heads come first, then values, each head holding `positions` rows of hd; the
    // second attention call below reads it with exactly this layout.
    std::vector<float> host_cache(2 * heads * positions * hd);
    // Each part is written at its own first position, as decoding appends rows to the cache.
    for (auto [first, n] : {std::pair{std::size_t{0}, split}, std::pair{split, c.n_kv - split}}) {
      Tensor kpart = cpu->narrow(kt, 0, first, n), vpart = cpu->narrow(vt, 0, first, n);
      cpu->store_kv({&kpart, c.q_col, width}, {&vpart, c.q_col, width}, cache, first);
      // The source pointers skip `first` rows of width ld plus the q_col offset, so the kernel
      // copies the same rows the CPU gets through narrow.
      k::run_on_host(k::store_kv, k::StoreKvArgs{kv_k.data() + first * ld + c.q_col, ld,
                                                 kv_v.data() + first * ld + c.q_col, ld, host_cache.data(),
                                                 heads, positions, hd, first, n});
    }
    // The comparison covers the whole cache, including the five never-written positions, which
    // must match this vector's zeros.
    expect_close(host_cache, cpu->to_vector(cache));
    Tensor cached = cpu->zeros({c.n_q, width});
    cpu->cached_attention({&qt, c.q_col, width}, cache, c.n_kv, c.causal, cached);
    // Cleared so that output left from the first attention run cannot pass for this one.
    std::fill(out.begin(), out.end(), 0.0f);
    // The same attention kernel reads the cache: row stride hd, head stride positions·hd, and
    // values starting after all keys. Only the first n_kv positions count.
    k::run_on_host(k::attention, k::AttentionArgs{q.data() + c.q_col, ld, host_cache.data(), hd,
                                                  positions * hd, host_cache.data() + heads * positions * hd,
                                                  hd, positions * hd, out.data(), width, c.n_q, c.n_kv, heads,
                                                  hd, c.causal.has_value(), c.causal.value_or(0), scale});
    expect_close(out, cpu->to_vector(cached));
  }
}

TEST_F(CudaKernels, NarrowTransposeAndArgmaxMatchTheCpu) {
  auto x = random_values(3 * 7 * 5, 1);
  Tensor xt = tensor(x, {3, 7, 5});
  for (std::size_t dim : {0, 1, 2}) {
    Tensor want = cpu->narrow(xt, dim, 1, 2);
    // Views the tensor as outer × dim(dim) × inner: for dim 1 that is 3 × 7 × 5, keeping rows 1
    // and 2 of the middle axis.
    std::size_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < dim; ++i)
      outer *= xt.dim(i);
    for (std::size_t i = dim + 1; i < 3; ++i)
      inner *= xt.dim(i);
    std::vector<float> got(want.numel());
    k::run_on_host(k::narrow, k::NarrowArgs{x.data(), got.data(), outer, xt.dim(dim), 1, 2, inner});
    expect_close(got, cpu->to_vector(want));
  }

  // The CPU call sees a leading batch of 1; the kernel transposes the 128 × 3000 matrix into 3000
  // × 128.
  auto mel = random_values(128 * 3000, 2); // the tiny encoder's input, (1, mels, frames)
  Tensor want = cpu->transpose(tensor(mel, {1, 128, 3000}));
  std::vector<float> got(mel.size());
  k::run_on_host(k::transpose, k::TransposeArgs{mel.data(), got.data(), 128, 3000});
  expect_close(got, cpu->to_vector(want));

  // The rows cover a plain maximum, NaNs ahead of a tie, all NaNs, NaN between equal values, a
  // single value, a maximum at the last of 51866 entries, and two equal maxima far apart. The
  // kernel is only required to agree with the CPU on each.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> big = random_values(51866, 3);
  big[51865] = 5.0f;
  std::vector<float> tie = random_values(600, 4);
  // 2.0 lies above the [-1, 1) range of random_values, so these two positions are the only
  // candidates, and which one wins shows the tie rule.
  tie[300] = tie[599] = 2.0f;
  const std::vector<std::vector<float>> rows = {
      {1, 3, 2}, {nan, 1, 4, 4}, {nan, nan}, {2, nan, 2}, {-1}, big, tie,
  };
  for (const auto& row : rows) {
    // A known starting value, so a kernel that never writes its result fails on every row shorter
    // than 12346 entries.
    std::uint32_t got_index = 12345;
    k::run_on_host(k::argmax, k::ArgmaxArgs{row.data(), row.size(), &got_index});
    EXPECT_EQ(got_index, cpu->argmax(tensor(row, {1, row.size()}), 0)) << row.size();
  }
}

} // namespace
} // namespace talmoro::tensor
