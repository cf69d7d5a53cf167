// Weights that stay 16-bit in memory: every kernel that reads them must compute
// exactly what it computes on the F32 widening of the same values.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "safetensors_writer.h"
#include "temp_dir.h"
#include "tensor/cpu_backend.h"
#include "tensor/half.h"
#include "tensor/safetensors.h"

namespace talmoro::tensor {
namespace {

// F16 rounds through f32_to_f16, while BF16 keeps the float's top 16 bits and truncates the rest.
std::uint16_t narrow(DType dtype, float f) {
  return dtype == DType::F16 ? f32_to_f16(f)
                             : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16);
}
// Decodes one stored value, the inverse of narrow for every value narrow can produce.
float widen_one(DType dtype, std::uint16_t h) { return dtype == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h); }

// Random 16-bit values and the floats they stand for.
struct Halves {
  std::vector<std::uint16_t> bits;
  std::vector<float> values;
};

// Draws from [-1, 1) with a fixed seed, narrows each draw, and keeps the widened float beside its
// bits, so `values` are exactly the numbers the bits encode.
Halves random_halves(DType dtype, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Halves h;
  for (std::size_t i = 0; i < n; ++i) {
    h.bits.push_back(narrow(dtype, dist(rng)));
    h.values.push_back(widen_one(dtype, h.bits.back()));
  }
  return h;
}

// A view of the vector's bytes, not a copy, so the vector must outlive any use of the span.
std::span<const std::byte> bytes_of(const std::vector<std::uint16_t>& v) {
  return std::as_bytes(std::span(v));
}

class HalfWeights : public ::testing::TestWithParam<DType> {
protected:
  std::shared_ptr<Backend> b = cpu_backend();
};

TEST_P(HalfWeights, ProductsEqualThoseOfTheWidenedWeights) {
  // One row takes the matrix-vector kernel, several rows the widened blocks handed
  // to BLAS; odd widths leave tails after the vector loops.
  DType dtype = GetParam();
  struct Dims {
    std::size_t n, in, out;
  };
  // One row against several, widths of 7, 1283, 37 and 300 that leave loop tails, and output
  // counts including 257.
  for (auto [n, in, out] : {Dims{1, 7, 5}, Dims{1, 1283, 700}, Dims{3, 37, 40}, Dims{64, 300, 257}}) {
    SCOPED_TRACE(::testing::Message() << "rows " << n << " in " << in << " out " << out);
    auto w = random_halves(dtype, out * in, 1);
    // Inputs are rounded through BF16 as well, so both products start from short-mantissa values.
    auto xv = random_halves(DType::BF16, n * in, 2).values;
    // The shared owner lets the back end serve the 16-bit bytes in place instead of copying them.
    auto owner = std::make_shared<std::vector<std::uint16_t>>(w.bits);
    Tensor half = b->weights(dtype, {out, in}, bytes_of(*owner), owner);
    ASSERT_EQ(half.dtype(), dtype);
    Tensor wide = b->from_vector(w.values, {out, in}), x = b->from_vector(xv, {n, in});
    // The bias is built from dtype-rounded values too, though it is an F32 tensor.
    Tensor bias = b->from_vector(random_halves(dtype, out, 3).values, {out});
    for (Epilogue e : {Epilogue::Store, Epilogue::Gelu, Epilogue::Accumulate}) {
      Tensor y_half = b->zeros({n, out}), y_wide = b->zeros({n, out});
      b->linear(x, half, &bias, y_half, e);
      b->linear(x, wide, &bias, y_wide, e);
      // Exact equality, not a tolerance: reading 16-bit weights must give bit-for-bit the result
      // of the same weights widened to F32.
      EXPECT_EQ(b->to_vector(y_half), b->to_vector(y_wide)) << "epilogue " << int(e);
    }
  }
}

TEST_P(HalfWeights, ServedInPlaceWhileTheTensorLives) {
  DType dtype = GetParam();
  auto w = random_halves(dtype, 12, 4);
  auto owner = std::make_shared<std::vector<std::uint16_t>>(w.bits);
  // Watches the owner's lifetime without extending it.
  std::weak_ptr<std::vector<std::uint16_t>> watch = owner;
  Tensor t = b->weights(dtype, {3, 4}, bytes_of(*owner), owner);
  // After this only the tensor can be holding the owner.
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(b->to_vector(t), w.values);
  // Weights served in place expose no writable host pointer, and write() on them fails.
  EXPECT_EQ(b->host_data(t), nullptr); // nobody writes into the file's bytes
  EXPECT_THROW(b->write(t, 0, std::vector<float>{1.0f}), Failure);
  // Replacing the last tensor drops its hold, so the owner's expiry proves the tensor was what
  // kept the bytes alive.
  t = Tensor();
  EXPECT_TRUE(watch.expired());

  // Bytes that are not aligned to the element, or that nobody keeps alive, are copied.
  std::vector<std::byte> odd(1 + 2 * w.bits.size());
  // Starting one byte in leaves the 2-byte elements misaligned.
  std::memcpy(odd.data() + 1, w.bits.data(), 2 * w.bits.size());
  Tensor copied = b->weights(dtype, {12}, std::span(odd).subspan(1), nullptr);
  // Zeroing the source after construction shows the tensor read from its own copy.
  odd.assign(odd.size(), std::byte{0});
  EXPECT_EQ(b->to_vector(copied), w.values);
  // 13 elements need 26 bytes but only 24 are given, so construction fails.
  EXPECT_THROW(b->weights(dtype, {13}, bytes_of(w.bits), nullptr), Failure);
}

