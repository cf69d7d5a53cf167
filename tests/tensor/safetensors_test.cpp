/*
 * Tests the safetensors reader. Files are written either through SafeTensorsWriter or, for
 * malformed cases, byte by byte with write_raw, then opened with SafeTensors::open, whose failures
 * carry a message the tests match. The tests check conversion of F16, BF16 and F32 to floats,
 * loading at an offset into a fused tensor, loading in parts through a back end reachable only by
 * write(), rejection of malformed headers and short files, and opening a header of 150,000
 * entries. Each test works in its own TempDir and shares no state with the others.
 */
#include "tensor/safetensors.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "safetensors_writer.h"
#include "temp_dir.h"
#include "tensor/cpu_backend.h"

namespace talmoro::tensor {
namespace {

using testing::TempDir;

// A file of the given header text and data; `declared_len` overrides the header length.
void write_raw(const std::filesystem::path& path, const std::string& header, std::size_t data_bytes,
               std::optional<std::uint64_t> declared_len = std::nullopt) {
  // The layout is an 8-byte little-endian header length, the header text, then data_bytes zero
  // bytes.
  std::ofstream out(path, std::ios::binary);
  // declared_len lets a case write a length that disagrees with the header text, such as 1000 for
  // a much shorter one.
  std::uint64_t len = declared_len.value_or(header.size());
  // Writes the low byte first, so 1000 becomes E8 03 followed by six zero bytes.
  for (int i = 0; i < 8; ++i)
    out.put(static_cast<char>(len >> (8 * i)));
  out << header << std::string(data_bytes, '\0');
}

TEST(SafeTensors, ConvertsEveryDtypeToF32) {
  TempDir dir;
  auto path = dir.path() / "w.safetensors";
  tools::SafeTensorsWriter writer;
  writer.add("half", DType::F16, {2, 3});
  writer.add("brain", DType::BF16, {4});
  writer.add("single", DType::F32, {3});
  // Exact in F16: its largest finite value, its smallest subnormal 2^-24, and both zeros. Vector
  // equality treats 0.0f and -0.0f as equal, so the sign of zero goes unchecked.
  std::vector<float> half_values = {1.0f, -2.5f, 65504.0f, 5.9604645e-8f /* smallest subnormal */,
                                    0.0f, -0.0f};
  std::vector<float> brain_values = {1.0f, -3.0f, 0.15625f, 1e30f};
  std::vector<float> single_values = {0.1f, -1e-20f, 3.0e38f};
  ASSERT_TRUE(writer.write(path, [&](const std::string& name, std::span<float> out) {
    // Picks each tensor's source by the name the writer passes.
    const auto& src = name == "half" ? half_values : name == "brain" ? brain_values : single_values;
    std::copy(src.begin(), src.end(), out.begin());
  }));

  auto st = SafeTensors::open(path);
  ASSERT_TRUE(st) << st.error().message;
  auto backend = cpu_backend();
  // load() builds a back-end tensor, while read() below returns the floats directly.
  auto half = st->load("half", {2, 3}, *backend);
  ASSERT_TRUE(half) << half.error().message;
  EXPECT_EQ(backend->to_vector(*half), half_values);
  EXPECT_EQ(*st->read("single"), single_values);
  auto brain = *st->read("brain");
  EXPECT_EQ(brain[0], 1.0f);
  EXPECT_EQ(brain[1], -3.0f);
  EXPECT_EQ(brain[2], 0.15625f);
  EXPECT_NEAR(brain[3], 1e30f, 1e28f); // bfloat16 keeps 8 bits of mantissa

  // Several weights fused into one destination tensor.
  Tensor fused = backend->zeros({9});
  // Three values at offset 6 fill elements 6 to 8 of 9. At offset 7 they would need a tenth
  // element, so that load fails.
  ASSERT_TRUE(st->load_into("single", {3}, *backend, fused, 6));
  EXPECT_EQ(backend->to_vector(fused)[6], 0.1f);
  EXPECT_FALSE(st->load_into("single", {3}, *backend, fused, 7));

  auto missing = st->load("nothing", {1}, *backend);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing tensor nothing");
  auto wrong = st->load("half", {3, 2}, *backend);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "tensor half has shape [2, 3], expected [3, 2]");
}

// A back end whose memory the host cannot address, like a GPU's: loading goes
// through its write() in parts.
class DeviceLikeBackend final : public Backend {
public:
  // Reporting a CUDA device keeps the loader away from host pointers, so it must go through
  // write().
  Device device() const override { return Device::cuda(0); }
  // Storage is plain CPU tensors underneath, so reading back needs no device.
  Tensor zeros(Shape shape) override { return cpu_->zeros(std::move(shape)); }
  void write(const Tensor& dst, std::size_t offset, std::span<const float> values) override {
    ++writes;
    cpu_->write(dst, offset, values);
  }
  void read(const Tensor& src, std::size_t offset, std::span<float> out) override {
    cpu_->read(src, offset, out);
  }
  // Every operation a load never needs throws, so any use of one fails the test.
  Tensor narrow(const Tensor&, std::size_t, std::size_t, std::size_t) override { throw Failure("unused"); }
  Tensor transpose(const Tensor&) override { throw Failure("unused"); }
  std::uint32_t argmax(const Tensor&, std::size_t) override { throw Failure("unused"); }
  void linear(const Tensor&, const Tensor&, const Tensor*, const Tensor&, Epilogue) override {
    throw Failure("unused");
  }
  void layer_norm(const Tensor&, const Tensor&, const Tensor&, float, const Tensor&) override {
    throw Failure("unused");
  }
  void conv1d(const Tensor&, const Tensor&, const Tensor&, std::size_t, std::size_t, std::size_t,
              const Tensor&, Epilogue) override {
    throw Failure("unused");
  }
  void add_rows(const Tensor&, const Tensor&, std::size_t) override { throw Failure("unused"); }
  void embed(std::span<const std::uint32_t>, const Tensor&, const Tensor&, std::size_t,
             const Tensor&) override {
    throw Failure("unused");
  }
  void attention(View, View, View, std::size_t, std::size_t, std::optional<std::size_t>,
                 const Tensor&) override {
    throw Failure("unused");
  }
  void store_kv(View, View, const Tensor&, std::size_t) override { throw Failure("unused"); }
  void cached_attention(View, const Tensor&, std::size_t, std::optional<std::size_t>,
                        const Tensor&) override {
    throw Failure("unused");
  }
  // Counts write() calls, to check how many parts a load takes.
  int writes = 0;

private:
  std::shared_ptr<Backend> cpu_ = cpu_backend();
};

TEST(SafeTensors, LoadsLargeTensorsInPartsOntoADevice) {
  TempDir dir;
  auto path = dir.path() / "w.safetensors";
  // 2^22 + 5 = 4,194,309 elements, which the test expects to arrive in exactly two writes.
  const std::size_t n = (std::size_t{1} << 22) + 5; // a little more than one part
  tools::SafeTensorsWriter writer;
  writer.add("big", DType::F16, {n});
  ASSERT_TRUE(writer.write(path, [](const std::string&, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = float(i % 2048);
  }));
  auto st = SafeTensors::open(path);
  ASSERT_TRUE(st);
  DeviceLikeBackend device;
  auto big = st->load("big", {n}, device);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(device.writes, 2);
  auto values = device.to_vector(*big);
  // The first element, the largest value at 2047, and the last element, which falls in the second
  // part: (2^22 + 4) % 2048 = 4.
  for (std::size_t i : {std::size_t{0}, std::size_t{2047}, n - 1})
    EXPECT_EQ(values[i], float(i % 2048));
}

struct BadFile {
  const char* what;
  std::string header;
  std::size_t data_bytes;
  std::optional<std::uint64_t> declared_len;
  // Matched as a substring, so the rest of the message may change freely.
  const char* expected; // a part of the error text
};

TEST(SafeTensors, RejectsBadFilesWithAClearError) {
  // A valid entry: two F32 values in bytes 0 to 8.
  const std::string ok_entry = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // 80,000 nested brackets on each side of a single value.
  const std::string deep = std::string(80'000, '[') + "1" + std::string(80'000, ']');
  std::string many_values = "0";
  // "0" plus 65,536 more values gives 65,537, one over the limit checked below.
  for (int i = 0; i < 65'536; ++i)
    many_values += ",0";
  // Each file breaks one rule. The overlap case shares bytes 6 and 7 between a and b, the
  // byte-size case gives three F16 values 8 bytes instead of 6, and the huge shape multiplies 2^32
  // by 2^32, which passes 64 bits.
  const std::vector<BadFile> cases = {
      {"header length past the end", "{" + ok_entry + "}", 8, 1000, "header length 1000 runs past the end"},
      {"header not JSON", "{\"a\": [1, 2", 0, std::nullopt, "header is not valid JSON"},
      {"header not an object", "[1,2]", 0, std::nullopt, "header is not a JSON object"},
      {"offsets outside the data", "{" + ok_entry + "}", 4, std::nullopt,
       "ends at byte 8, past the 4 bytes of data"},
      {"offsets reversed", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8, std::nullopt,
       "bad data offsets"},
      {"offsets overlapping",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F16","shape":[2],"data_offsets":[6,10]}})",
       12, std::nullopt, "the data of tensors a and b overlap"},
      {"shape against byte size", R"({"a":{"dtype":"F16","shape":[3],"data_offsets":[0,8]}})", 8,
       std::nullopt, "has 8 bytes of data, but its shape [3] of F16 needs 6"},
      {"unknown dtype", R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8, std::nullopt,
       "tensor a has the unsupported dtype I64"},
      {"negative dimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, std::nullopt,
       "bad dimension -1"},
      {"huge shape", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4,
       std::nullopt, "is too large"},
      {"no offsets", R"({"a":{"dtype":"F32","shape":[1]}})", 4, std::nullopt, "has no pair of data offsets"},
      {"duplicate name", "{" + ok_entry + "," + ok_entry + "}", 8, std::nullopt, "tensor a appears twice"},
      // Values nested deep enough to overflow the stack if they were ever printed or copied.
      {"deeply nested dimension", R"({"a":{"dtype":"F32","shape":[)" + deep + R"(],"data_offsets":[0,4]}})",
       4, std::nullopt, "header is nested too deeply"},
      {"deeply nested offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,)" + deep + "]}}", 4,
       std::nullopt, "header is nested too deeply"},
      {"deeply nested metadata", R"({"__metadata__":)" + deep + "}", 0, std::nullopt,
       "header is nested too deeply"},
      // Readers that keep the first and those that keep the last would disagree.
      {"key twice in an entry", R"({"a":{"dtype":"F16","dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8,
       std::nullopt, "the key dtype appears twice in one object of the header"},
      {"entry of too many values", R"({"__metadata__":[)" + many_values + "]}", 0, std::nullopt,
       "header has an entry of more than 65536 values"},
      {"header over the format's limit", "{}", 0, 100'000'001,
       "header length 100000001 is over the limit of 100000000 bytes"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One path is reused and overwritten for every case.
    auto path = dir.path() / "bad.safetensors";
    write_raw(path, c.header, c.data_bytes, c.declared_len);
    auto st = SafeTensors::open(path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(c.expected), std::string::npos) << st.error().message;
  }
}

// The reader's time grows with the header, not with its square.
TEST(SafeTensors, OpensAHeaderOfManyTensors) {
  // 150,000 one-element F16 entries, each taking the next 2 bytes, so the last, t149999, begins at
  // byte 299,998.
  constexpr std::size_t kCount = 150'000;
  std::string header = "{";
  for (std::size_t i = 0; i < kCount; ++i)
    header += fmt::format(R"({}"t{}":{{"dtype":"F16","shape":[1],"data_offsets":[{},{}]}})", i ? "," : "", i,
                          2 * i, 2 * i + 2);
  TempDir dir;
  auto path = dir.path() / "many.safetensors";
  // Exactly 2 bytes of data per entry, so the last range ends at the end of the data.
  write_raw(path, header + "}", 2 * kCount);
  auto st = SafeTensors::open(path);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->tensors().size(), kCount);
  ASSERT_TRUE(st->find("t149999"));
  EXPECT_EQ(st->find("t149999")->begin, 2 * kCount - 2);
}

TEST(SafeTensors, RejectsTruncatedAndMissingFiles) {
  TempDir dir;
  // Both sizes are shorter than the 8-byte length prefix, so even the empty file must fail rather
  // than read a length.
  for (std::size_t size : {0u, 5u}) {
    auto path = dir.path() / "short.safetensors";
    std::ofstream(path, std::ios::binary) << std::string(size, '\x01');
    auto st = SafeTensors::open(path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("too short for a safetensors header"), std::string::npos);
  }
  // A path that was never created must fail with its own message, not the short-header one.
  auto st = SafeTensors::open(dir.path() / "absent.safetensors");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("cannot open"), std::string::npos) << st.error().message;
}

} // namespace
} // namespace talmoro::tensor
