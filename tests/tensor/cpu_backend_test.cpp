#include "tensor/cpu_backend.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "random_values.h"

#include "tensor/fast_math.h"
#include "tensor/thread_pool.h"

namespace talmoro::tensor {
namespace {

double gelu_ref(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::isnan(want[i]))
      ASSERT_TRUE(std::isnan(got[i])) << "at " << i;
    else
      ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
}

class CpuBackendTest : public ::testing::Test {
protected:
  std::shared_ptr<Backend> b = cpu_backend();
};

TEST(FastMath, ExpAndGeluAreAccurate) {
  for (float x = -30.0f; x <= 30.0f; x += 0.01f) {
    ASSERT_NEAR(fast::exp(x) / std::exp(static_cast<double>(x)), 1.0, 3e-7) << x;
    double g = gelu_ref(x);
    ASSERT_NEAR(fast::gelu(x), g, 1e-6 * std::max(1.0, std::abs(g))) << x;
  }
  EXPECT_EQ(fast::exp(-200.0f), fast::exp(-87.0f)); // clamped, no garbage from the bit tricks
  EXPECT_FALSE(std::isinf(fast::exp(200.0f)));
}

TEST_F(CpuBackendTest, LinearWithEachEpilogue) {
  // Small products run as one tile; larger ones are cut into a grid of tiles (or,
  // for a single row, into slices of the weight), each with its own epilogue.
  struct Dims {
    std::size_t n, in, out;
  };
  for (auto [n, in, out] : {Dims{1, 7, 4}, Dims{5, 7, 4}, Dims{1, 300, 1101}, Dims{70, 256, 600}}) {
    auto xv = random_values(n * in, 1), wv = random_values(out * in, 2), bv = random_values(out, 3),
         yv = random_values(n * out, 4);
    Tensor x = b->from_vector(xv, {n, in}), w = b->from_vector(wv, {out, in}),
           bias = b->from_vector(bv, {out});
    for (Epilogue e : {Epilogue::Store, Epilogue::Gelu, Epilogue::Accumulate}) {
      Tensor y = b->from_vector(yv, {n, out});
      b->linear(x, w, &bias, y, e);
      std::vector<double> want(n * out);
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < out; ++c) {
          double s = bv[c];
          for (std::size_t k = 0; k < in; ++k)
            s += double(xv[r * in + k]) * wv[c * in + k];
          want[r * out + c] = e == Epilogue::Gelu         ? gelu_ref(s)
                              : e == Epilogue::Accumulate ? s + yv[r * out + c]
                                                          : s;
        }
      SCOPED_TRACE(testing::Message() << "rows " << n << " out " << out << " epilogue " << int(e));
      expect_close(b->to_vector(y), want, 1e-4);
    }
  }
  Tensor x = b->zeros({2, 3}), w = b->zeros({4, 5}), y = b->zeros({2, 4});
  EXPECT_THROW(b->linear(x, w, nullptr, y, Epilogue::Store), Failure);
}

TEST_F(CpuBackendTest, LayerNormAndConvolution) {
  const std::size_t n = 3, d = 10;
  auto xv = random_values(n * d, 5), g = random_values(d, 6), be = random_values(d, 7);
  Tensor y = b->zeros({n, d});
  b->layer_norm(b->from_vector(xv, {n, d}), b->from_vector(g, {d}), b->from_vector(be, {d}), 1e-5f, y);
  std::vector<double> want(n * d);
  for (std::size_t r = 0; r < n; ++r) {
    double mean = 0, var = 0;
    for (std::size_t c = 0; c < d; ++c)
      mean += xv[r * d + c] / double(d);
    for (std::size_t c = 0; c < d; ++c)
      var += std::pow(xv[r * d + c] - mean, 2) / double(d);
    for (std::size_t c = 0; c < d; ++c)
      want[r * d + c] = (xv[r * d + c] - mean) / std::sqrt(var + 1e-5) * g[c] + be[c];
  }
  expect_close(b->to_vector(y), want, 1e-5);

  // Kernel 3, padding 1, strides 1 and 2, over an odd length so the last window
  // hangs over the padding.
  const std::size_t t_in = 9, c_in = 2, c_out = 3, k = 3;
  auto in = random_values(t_in * c_in, 8), wv = random_values(c_out * c_in * k, 9),
       bv = random_values(c_out, 10);
  for (std::size_t stride : {1u, 2u}) {
    std::size_t t_out = (t_in + 2 - k) / stride + 1;
    Tensor out = b->zeros({t_out, c_out});
    b->conv1d(b->from_vector(in, {t_in, c_in}), b->from_vector(wv, {c_out, c_in, k}),
              b->from_vector(bv, {c_out}), k, stride, 1, out, Epilogue::Gelu);
    std::vector<double> ref(t_out * c_out);
    for (std::size_t t = 0; t < t_out; ++t)
      for (std::size_t o = 0; o < c_out; ++o) {
        double s = bv[o];
        for (std::size_t c = 0; c < c_in; ++c)
          for (std::size_t j = 0; j < k; ++j) {
            long src = long(t * stride + j) - 1;
            if (src >= 0 && src < long(t_in)) s += double(wv[(o * c_in + c) * k + j]) * in[src * c_in + c];
          }
        ref[t * c_out + o] = gelu_ref(s);
      }
    SCOPED_TRACE(stride);
    expect_close(b->to_vector(out), ref, 1e-5);
  }
}

