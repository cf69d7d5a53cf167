#include "tensor/attention_kernels.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "random_values.h"

namespace talmoro::tensor {
namespace {

// Every set of kernels this processor runs, not only the widest.
std::vector<ManyQueriesKernels> kernel_sets() {
  std::vector<ManyQueriesKernels> sets;
#if defined(__GNUC__) && defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    sets.push_back(ManyQueriesKernels::Avx2);
  if (__builtin_cpu_supports("avx512f")) sets.push_back(ManyQueriesKernels::Avx512);
#endif
  return sets;
}

struct KernelCase {
  std::size_t n_q, n_kv;
  std::optional<std::size_t> causal_offset;
  std::size_t hd;
  bool cached;               // keys and values as a cache: heads of contiguous rows
  bool infinite_key = false; // a key of +inf: the queries that score it +inf get NaN
};

TEST(AttentionKernels, EverySetMatchesDirectComputation) {
  const auto sets = kernel_sets();
  if (sets.empty()) GTEST_SKIP() << "no attention kernels for this processor";
  // The kernels work on blocks of 24 queries, tiles of 6 or 8 queries by two
  // vectors of keys, and of 6 queries by up to 4 vectors of columns: the cases
  // have edges in each (keys past the last full tile or fewer than one, queries
  // past the last full block, a causal limit inside a block and past the last key,
  // heads of one, three, four and five vectors of 16).
  const std::size_t heads = 3;
  for (KernelCase c :
       {KernelCase{37, 45, std::nullopt, 64, false}, KernelCase{37, 45, std::nullopt, 64, true},
        KernelCase{61, 300, 0, 64, false}, KernelCase{50, 55, 5, 16, true}, KernelCase{30, 30, 0, 80, false},
        KernelCase{8, 70, 62, 48, true}, KernelCase{100, 7, std::nullopt, 32, false},
        KernelCase{25, 30, std::nullopt, 64, false, true}}) {
    const std::size_t hd = c.hd, width = heads * hd;
    // Queries and output are rows of wider matrices; keys and values columns of one
    // fused matrix, or a cache with spare positions.
    const std::size_t q_ld = width + 7, out_ld = width + 3, kv_ld = 2 * width + 5, positions = c.n_kv + 4;
    auto qv = random_values(c.n_q * q_ld, 21), kv = random_values(positions * kv_ld, 22);
    if (c.infinite_key) kv[3 * kv_ld + 1 + hd] = INFINITY; // key 3, head 1
    auto key = [&](std::size_t t, std::size_t h) { return &kv[t * kv_ld + 1 + h * hd]; };
    auto value = [&](std::size_t t, std::size_t h) { return &kv[t * kv_ld + 1 + width + h * hd]; };
    std::vector<float> kc(heads * positions * hd), vc(kc.size());
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t t = 0; t < positions; ++t)
        for (std::size_t d = 0; d < hd; ++d) {
          kc[(h * positions + t) * hd + d] = key(t, h)[d];
          vc[(h * positions + t) * hd + d] = value(t, h)[d];
        }

    std::vector<double> want(c.n_q * out_ld, 0.5);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < c.n_q; ++i) {
        std::size_t n = c.causal_offset ? std::min(c.n_kv, *c.causal_offset + i + 1) : c.n_kv;
        std::vector<double> s(n);
        double m = -INFINITY, z = 0;
        for (std::size_t t = 0; t < n; ++t) {
          for (std::size_t d = 0; d < hd; ++d)
            s[t] += double(qv[3 + i * q_ld + h * hd + d]) * key(t, h)[d];
          m = std::max(m, s[t] /= std::sqrt(double(hd)));
        }
        for (auto& e : s)
          z += (e = std::exp(e - m));
        for (std::size_t d = 0; d < hd; ++d) {
          double acc = 0;
          for (std::size_t t = 0; t < n; ++t)
            acc += s[t] / z * value(t, h)[d];
          want[i * out_ld + h * hd + d] = acc;
        }
      }

    for (ManyQueriesKernels set : sets) {
      SCOPED_TRACE(testing::Message() << c.n_q << " queries, " << c.n_kv << " keys, head width " << hd
                                      << (c.cached ? ", cached" : "") << ", set " << int(set));
      std::vector<float> out(c.n_q * out_ld, 0.5f); // the spare columns must stay as they are
      ManyQueries a{{qv.data() + 3, q_ld, hd},
                    c.cached ? HeadRows{kc.data(), hd, positions * hd} : HeadRows{key(0, 0), kv_ld, hd},
                    c.cached ? HeadRows{vc.data(), hd, positions * hd} : HeadRows{value(0, 0), kv_ld, hd},
                    out.data(),
                    out_ld,
                    heads,
                    hd,
                    c.n_q,
                    c.n_kv,
                    c.causal_offset,
                    1.0f / std::sqrt(float(hd))};
      attend_many(a, set);
      for (std::size_t i = 0; i < out.size(); ++i)
        if (std::isnan(want[i]))
          ASSERT_TRUE(std::isnan(out[i])) << "at " << i;
        else
          ASSERT_NEAR(out[i], want[i], 1e-5) << "at " << i;
    }
  }
}

} // namespace
} // namespace talmoro::tensor
