// The CUDA back end's host side (module, memory, launches, copies, errors) against
// the stand-in driver, which runs the host build of each launched kernel.
#include "tensor/cuda_backend.h"

#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tensor/cpu_backend.h"
#include "tensor/cuda_test_support.h"

namespace talmoro::tensor {
namespace {

using testing::cuda_kernels_image;
using testing::script_fake_cuda;

class CudaBackend : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(testing::fake_cuda_loaded()) << "the stand-in CUDA driver is not loaded";
  }

  std::shared_ptr<Backend> make(std::uint64_t ordinal = 0) {
    auto b = make_cuda_backend(ordinal, cuda_kernels_image());
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : nullptr;
  }
};

// The text of the Failure that `fn` throws, or "" when it throws none.
template <typename Fn> std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

TEST_F(CudaBackend, TheStandInDriverHasEveryEntryPointTheBackEndCalls) {
  for (const char* name : cuda_backend_entry_points())
    EXPECT_NE(testing::fake_cuda_symbol(name), nullptr) << name;
}

// Each build's PTX says which GPUs it serves; discovery offers only those.
TEST_F(CudaBackend, TheEmbeddedKernelsNeedWhatTheirPtxTargets) {
  const char* ptx = embedded_cuda_kernels();
  const auto needs = embedded_cuda_kernels_needs();
  ASSERT_EQ(ptx != nullptr, needs.has_value());
  if (!ptx) GTEST_SKIP() << "this build has no CUDA kernels";
  EXPECT_NE(std::string_view(ptx).find(
                fmt::format("\n.target sm_{}{}\n", needs->compute_major, needs->compute_minor)),
            std::string_view::npos);
  EXPECT_GE(needs->compute_major, 5);
  EXPECT_GE(needs->driver_version, 11000); // CUDA 11 or newer wrote it
}

// The model is loaded on one thread and used on others, and two back ends may
// share a thread: whichever call comes first, it works in its own back end's
// context.
TEST_F(CudaBackend, EveryCallWorksInTheBackEndsOwnContext) {
  testing::set_fake_cuda_script("count 2\ndevice 1073741824 8 6 A\ndevice 1073741824 8 6 B\n");
  auto gpu0 = make(0), gpu1 = make(1);
  ASSERT_TRUE(gpu0 && gpu1);
  const std::vector<float> zeros(7, 0.0f);
  gpu0->zeros({7}); // its memory is kept for the next tensor of its size
  gpu1->zeros({7});
  EXPECT_EQ(gpu0->to_vector(gpu0->zeros({7})), zeros);

  gpu0->zeros({7});
  std::vector<float> values;
  std::string error;
  std::thread([&] { error = failure_of([&] { values = gpu0->to_vector(gpu0->zeros({7})); }); }).join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(values, zeros);
}

TEST_F(CudaBackend, StoresReadsAndComputesOnTheDevice) {
  script_fake_cuda();
  auto gpu = make();
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->device(), Device::cuda(0));
  auto cpu = cpu_backend();

  // 16-bit weights stay 16-bit and read back widened.
  const std::vector<std::uint16_t> halves = {0x3c00, 0xc000, 0x3555, 0x0001, 0x7bff, 0x8000};
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(halves.data()), halves.size() * 2);
  Tensor w = gpu->weights(DType::F16, {2, 3}, bytes, nullptr);
  EXPECT_EQ(w.dtype(), DType::F16);
  EXPECT_EQ(gpu->to_vector(w), cpu->to_vector(cpu->weights(DType::F16, {2, 3}, bytes, nullptr)));

  const std::vector<float> xv = {1, 2, 3, -1, 0.5f, 4}, bv = {0.25f, -0.5f};
  Tensor x = gpu->from_vector(xv, {2, 3});
  Tensor y = gpu->zeros({2, 2});
  EXPECT_EQ(gpu->to_vector(y), std::vector<float>(4, 0.0f));
  Tensor bias = gpu->from_vector(bv, {2});
  gpu->linear(x, w, &bias, y, Epilogue::Store);
  Tensor xc = cpu->from_vector(xv, {2, 3}), yc = cpu->zeros({2, 2});
  Tensor bc = cpu->from_vector(bv, {2});
  cpu->linear(xc, cpu->weights(DType::F16, {2, 3}, bytes, nullptr), &bc, yc, Epilogue::Store);
  EXPECT_EQ(gpu->to_vector(y), cpu->to_vector(yc));
  EXPECT_EQ(gpu->argmax(y, 1), cpu->argmax(yc, 1));
  EXPECT_EQ(gpu->to_vector(gpu->transpose(x)), cpu->to_vector(cpu->transpose(xc)));
  EXPECT_EQ(gpu->to_vector(gpu->narrow(x, 1, 1, 2)), cpu->to_vector(cpu->narrow(xc, 1, 1, 2)));

  // Fused weights keep their precision.
  const Tensor parts[] = {w, w.reshaped({3, 2})};
  EXPECT_THROW(gpu->concat(parts), Failure);
  const Tensor same[] = {w, w};
  Tensor fused = gpu->concat(same);
  EXPECT_EQ(fused.dtype(), DType::F16);
  EXPECT_EQ(fused.shape(), (Shape{4, 3}));
  auto wv = gpu->to_vector(w), fv = gpu->to_vector(fused);
  EXPECT_EQ(fv, [&] {
    auto twice = wv;
    twice.insert(twice.end(), wv.begin(), wv.end());
    return twice;
  }());

  std::vector<float> part(2);
  gpu->read(x, 4, part);
  EXPECT_EQ(part, (std::vector<float>{0.5f, 4}));
  EXPECT_THROW(gpu->read(x, 5, part), Failure);
  EXPECT_THROW(gpu->linear(xc, w, nullptr, y, Epilogue::Store), Failure); // a CPU tensor
}

