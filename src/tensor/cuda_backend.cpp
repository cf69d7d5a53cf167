#include "tensor/cuda_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "tensor/cuda_driver.h"
#include "tensor/half.h"
#include "tensor/kernels/kernels.h"

namespace talmoro::tensor {
namespace {

using cuda_driver::CallError;
using cuda_driver::Driver;
using CuResult = cuda_driver::Result;
using CuDevice = int;
using CuContext = void*;
using CuModule = void*;
using CuFunction = void*;
using CuDevicePtr = unsigned long long;
using CuJitOption = int;

// The driver API's entry points, with the signatures of cuda.h.
using CuInit = CuResult (*)(unsigned int);
using CuDeviceGet = CuResult (*)(CuDevice*, int);
using CuDevicePrimaryCtxRetain = CuResult (*)(CuContext*, CuDevice);
using CuDevicePrimaryCtxRelease = CuResult (*)(CuDevice);
using CuDevicePrimaryCtxReset = CuResult (*)(CuDevice);
using CuCtxSetCurrent = CuResult (*)(CuContext);
using CuCtxSynchronize = CuResult (*)();
using CuModuleLoadDataEx = CuResult (*)(CuModule*, const void*, unsigned, CuJitOption*, void**);
using CuModuleUnload = CuResult (*)(CuModule);
using CuModuleGetFunction = CuResult (*)(CuFunction*, CuModule, const char*);
using CuMemAlloc = CuResult (*)(CuDevicePtr*, std::size_t);
using CuMemFree = CuResult (*)(CuDevicePtr);
using CuMemsetD8 = CuResult (*)(CuDevicePtr, unsigned char, std::size_t);
using CuMemcpyHtoD = CuResult (*)(CuDevicePtr, const void*, std::size_t);
using CuMemcpyDtoH = CuResult (*)(void*, CuDevicePtr, std::size_t);
using CuMemcpyDtoD = CuResult (*)(CuDevicePtr, CuDevicePtr, std::size_t);
using CuLaunchKernel = CuResult (*)(CuFunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                    unsigned, void*, void**, void**);

constexpr std::array<const char*, 17> kEntryPoints = {
    "cuMemcpyDtoD_v2",
    "cuInit",
    "cuDeviceGet",
    "cuDevicePrimaryCtxRetain",
    "cuDevicePrimaryCtxRelease_v2",
    "cuDevicePrimaryCtxReset_v2",
    "cuCtxSetCurrent",
    "cuCtxSynchronize",
    "cuModuleLoadDataEx",
    "cuModuleUnload",
    "cuModuleGetFunction",
    "cuMemAlloc_v2",
    "cuMemFree_v2",
    "cuMemsetD8_v2",
    "cuMemcpyHtoD_v2",
    "cuMemcpyDtoH_v2",
    "cuLaunchKernel",
};

// The JIT's error log (CU_JIT_ERROR_LOG_BUFFER and its size in bytes, NUL
// included), and how many of its lines an error carries.
constexpr CuJitOption kJitErrorLogBuffer = 5;
constexpr CuJitOption kJitErrorLogBufferSizeBytes = 6;
constexpr unsigned kJitLogBytes = 4096;
constexpr int kJitLogLines = 3;

constexpr CuResult kOutOfMemory = 2;
// The faults of a kernel that leave the context unusable: every later call fails
// with the same error until the context is destroyed.
constexpr CuResult kStickyErrors[] = {
    700, // CUDA_ERROR_ILLEGAL_ADDRESS
    702, // CUDA_ERROR_LAUNCH_TIMEOUT
    710, // CUDA_ERROR_ASSERT
    714, // CUDA_ERROR_HARDWARE_STACK_ERROR
    715, // CUDA_ERROR_ILLEGAL_INSTRUCTION
    716, // CUDA_ERROR_MISALIGNED_ADDRESS
    717, // CUDA_ERROR_INVALID_ADDRESS_SPACE
    718, // CUDA_ERROR_INVALID_PC
    719, // CUDA_ERROR_LAUNCH_FAILED
};
bool is_sticky(CuResult rc) { return std::ranges::find(kStickyErrors, rc) != std::end(kStickyErrors); }

// The kernels, in the order of TALMORO_KERNELS.
enum class Kernel {
#define TALMORO_KERNEL_ENUM(name, Args) name,
  TALMORO_KERNELS(TALMORO_KERNEL_ENUM)
#undef TALMORO_KERNEL_ENUM
      count
};
constexpr const char* kKernelNames[] = {
#define TALMORO_KERNEL_NAME(name, Args) "talmoro_" #name,
    TALMORO_KERNELS(TALMORO_KERNEL_NAME)
#undef TALMORO_KERNEL_NAME
};

// A block's dynamic shared memory without asking the driver for more.
constexpr std::size_t kSharedLimit = 48 * 1024;

// The first lines of a JIT log, on one line.
std::string log_lines(const char* log, std::size_t bytes) {
  std::string text;
  std::string_view rest(log, ::strnlen(log, bytes));
  for (int lines = 0; lines < kJitLogLines && !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.empty()) continue;
    text += lines++ ? " | " : "";
    text += line;
  }
  return platform::utf8_lossy(text);
}

// How often each device's primary context was reset after a fault: a
// back end made before a reset holds memory and kernels that went with the old
// context, and must not touch the new one.
class Resets {
public:
  static unsigned of(CuDevice device) {
    std::lock_guard lock(lock_);
    return counts_[device];
  }
  static void count(CuDevice device) {
    std::lock_guard lock(lock_);
    ++counts_[device];
  }

private:
  static inline std::mutex lock_;
  static inline std::map<CuDevice, unsigned> counts_;
};

// The device, its context and the loaded kernels, shared by the back end and every
// tensor it made, so that memory is freed while the context still lives. Every
// call that works in the context makes it current first: the model is loaded on
// one thread and used on others, and another back end may have made its own
// context current on this thread meanwhile.
class Context {
public:
  Context(std::uint64_t ordinal, const char* ptx) : driver_(Driver::get()) {
    if (!driver_.loaded()) throw Failure("the NVIDIA CUDA driver (libcuda) cannot be loaded");
    check(driver_.call<CuInit>("cuInit", 0u), "initialising the CUDA driver");
    if (ordinal > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw Failure(fmt::format("there is no CUDA device {}", ordinal));
    check(driver_.call<CuDeviceGet>("cuDeviceGet", &device_, static_cast<int>(ordinal)),
          fmt::format("opening CUDA device {}", ordinal));
    check(driver_.call<CuDevicePrimaryCtxRetain>("cuDevicePrimaryCtxRetain", &context_, device_),
          fmt::format("creating a context on CUDA device {}", ordinal));
    resets_ = Resets::of(device_);
    try {
      make_current();
      load_module(ptx);
      for (std::size_t i = 0; i < functions_.size(); ++i)
        check(driver_.call<CuModuleGetFunction>("cuModuleGetFunction", &functions_[i], module_,
                                                kKernelNames[i]),
              fmt::format("finding the CUDA kernel {}", kKernelNames[i]));
    } catch (...) {
      close();
      throw;
    }
  }
  ~Context() { close(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Memory of `bytes`: a released block of that size if there is one, which the
  // work queued so far no longer needs by the time later work runs, as all of it
  // runs in order on the context's one stream. Running out, the released blocks
  // are returned once the device has done the work queued so far, and the
  // allocation is tried once more.
  CuDevicePtr allocate(std::size_t bytes) const {
    {
      std::lock_guard lock(released_lock_);
      auto it =
          std::find_if(released_.begin(), released_.end(), [&](const auto& r) { return r.second == bytes; });
      if (it != released_.end()) {
        const CuDevicePtr ptr = it->first;
        released_.erase(it);
        return ptr;
      }
    }
    make_current();
    CuDevicePtr ptr = 0;
    auto result = driver_.call<CuMemAlloc>("cuMemAlloc_v2", &ptr, bytes);
    if (!result && result.error().code == kOutOfMemory) {
      Blocks blocks = take_released();
      if (!blocks.empty()) {
        after_wait(blocks, driver_.call<CuCtxSynchronize>("cuCtxSynchronize"), "waiting for the GPU");
        free_blocks(blocks);
        result = driver_.call<CuMemAlloc>("cuMemAlloc_v2", &ptr, bytes);
      }
    }
    check(result, fmt::format("allocating {} bytes", bytes));
    return ptr;
  }
  // Freeing memory would make the host wait for the device, so a block whose
  // tensor has gone is kept until the back end waits anyway (the next copy between
  // host and device): operations whose temporaries go at once are queued without
  // waiting.
  void release(CuDevicePtr ptr, std::size_t bytes) const {
    std::lock_guard lock(released_lock_);
    released_.emplace_back(ptr, bytes);
  }
  void clear(CuDevicePtr ptr, std::size_t bytes) const {
    make_current();
    check(driver_.call<CuMemsetD8>("cuMemsetD8_v2", ptr, static_cast<unsigned char>(0), bytes),
          "clearing memory");
  }
  // A copy from host memory waits for the work queued before it, and one to host
  // memory for all of it to finish: the blocks released before either are free to
  // go after it.
  void upload(CuDevicePtr dst, const void* src, std::size_t bytes) const {
    make_current();
    Blocks blocks = take_released();
    after_wait(blocks, driver_.call<CuMemcpyHtoD>("cuMemcpyHtoD_v2", dst, src, bytes), "copying to the GPU");
    free_blocks(blocks);
  }
  void download(void* dst, CuDevicePtr src, std::size_t bytes) const {
    make_current();
    Blocks blocks = take_released();
    after_wait(blocks, driver_.call<CuMemcpyDtoH>("cuMemcpyDtoH_v2", dst, src, bytes),
               "copying from the GPU");
    free_blocks(blocks);
  }

  void copy(CuDevicePtr dst, CuDevicePtr src, std::size_t bytes) const {
    make_current();
    check(driver_.call<CuMemcpyDtoD>("cuMemcpyDtoD_v2", dst, src, bytes), "copying on the GPU");
  }

  template <typename Args> void launch(Kernel kernel, const Args& args) const {
    const char* name = kKernelNames[static_cast<int>(kernel)];
    const kernels::Launch l = kernels::launch_of(args);
    if (l.shared_bytes > kSharedLimit)
      throw Failure(
          fmt::format("{} needs {} bytes of shared memory, more than a GPU block has", name, l.shared_bytes));
    make_current();
    void* params[] = {const_cast<Args*>(&args)};
    check(driver_.call<CuLaunchKernel>("cuLaunchKernel", functions_[static_cast<std::size_t>(kernel)],
                                       l.grid_x, l.grid_y, l.grid_z, l.threads, 1u, 1u,
                                       static_cast<unsigned>(l.shared_bytes), static_cast<void*>(nullptr),
                                       params, static_cast<void**>(nullptr)),
          fmt::format("running {}", name));
    last_kernel_.store(name, std::memory_order_relaxed);
  }

private:
  using Blocks = std::vector<std::pair<CuDevicePtr, std::size_t>>;

  // Throws the driver's error for `what`. A kernel's fault shows only at a later
  // call, when the host waits for the device: the error names the kernel launched
  // last, the first to suspect.
  void check(const std::expected<void, CallError>& result, std::string_view what) const {
    if (result) return;
    const char* kernel = last_kernel_.load(std::memory_order_relaxed);
    if (kernel && is_sticky(result.error().code))
      throw Failure(fmt::format("CUDA error {} after {}: {}", what, kernel, result.error().text));
    throw Failure(fmt::format("CUDA error {}: {}", what, result.error().text));
  }

  void make_current() const {
    if (Resets::of(device_) != resets_)
      throw Failure("CUDA error: the GPU's context was reset after an error; load the model again");
    check(driver_.call<CuCtxSetCurrent>("cuCtxSetCurrent", context_), "selecting the context");
  }

  // The PTX through the driver's JIT, whose error log says what it could not
  // compile (an ISA version or a target newer than it knows, for one).
  void load_module(const char* ptx) {
    std::vector<char> log(kJitLogBytes, '\0');
    CuJitOption options[] = {kJitErrorLogBuffer, kJitErrorLogBufferSizeBytes};
    void* values[] = {log.data(), reinterpret_cast<void*>(std::uintptr_t{kJitLogBytes})};
    auto result = driver_.call<CuModuleLoadDataEx>("cuModuleLoadDataEx", &module_,
                                                   static_cast<const void*>(ptx), 2u, options, values);
    if (!result)
      if (const std::string lines = log_lines(log.data(), log.size()); !lines.empty())
        result.error().text += "; JIT log: " + lines;
    check(result, "loading the CUDA kernels");
  }

  Blocks take_released() const {
    Blocks blocks;
    std::lock_guard lock(released_lock_);
    blocks.swap(released_);
    return blocks;
  }
  // `result` is that of a call that waited for the device, after which `blocks`
  // may go; on failure they stay released, for a later wait to return.
  void after_wait(Blocks& blocks, std::expected<void, CallError> result, std::string_view what) const {
    if (result) return;
    {
      std::lock_guard lock(released_lock_);
      released_.insert(released_.end(), blocks.begin(), blocks.end());
    }
    blocks.clear();
    check(result, what);
  }
  // In the current context, after a wait for the device.
  void free_blocks(const Blocks& blocks) const {
    // Nothing to do about a failure here; a lost device fails the next operation.
    for (const auto& block : blocks)
      (void)driver_.call<CuMemFree>("cuMemFree_v2", block.first);
  }

  // Frees what the back end holds once the device is done with it, and releases
  // the context. A context left unusable by a kernel's fault is reset, so that the
  // next load on the device gets a working one even while other back ends still
  // hold it (they are told to load again).
  void close() {
    if (!context_) return;
    if (Resets::of(device_) == resets_ && driver_.call<CuCtxSetCurrent>("cuCtxSetCurrent", context_)) {
      if (auto done = driver_.call<CuCtxSynchronize>("cuCtxSynchronize")) {
        free_blocks(take_released());
        if (module_) (void)driver_.call<CuModuleUnload>("cuModuleUnload", module_);
      } else if (is_sticky(done.error().code) &&
                 driver_.call<CuDevicePrimaryCtxReset>("cuDevicePrimaryCtxReset_v2", device_)) {
        Resets::count(device_);
      }
    }
    (void)driver_.call<CuDevicePrimaryCtxRelease>("cuDevicePrimaryCtxRelease_v2", device_);
    module_ = context_ = nullptr;
  }

  const Driver& driver_;
  CuDevice device_ = 0;
  unsigned resets_ = 0; // the device's resets when this context was retained
  CuContext context_ = nullptr;
  CuModule module_ = nullptr;
  std::array<CuFunction, static_cast<std::size_t>(Kernel::count)> functions_{};
  mutable std::atomic<const char*> last_kernel_{nullptr};
  mutable std::mutex released_lock_; // tensors may go on any thread
  mutable Blocks released_;
};

class CudaStorage final : public Storage {
public:
  CudaStorage(std::shared_ptr<const Context> context, std::size_t bytes)
      : context_(std::move(context)), bytes_(bytes), ptr_(bytes ? context_->allocate(bytes) : 0) {}
  ~CudaStorage() override {
    if (ptr_) context_->release(ptr_, bytes_);
  }
  CudaStorage(const CudaStorage&) = delete;
  CudaStorage& operator=(const CudaStorage&) = delete;

  CuDevicePtr ptr() const { return ptr_; }
  std::size_t bytes() const { return bytes_; }

private:
  std::shared_ptr<const Context> context_;
  std::size_t bytes_;
  CuDevicePtr ptr_;
};

void require(bool ok, const char* what) {
  if (!ok) throw Failure(what);
}

CudaStorage& storage_of(const Tensor& t) {
  auto* s = dynamic_cast<CudaStorage*>(t.storage());
  if (!s) throw Failure("tensor does not live on the GPU");
  if (s->bytes() / element_size(t.dtype()) < t.numel()) throw Failure("tensor shape exceeds its storage");
  return *s;
}

// Device addresses as the kernels take them.
const void* any_of(const Tensor& t) { return reinterpret_cast<const void*>(storage_of(t).ptr()); }
float* f32_of(const Tensor& t) {
  if (t.dtype() != DType::F32) throw Failure("tensor is not of 32-bit floats");
  return reinterpret_cast<float*>(storage_of(t).ptr());
}
const float* column_of(const View& v) { return f32_of(*v.tensor) + v.col; }

int dtype_of(DType d) {
  return d == DType::F16 ? kernels::kF16 : d == DType::BF16 ? kernels::kBF16 : kernels::kF32;
}

class CudaBackend final : public Backend {
public:
  CudaBackend(std::uint64_t ordinal, const char* ptx)
      : ordinal_(ordinal), context_(std::make_shared<const Context>(ordinal, ptx)) {}

  Device device() const override { return Device::cuda(ordinal_); }

  Tensor zeros(Shape shape) override {
    const std::size_t bytes = storage_bytes(DType::F32, shape);
    auto storage = std::make_shared<CudaStorage>(context_, bytes);
    if (bytes) context_->clear(storage->ptr(), bytes);
    return Tensor(std::move(storage), std::move(shape));
  }

  void write(const Tensor& dst, std::size_t offset, std::span<const float> values) override {
    require(offset <= dst.numel() && values.size() <= dst.numel() - offset, "write past the end of a tensor");
    (void)f32_of(dst);
    if (!values.empty())
      context_->upload(storage_of(dst).ptr() + offset * sizeof(float), values.data(), values.size_bytes());
  }

  void read(const Tensor& src, std::size_t offset, std::span<float> out) override {
    require(offset <= src.numel() && out.size() <= src.numel() - offset, "read past the end of a tensor");
    if (out.empty()) return;
    const std::size_t size = element_size(src.dtype());
    if (src.dtype() == DType::F32) {
      context_->download(out.data(), storage_of(src).ptr() + offset * size, out.size_bytes());
      return;
    }
    std::vector<std::byte> raw(out.size() * size);
    context_->download(raw.data(), storage_of(src).ptr() + offset * size, raw.size());
    widen(src.dtype(), raw.data(), 0, out);
  }

  // Uploaded as the file stores them: a 16-bit weight takes half the device memory
  // of its F32 widening, and the kernels widen it exactly as they read it.
  Tensor weights(DType dtype, Shape shape, std::span<const std::byte> bytes,
                 std::shared_ptr<const void>) override {
    check_weight_bytes(dtype, shape, bytes);
    auto storage = std::make_shared<CudaStorage>(context_, bytes.size());
    if (!bytes.empty()) context_->upload(storage->ptr(), bytes.data(), bytes.size());
    return Tensor(std::move(storage), std::move(shape), dtype);
  }

  Tensor concat(std::span<const Tensor> parts) override {
    Shape shape = concat_shape(parts);
    const DType dtype = parts[0].dtype();
    const std::size_t bytes = storage_bytes(dtype, shape);
    auto storage = std::make_shared<CudaStorage>(context_, bytes);
    std::size_t offset = 0;
    for (const Tensor& p : parts) {
      const std::size_t n = p.numel() * element_size(dtype);
      if (n) context_->copy(storage->ptr() + offset, storage_of(p).ptr(), n);
      offset += n;
    }
    return Tensor(std::move(storage), std::move(shape), dtype);
  }

  Tensor narrow(const Tensor& x, std::size_t dim, std::size_t start, std::size_t len) override {
    Shape shape = narrow_shape(x, dim, start, len);
    Tensor y = zeros(shape);
    const auto [outer, inner] = split_at(x, dim);
    if (y.numel())
      context_->launch(Kernel::narrow,
                       kernels::NarrowArgs{f32_of(x), f32_of(y), outer, x.dim(dim), start, len, inner});
    return y;
  }

  Tensor transpose(const Tensor& x) override {
    require(x.rank() >= 2, "transpose: needs a matrix");
    for (std::size_t i = 0; i + 2 < x.rank(); ++i)
      require(x.dim(i) == 1, "transpose: leading dimensions must be 1");
    const std::size_t rows = x.dim(x.rank() - 2), cols = x.dim(x.rank() - 1);
    Shape shape = x.shape();
    std::swap(shape[shape.size() - 2], shape[shape.size() - 1]);
    Tensor y = zeros(shape);
    if (y.numel())
      context_->launch(Kernel::transpose, kernels::TransposeArgs{f32_of(x), f32_of(y), rows, cols});
    return y;
  }

  std::uint32_t argmax(const Tensor& x, std::size_t row) override {
    require(row < x.rows() && x.cols() > 0, "argmax: no such row");
    require(x.cols() <= std::numeric_limits<std::uint32_t>::max(), "argmax: row too long");
    CudaStorage index(context_, sizeof(std::uint32_t));
    context_->launch(Kernel::argmax, kernels::ArgmaxArgs{f32_of(x) + row * x.cols(), x.cols(),
                                                         reinterpret_cast<std::uint32_t*>(index.ptr())});
    std::uint32_t result = 0;
    context_->download(&result, index.ptr(), sizeof result);
    return result;
  }

  void linear(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& y,
              Epilogue epilogue) override {
    const std::size_t n = x.rows(), in = x.cols(), out = w.rows();
    require(w.rank() == 2 && w.cols() == in, "linear: weight does not match the input width");
    require(y.rows() == n && y.cols() == out, "linear: output has the wrong shape");
    require(!bias || bias->numel() == out, "linear: bias has the wrong size");
    require(in > 0, "linear: input has no columns");
    require((n + kernels::kTile - 1) / kernels::kTile <= 65535 &&
                (out + kernels::kTile - 1) / kernels::kTile <= std::numeric_limits<int>::max(),
            "linear: matrix too large");
    if (n == 0 || out == 0) return;
    const kernels::GemmArgs args{.x = f32_of(x),
                                 .ldx = in,
                                 .w = any_of(w),
                                 .w_dtype = dtype_of(w.dtype()),
                                 .epilogue = static_cast<int>(epilogue),
                                 .ldw = in,
                                 .bias = bias ? f32_of(*bias) : nullptr,
                                 .y = f32_of(y),
                                 .ldy = out,
                                 .m = n,
                                 .n = out,
                                 .k = in};
    // A decoding step's few rows go through the weights once, a warp a row of them.
    if (n <= kernels::kGemvRows)
      context_->launch(Kernel::gemv, kernels::GemvArgs{args});
    else
      context_->launch(Kernel::gemm, args);
  }

  void layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps,
                  const Tensor& y) override {
    const std::size_t n = x.rows(), d = x.cols();
    require(gamma.numel() == d && beta.numel() == d, "layer_norm: parameters have the wrong size");
    require(y.rows() == n && y.cols() == d, "layer_norm: output has the wrong shape");
    require(n <= std::numeric_limits<int>::max(), "layer_norm: too many rows");
    if (d == 0 || n == 0) return;
    context_->launch(Kernel::layer_norm,
                     kernels::LayerNormArgs{f32_of(x), f32_of(gamma), f32_of(beta), f32_of(y), n, d, eps});
  }

  void conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, std::size_t kernel, std::size_t stride,
              std::size_t pad, const Tensor& y, Epilogue epilogue) override {
    const std::size_t t_in = x.rows(), c_in = x.cols(), c_out = y.cols();
    require(kernel > 0 && stride > 0, "conv1d: bad kernel or stride");
    require(t_in + 2 * pad >= kernel, "conv1d: input shorter than the kernel");
    const std::size_t t_out = (t_in + 2 * pad - kernel) / stride + 1;
    require(y.rows() == t_out, "conv1d: output has the wrong length");
    require(w.rank() >= 1 && w.dim(0) == c_out && w.numel() == c_out * c_in * kernel,
            "conv1d: weight has the wrong shape");
    const std::size_t width = c_in * kernel;
    Tensor cols = zeros({t_out, width});
    context_->launch(Kernel::im2col,
                     kernels::Im2colArgs{f32_of(x), f32_of(cols), t_in, c_in, kernel, stride, pad, t_out});
    linear(cols, w.reshaped({c_out, width}), &bias, y, epilogue);
  }

  void add_rows(const Tensor& y, const Tensor& table, std::size_t first) override {
    const std::size_t n = y.rows(), d = y.cols();
    require(table.cols() == d, "add_rows: widths differ");
    require(first <= table.rows() && n <= table.rows() - first, "add_rows: rows past the end of the table");
    if (y.numel())
      context_->launch(Kernel::add_rows, kernels::AddRowsArgs{f32_of(y), f32_of(table), n * d, first * d});
  }

  void embed(std::span<const std::uint32_t> ids, const Tensor& tokens, const Tensor& positions,
             std::size_t first, const Tensor& y) override {
    const std::size_t d = tokens.cols();
    require(positions.cols() == d && y.cols() == d && y.rows() == ids.size(), "embed: shapes differ");
    if (first > positions.rows() || ids.size() > positions.rows() - first)
      throw Failure(fmt::format("{} tokens from position {} exceed the {} positions of the decoder",
                                ids.size(), first, positions.rows()));
    for (std::uint32_t id : ids)
      if (id >= tokens.rows())
        throw Failure(fmt::format("token id {} is outside the vocabulary of {} tokens", id, tokens.rows()));
    if (ids.empty() || d == 0) return;
    CudaStorage device_ids(context_, ids.size_bytes());
    context_->upload(device_ids.ptr(), ids.data(), ids.size_bytes());
    context_->launch(Kernel::embed,
                     kernels::EmbedArgs{reinterpret_cast<const std::uint32_t*>(device_ids.ptr()),
                                        any_of(tokens), dtype_of(tokens.dtype()), f32_of(positions),
                                        f32_of(y), ids.size(), d, first});
  }

  void attention(View q, View k, View v, std::size_t n_kv, std::size_t heads,
                 std::optional<std::size_t> causal_offset, const Tensor& out) override {
    const std::size_t width = q.cols;
    require(heads > 0 && width % heads == 0, "attention: width not divisible by the heads");
    require(k.cols == width && v.cols == width, "attention: key and value widths differ from the query's");
    require(q.col + width <= q.ld() && k.col + width <= k.ld() && v.col + width <= v.ld(),
            "attention: columns out of range");
    require(n_kv <= k.rows() && n_kv <= v.rows(), "attention: fewer keys than asked for");
    const std::size_t hd = width / heads;
    attend(q, heads, column_of(k), k.ld(), hd, column_of(v), v.ld(), hd, n_kv, causal_offset, out);
  }

  void store_kv(View keys, View values, const Tensor& cache, std::size_t first) override {
    require(cache.rank() == 4 && cache.dim(0) == 2, "store_kv: not a key-value cache");
    const std::size_t heads = cache.dim(1), positions = cache.dim(2), hd = cache.dim(3), n = keys.rows();
    require(keys.cols == heads * hd && values.cols == keys.cols && values.rows() == n,
            "store_kv: widths differ");
    require(keys.col + keys.cols <= keys.ld() && values.col + values.cols <= values.ld(),
            "store_kv: columns out of range");
    require(first <= positions && n <= positions - first, "store_kv: rows past the end of the cache");
    if (n == 0 || keys.cols == 0) return;
    context_->launch(Kernel::store_kv,
                     kernels::StoreKvArgs{column_of(keys), keys.ld(), column_of(values), values.ld(),
                                          f32_of(cache), heads, positions, hd, first, n});
  }

  void cached_attention(View q, const Tensor& cache, std::size_t n_kv,
                        std::optional<std::size_t> causal_offset, const Tensor& out) override {
    require(cache.rank() == 4 && cache.dim(0) == 2, "attention: not a key-value cache");
    const std::size_t heads = cache.dim(1), positions = cache.dim(2), hd = cache.dim(3);
    require(q.cols == heads * hd && q.col + q.cols <= q.ld(), "attention: queries do not match the cache");
    require(n_kv <= positions, "attention: fewer keys than asked for");
    const float* c = f32_of(cache);
    attend(q, heads, c, hd, positions * hd, c + heads * positions * hd, hd, positions * hd, n_kv,
           causal_offset, out);
  }

private:
  void attend(View q, std::size_t heads, const float* k, std::size_t k_row, std::size_t k_head,
              const float* v, std::size_t v_row, std::size_t v_head, std::size_t n_kv,
              std::optional<std::size_t> causal_offset, const Tensor& out) {
    const std::size_t n_q = q.rows(), width = q.cols, hd = width / heads;
    require(out.rows() == n_q && out.cols() == width, "attention: output has the wrong shape");
    require(n_kv > 0, "attention: no keys");
    require(n_q <= std::numeric_limits<int>::max() && heads <= 65535, "attention: too many positions");
    if (n_q == 0) return;
    context_->launch(Kernel::attention,
                     kernels::AttentionArgs{column_of(q), q.ld(), k, k_row, k_head, v, v_row, v_head,
                                            f32_of(out), width, n_q, n_kv, heads, hd,
                                            causal_offset.has_value(), causal_offset.value_or(0),
                                            1.0f / std::sqrt(static_cast<float>(hd))});
  }

  std::uint64_t ordinal_;
  std::shared_ptr<const Context> context_;
};

} // namespace

std::expected<std::shared_ptr<Backend>, Error> make_cuda_backend(std::uint64_t ordinal, const char* ptx) {
  try {
    return std::make_shared<CudaBackend>(ordinal, ptx);
  } catch (const Failure& e) {
    return std::unexpected(Error{e.what()});
  }
}

const char* embedded_cuda_kernels() {
#if defined(TALMORO_CUDA_PTX)
  return kCudaKernelsPtx;
#else
  return nullptr;
#endif
}

std::optional<PtxNeeds> embedded_cuda_kernels_needs() {
#if defined(TALMORO_CUDA_PTX)
  return kCudaKernelsNeeds;
#else
  return std::nullopt;
#endif
}

std::span<const char* const> cuda_backend_entry_points() { return kEntryPoints; }

} // namespace talmoro::tensor