TEST_P(HalfWeights, ConcatAndEmbedKeepTheValues) {
  DType dtype = GetParam();
  auto a = random_halves(dtype, 2 * 3, 5), c = random_halves(dtype, 1 * 3, 6);
  Tensor parts[] = {b->weights(dtype, {2, 3}, bytes_of(a.bits), nullptr),
                    b->weights(dtype, {1, 3}, bytes_of(c.bits), nullptr)};
  // Stacks the 2-row and 1-row parts into 3 rows and keeps the 16-bit dtype.
  Tensor table = b->concat(parts);
  EXPECT_EQ(table.shape(), (Shape{3, 3}));
  EXPECT_EQ(table.dtype(), dtype);
  std::vector<float> rows = a.values;
  rows.insert(rows.end(), c.values.begin(), c.values.end());
  EXPECT_EQ(b->to_vector(table), rows);

  Tensor positions = b->from_vector(std::vector<float>{10, 20, 30, 40, 50, 60}, {2, 3});
  Tensor e = b->zeros({2, 3});
  std::uint32_t ids[] = {2, 0};
  // Output row 0 is table row 2 (rows[6..8]) plus position row 0, and output row 1 is table row 0
  // plus position row 1, since the offset is 0.
  b->embed(ids, table, positions, 0, e);
  EXPECT_EQ(b->to_vector(e), (std::vector<float>{rows[6] + 10, rows[7] + 20, rows[8] + 30, rows[0] + 40,
                                                 rows[1] + 50, rows[2] + 60}));

  Tensor wide = b->zeros({1, 3});
  Tensor mixed[] = {table, wide};
  // A 16-bit table and an F32 tensor cannot be concatenated.
  EXPECT_THROW(b->concat(mixed), Failure);
  EXPECT_THROW(b->layer_norm(table, wide, wide, 1e-5f, b->zeros({3, 3})), Failure); // F32 only
}

INSTANTIATE_TEST_SUITE_P(Dtypes, HalfWeights, ::testing::Values(DType::F16, DType::BF16),
                         [](const auto& info) { return info.param == DType::F16 ? "F16" : "BF16"; });

TEST(SafeTensorsWeights, KeepTheFilePrecisionAndOutliveTheReader) {
  talmoro::testing::TempDir dir;
  auto path = dir.path() / "w.safetensors";
  tools::SafeTensorsWriter writer;
  writer.add("half", DType::F16, {2, 3});
  writer.add("brain", DType::BF16, {3});
  writer.add("single", DType::F32, {2});
  // Each tensor takes the first out.size() values (6, 3 and 2). All of them are exact in F16,
  // including its largest finite value 65504, and the first three are exact in BF16, so EXPECT_EQ
  // can compare exactly.
  std::vector<float> values = {1.0f, -2.5f, 0.15625f, 65504.0f, 0.0f, -0.0f};
  ASSERT_TRUE(writer.write(path, [&](const std::string&, std::span<float> out) {
    std::copy(values.begin(), values.begin() + long(out.size()), out.begin());
  }));
  auto backend = cpu_backend();
  Tensor half, brain, single;
  {
    auto st = SafeTensors::open(path);
    ASSERT_TRUE(st) << st.error().message;
    half = *st->weights("half", {2, 3}, *backend);
    brain = *st->weights("brain", {3}, *backend);
    single = *st->weights("single", {2}, *backend);
    auto wrong = st->weights("half", {3, 2}, *backend);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "tensor half has shape [2, 3], expected [3, 2]");
  }
  EXPECT_EQ(half.dtype(), DType::F16);
  EXPECT_EQ(brain.dtype(), DType::BF16);
  EXPECT_EQ(single.dtype(), DType::F32);
  EXPECT_EQ(backend->to_vector(half), values);
  EXPECT_EQ(backend->to_vector(brain), std::vector<float>(values.begin(), values.begin() + 3));
  EXPECT_EQ(backend->to_vector(single), std::vector<float>(values.begin(), values.begin() + 2));
}

} // namespace
} // namespace talmoro::tensor