// Freeing device memory waits for the device: the memory of tensors that go is
// kept until the next copy between host and device waits anyway, and reused
// meanwhile by tensors of the same size.
TEST_F(CudaBackend, OperationsQueueWithoutWaitingAndMemoryComesBackAtTheNextCopy) {
  script_fake_cuda();
  auto gpu = make();
  ASSERT_TRUE(gpu);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  Tensor x = gpu->from_vector(values, {2, 3});
  Tensor w = gpu->from_vector(values, {2, 3});
  Tensor conv_w = gpu->from_vector(values, {2, 3, 1});
  Tensor bias = gpu->from_vector(std::vector<float>{0.5f, -1}, {2});
  Tensor gamma = gpu->from_vector(std::vector<float>{1, 2, 3}, {3});
  Tensor y = gpu->zeros({2, 2});
  const FakeCudaCounters before = testing::fake_cuda_counters(true);

  // Operations with temporaries of their own (conv1d's windows) and results
  // dropped at once, again and again.
  for (int i = 0; i < 5; ++i) {
    gpu->transpose(x);
    gpu->narrow(x, 1, 0, 2);
    gpu->linear(x, w, &bias, y, Epilogue::Accumulate);
    gpu->conv1d(x, conv_w, bias, 1, 1, 0, y, Epilogue::Accumulate);
    gpu->layer_norm(x, gamma, gamma, 1e-5f, gpu->zeros({2, 3}));
  }
  const FakeCudaCounters queued = testing::fake_cuda_counters();
  EXPECT_EQ(queued.waits, before.waits);
  EXPECT_EQ(queued.frees, before.frees);
  EXPECT_GT(queued.launches, before.launches + 20);
  // Each size allocated once, then reused: transpose's (3, 2) and conv1d's windows
  // are the same six floats, narrow's and layer_norm's the same four.
  EXPECT_LE(queued.allocations - before.allocations, 2u);

  std::vector<float> out(4);
  gpu->read(y, 0, out);
  const FakeCudaCounters after = testing::fake_cuda_counters();
  EXPECT_EQ(after.waits, before.waits + 1); // the read; the frees come after it
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_EQ(after.frees - before.frees, after.allocations - before.allocations);

  // The same work on the CPU gives the same values.
  auto cpu = cpu_backend();
  Tensor xc = cpu->from_vector(values, {2, 3}), wc = cpu->from_vector(values, {2, 3});
  Tensor cwc = cpu->from_vector(values, {2, 3, 1}), bc = cpu->from_vector(std::vector<float>{0.5f, -1}, {2});
  Tensor yc = cpu->zeros({2, 2});
  for (int i = 0; i < 5; ++i) {
    cpu->linear(xc, wc, &bc, yc, Epilogue::Accumulate);
    cpu->conv1d(xc, cwc, bc, 1, 1, 0, yc, Epilogue::Accumulate);
  }
  EXPECT_EQ(out, cpu->to_vector(yc));
}

TEST_F(CudaBackend, DriverErrorsNameTheDriversErrorAndText) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"no driver initialisation", "init 100\n", "CUDA_ERROR_NO_DEVICE (no CUDA-capable device is detected)"},
      {"no such device", "count 0\n", "CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)"},
      {"the JIT refuses the module", "count 1\ndevice 1073741824 8 6 GPU\nfail module 0 218\n",
       "CUDA error loading the CUDA kernels: CUDA_ERROR_INVALID_PTX (a PTX JIT compilation failed)"},
      // Its log's first lines say why.
      {"the JIT says why",
       "count 1\ndevice 1073741824 8 6 GPU\nfail module 0 222\n"
       "jit_log ptxas application ptx input, line 5; fatal   : Unsupported .version 9.0; current version "
       "is '7.8'  \r\n"
       "jit_log \njit_log ptxas fatal   : Ptx assembly aborted due to errors\njit_log a third line\n"
       "jit_log not shown\n",
       "CUDA error loading the CUDA kernels: CUDA error 222; JIT log: ptxas application ptx input, line 5; "
       "fatal   : Unsupported .version 9.0; current version is '7.8' | ptxas fatal   : Ptx assembly aborted "
       "due to errors | a third line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::set_fake_cuda_script(c.script);
    auto b = make_cuda_backend(0, cuda_kernels_image());
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message.find(c.error), std::string::npos) << b.error().message;
    EXPECT_EQ(b.error().message.find("not shown"), std::string::npos);
  }

  script_fake_cuda();
  auto missing = make_cuda_backend(0, ".entry talmoro_gemm\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("talmoro_gemv: CUDA_ERROR_NOT_FOUND (named symbol not found)"),
            std::string::npos)
      << missing.error().message;
}