struct AttentionCase {
  std::size_t n_q, n_kv;
  std::optional<std::size_t> causal_offset;
  std::size_t hd = 4;        // 40 takes a vector block of 32 columns and a remainder; 104 one of 64 too
  bool infinite_key = false; // a key of +inf: the queries that score it +inf get NaN
};

TEST_F(CpuBackendTest, AttentionMatchesDirectComputation) {
  // Few queries take the per-head loops, many the GEMM path or, for head widths
  // of whole vectors of 16 on a processor that has them, the attention kernels
  // (their own tests cover their edges); all with and without the causal mask,
  // and with a key that scores +inf. q, k and v are column ranges of one fused
  // matrix.
  const std::size_t heads = 2;
  for (AttentionCase c :
       {AttentionCase{1, 5, std::nullopt}, AttentionCase{3, 6, 3}, AttentionCase{20, 30, std::nullopt},
        AttentionCase{20, 20, 0}, AttentionCase{12, 17, 5}, AttentionCase{300, 300, 0},
        AttentionCase{2, 9, std::nullopt, 40}, AttentionCase{1, 7, 6, 40},
        AttentionCase{3, 9, std::nullopt, 104}, AttentionCase{37, 45, 3, 64},
        AttentionCase{25, 30, std::nullopt, 64, true}, AttentionCase{20, 30, std::nullopt, 4, true},
        AttentionCase{3, 30, std::nullopt, 64, true}}) {
    const std::size_t hd = c.hd, width = heads * hd;
    SCOPED_TRACE(testing::Message() << c.n_q << " queries, " << c.n_kv << " keys, head width " << hd);
    std::size_t rows = std::max(c.n_q, c.n_kv) + 2; // spare rows must be ignored
    auto qkv = random_values(rows * 3 * width, 11);
    if (c.infinite_key) qkv[3 * 3 * width + width] = INFINITY; // key 3, head 0
    Tensor fused = b->from_vector(qkv, {rows, 3 * width});
    Tensor q = b->narrow(fused, 0, 0, c.n_q);
    Tensor out = b->zeros({c.n_q, width});
    b->attention({&q, 0, width}, {&fused, width, width}, {&fused, 2 * width, width}, c.n_kv, heads,
                 c.causal_offset, out);
    std::vector<double> want(c.n_q * width);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < c.n_q; ++i) {
        std::size_t n = c.causal_offset ? std::min(c.n_kv, *c.causal_offset + i + 1) : c.n_kv;
        std::vector<double> s(n);
        double m = -1e300, z = 0;
        for (std::size_t t = 0; t < n; ++t) {
          for (std::size_t j = 0; j < hd; ++j)
            s[t] += double(qkv[i * 3 * width + h * hd + j]) * qkv[t * 3 * width + width + h * hd + j];
          s[t] /= std::sqrt(double(hd));
          m = std::max(m, s[t]);
        }
        for (auto& v : s)
          z += (v = std::exp(v - m));
        for (std::size_t j = 0; j < hd; ++j) {
          double acc = 0;
          for (std::size_t t = 0; t < n; ++t)
            acc += s[t] / z * qkv[t * 3 * width + 2 * width + h * hd + j];
          want[i * width + h * hd + j] = acc;
        }
      }
    expect_close(b->to_vector(out), want, 1e-5);

    // The same keys and values kept in a cache, written in two parts.
    Tensor cache = b->kv_cache(rows + 3, heads, hd);
    Tensor first = b->narrow(fused, 0, 0, 2), rest = b->narrow(fused, 0, 2, rows - 2);
    b->store_kv({&first, width, width}, {&first, 2 * width, width}, cache, 0);
    b->store_kv({&rest, width, width}, {&rest, 2 * width, width}, cache, 2);
    Tensor cached_out = b->zeros({c.n_q, width});
    b->cached_attention({&q, 0, width}, cache, c.n_kv, c.causal_offset, cached_out);
    expect_close(b->to_vector(cached_out), want, 1e-5);
  }
  Tensor cache = b->kv_cache(4, 2, 4);
  Tensor rows = b->zeros({3, 8});
  EXPECT_THROW(b->store_kv({&rows, 0, 8}, {&rows, 0, 8}, cache, 2), Failure); // past the end
}