TEST_F(CudaBackend, RunningOutOfMemoryOrLosingTheDeviceFailsTheOperation) {
  script_fake_cuda(1 << 20);
  {
    auto gpu = make();
    ASSERT_TRUE(gpu);
    Tensor small = gpu->zeros({1000});
    try {
      gpu->zeros({1 << 20});
      ADD_FAILURE() << "4 MB fit into 1 MB";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "CUDA error allocating 4194304 bytes: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    }
    // Memory comes back when tensors go: kept for reuse, and returned when an
    // allocation of another size would not fit otherwise.
    for (std::size_t i = 0; i < 10; ++i)
      gpu->zeros({200000 + 10000 * (i % 2)});
  }

  script_fake_cuda(1 << 30, "fail launch 2 719\n");
  auto gpu = make();
  ASSERT_TRUE(gpu);
  const std::vector<float> values = {1, 2, 3, 4};
  Tensor x = gpu->from_vector(values, {2, 2});
  gpu->transpose(x);
  gpu->transpose(x);
  try {
    gpu->transpose(x);
    ADD_FAILURE() << "the third launch succeeded";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "CUDA error running talmoro_transpose after talmoro_transpose: "
                           "CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)");
  }
  EXPECT_THROW(gpu->to_vector(x), Failure);
}

// Freeing memory that queued work may still use is not safe: running out, the
// held blocks go only after a wait for the device, and stay held if that fails.
TEST_F(CudaBackend, RunningOutWaitsForTheDeviceBeforeFreeingHeldMemory) {
  script_fake_cuda(1 << 20);
  auto gpu = make();
  ASSERT_TRUE(gpu);
  gpu->zeros({200000}); // 800 kB, cleared by queued work, then held
  const FakeCudaCounters before = testing::fake_cuda_counters();
  Tensor a = gpu->zeros({100000}); // 400 kB more do not fit beside it
  const FakeCudaCounters after = testing::fake_cuda_counters();
  EXPECT_EQ(after.frees, before.frees + 1);
  EXPECT_EQ(after.waits, before.waits + 1);
  EXPECT_EQ(after.unwaited_frees, 0u);

  gpu->zeros({150000}); // 600 kB held, 1 MB in use
  script_fake_cuda(1 << 20, "fail sync 0 999\n");
  EXPECT_EQ(failure_of([&] { gpu->zeros({100000}); }),
            "CUDA error waiting for the GPU: CUDA_ERROR_UNKNOWN (unknown error)");
  const FakeCudaCounters held = testing::fake_cuda_counters();
  EXPECT_EQ(held.in_use, 1000000u);
  Tensor b = gpu->zeros({150000}); // the held block, not a new one
  EXPECT_EQ(testing::fake_cuda_counters().allocations, held.allocations);
  EXPECT_EQ(gpu->to_vector(b), std::vector<float>(150000, 0.0f));
}

// A kernel's fault shows when the host next waits for the device, and leaves the
// device's context unusable for every back end on it. Dropping the back end that
// met it resets the context, so that a new one works.
TEST_F(CudaBackend, AKernelsFaultNamesTheKernelAndDroppingTheBackEndResetsTheDevice) {
  script_fake_cuda(1 << 30, "fault launch 1 700\n");
  auto held = make(); // a model another task still holds
  auto gpu = make();
  ASSERT_TRUE(held && gpu);
  const std::vector<float> values = {1, 2, 3, 4};
  Tensor x = gpu->from_vector(values, {2, 2});
  gpu->transpose(x);
  gpu->narrow(x, 1, 0, 1); // launched as far as the host can tell
  EXPECT_EQ(failure_of([&] { gpu->to_vector(x); }),
            "CUDA error copying from the GPU after talmoro_narrow: CUDA_ERROR_ILLEGAL_ADDRESS (an illegal "
            "memory access was encountered)");
  EXPECT_NE(failure_of([&] { held->zeros({4}); }), "");

  x = Tensor();
  gpu.reset();
  auto again = make();
  ASSERT_TRUE(again);
  Tensor y = again->from_vector(values, {2, 2});
  EXPECT_EQ(again->to_vector(again->transpose(y)), (std::vector<float>{1, 3, 2, 4}));

  // The back end made before the reset must not touch the new context's memory.
  EXPECT_EQ(failure_of([&] { held->zeros({4}); }),
            "CUDA error: the GPU's context was reset after an error; load the model again");
  held.reset();
  EXPECT_EQ(again->to_vector(y), values);
}

} // namespace
} // namespace talmoro::tensor