TEST_F(CpuBackendTest, ShapesAndIndexing) {
  std::vector<float> v(2 * 3 * 4);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = float(i);
  Tensor t = b->from_vector(v, {2, 3, 4});
  EXPECT_EQ(b->to_vector(b->narrow(t, 2, 1, 2)),
            (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
  EXPECT_EQ(b->narrow(t, 1, 3, 0).numel(), 0u);
  EXPECT_THROW(b->narrow(t, 1, 2, 2), Failure);

  Tensor m = b->from_vector(std::vector<float>(v.begin(), v.begin() + 6), {1, 2, 3});
  Tensor mt = b->transpose(m);
  EXPECT_EQ(mt.shape(), (Shape{1, 3, 2}));
  EXPECT_EQ(b->to_vector(mt), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  Tensor r = b->from_vector(std::vector<float>{1, 7, 7, NAN, 2, -1}, {2, 3});
  EXPECT_EQ(b->argmax(r, 0), 1u); // first of equal maxima
  EXPECT_EQ(b->argmax(r, 1), 1u); // NaN never wins
  // Rows as long as a vocabulary, where the search runs over vectors of values,
  // with the winner at either end, a NaN in its way and ties in different lanes.
  const float nan = NAN, inf = INFINITY;
  struct LongRow {
    std::vector<std::pair<std::size_t, float>> set; // on a row of -1s
    std::uint32_t want;
  };
  const LongRow long_rows[] = {
      {{}, 0},
      {{{51865, 3}}, 51865},
      {{{0, nan}, {5, 2}, {13, 2}, {40000, 2}}, 5},
      {{{8, 4}, {3, 4}}, 3},
      {{{51864, inf}, {7, nan}}, 51864},
  };
  for (const auto& c : long_rows) {
    std::vector<float> row(51866, -1.0f);
    for (auto [i, v] : c.set)
      row[i] = v;
    EXPECT_EQ(b->argmax(b->from_vector(row, {1, row.size()}), 0), c.want) << c.want;
  }
  std::vector<float> all_nan(37, nan), all_low(37, -inf);
  EXPECT_EQ(b->argmax(b->from_vector(all_nan, {1, 37}), 0), 0u);
  all_nan[20] = -inf;
  EXPECT_EQ(b->argmax(b->from_vector(all_nan, {1, 37}), 0), 20u);
  EXPECT_EQ(b->argmax(b->from_vector(all_low, {1, 37}), 0), 0u);

  Tensor tokens = b->from_vector(std::vector<float>{0, 0, 1, 1, 2, 2}, {3, 2});
  Tensor positions = b->from_vector(std::vector<float>{10, 20, 30, 40}, {2, 2});
  Tensor e = b->zeros({1, 2});
  b->embed(std::vector<std::uint32_t>{2}, tokens, positions, 1, e);
  EXPECT_EQ(b->to_vector(e), (std::vector<float>{32, 42}));
  EXPECT_THROW(b->embed(std::vector<std::uint32_t>{3}, tokens, positions, 0, e), Failure);
  EXPECT_THROW(b->embed(std::vector<std::uint32_t>{0}, tokens, positions, 2, e), Failure);
}

} // namespace
} // namespace talmoro::tensor
