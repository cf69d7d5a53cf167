// A stand-in for the CUDA driver library, loaded by a test in place of "libcuda.so.1"
// (or, under Wine, "nvcuda.dll"; fake_cuda_driver.cmake says how). What it answers
// comes from FAKE_CUDA_SCRIPT, one instruction a line:
//   init CODE                        cuInit's result
//   driver VERSION                   cuDriverGetVersion's answer (1000 * major + 10 *
//                                    minor; newer than any toolkit unless told)
//   count N | count_error CODE       the device count, or cuDeviceGetCount's result
//   device MEMORY MAJOR MINOR NAME   the next device (NAME: the rest of the line, raw)
//   fail get|name|memory|major|minor ORDINAL CODE
//   fail version 0 CODE              cuDriverGetVersion's result
//   fail module 0 CODE               cuModuleLoadDataEx's result, with the JIT error
//   jit_log LINE                     log made of these lines (each one more)
//   fail launch N CODE               launch N (from 0) fails with CODE, and so does
//                                    every later call in its context, as after a
//                                    kernel's fault, until the context is reset
//   fault launch N CODE              the same, but launch N itself succeeds, as a
//                                    kernel's fault shows only when the host waits
//   fail sync N CODE                 cuCtxSynchronize call N (from 0) fails, once
//   kernels off                      launches are checked but not run (for measuring
//                                    memory on a full-size model)
// The script is read again whenever FAKE_CUDA_SCRIPT changes, which starts the
// counts of launches and synchronisations again.
//
// For the CUDA back end it also keeps "device memory" (host memory, up to the
// device's size, so that running out can be shown) and checks that every call that
// works in a context has one current, and that the memory, module or kernel it
// names belongs to that context, and that every copy stays inside an allocation.
// A launched kernel's host build (tensor/kernels) runs on the calling thread,
// which makes every launch synchronous. A module offers the kernels whose names its
// image mentions, as a PTX module names its entry points. It counts memory,
// launches, the calls that would make the host wait for a real device and frees
// that would not wait for it (fake_cuda_counters.h).
// Built without FAKE_CUDA_MINIMAL it also names its errors; with it, it lacks
// cuGetErrorName, cuGetErrorString and cuDeviceTotalMem_v2, like a very old driver.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_cuda_counters.h"
#include "tensor/kernels/host_launch.h"

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kNotInitialized = 3;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidContext = 201;
constexpr int kInvalidHandle = 400;
constexpr int kNotFound = 500;
// Handles differ from ordinals, so mixing them up shows.
constexpr int kHandleBase = 1000;

struct Device {
  std::size_t memory;
  int major, minor;
  std::string name;
};

struct Script {
  int init = 0;
  int driver = 99000;
  int count = 0;
  int count_error = 0;
  std::vector<Device> devices;
  std::map<std::pair<std::string, int>, int> failures;
  std::map<int, int> faults; // launch, code
  std::string jit_log;
  bool run_kernels = true;
};

Script parse(const std::string& text) {
  Script s;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "init") {
      in >> s.init;
    } else if (word == "driver") {
      in >> s.driver;
    } else if (word == "jit_log") {
      in.get();
      std::string text;
      std::getline(in, text);
      s.jit_log += text + "\n";
    } else if (word == "count") {
      in >> s.count;
    } else if (word == "count_error") {
      in >> s.count_error;
    } else if (word == "device") {
      Device d{};
      in >> d.memory >> d.major >> d.minor;
      in.get();
      std::getline(in, d.name);
      s.devices.push_back(d);
    } else if (word == "kernels") {
      std::string state;
      in >> state;
      s.run_kernels = state != "off";
    } else if (word == "fail" || word == "fault") {
      std::string call;
      int ordinal = 0, code = 0;
      in >> call >> ordinal >> code;
      if (word == "fail")
        s.failures[{call, ordinal}] = code;
      else
        s.faults[ordinal] = code;
    }
  }
  return s;
}

std::mutex state_lock; // the back end calls from whichever thread holds the model
int launches = 0;      // since the script was last read
int syncs = 0;         // cuCtxSynchronize calls since the script was last read

const Script& script() {
  static std::string last_text;
  static Script s;
  const char* env = std::getenv("FAKE_CUDA_SCRIPT");
  const std::string text = env ? env : "";
  static bool read = false;
  if (!read || text != last_text) {
    s = parse(text);
    last_text = text;
    read = true;
    launches = 0;
    syncs = 0;
  }
  return s;
}

bool initialised = false;

// The ordinal of a handle, or -1.
int ordinal_of(int handle) {
  const int ordinal = handle - kHandleBase;
  return ordinal >= 0 && ordinal < static_cast<int>(script().devices.size()) ? ordinal : -1;
}

int failure(const char* call, int ordinal) {
  auto it = script().failures.find({call, ordinal});
  return it == script().failures.end() ? 0 : it->second;
}

} // namespace

extern "C" {

FAKE_EXPORT int cuInit(unsigned int flags) {
  if (flags != 0) return kInvalidValue;
  if (script().init == 0) initialised = true;
  return script().init;
}

FAKE_EXPORT int cuDriverGetVersion(int* version) {
  if (int rc = failure("version", 0)) return rc;
  *version = script().driver;
  return 0;
}

FAKE_EXPORT int cuDeviceGetCount(int* count) {
  if (!initialised) return kNotInitialized;
  if (script().count_error) return script().count_error;
  *count = script().count;
  return 0;
}

FAKE_EXPORT int cuDeviceGet(int* device, int ordinal) {
  if (int rc = failure("get", ordinal)) return rc;
  if (ordinal < 0 || ordinal >= static_cast<int>(script().devices.size())) return kInvalidDevice;
  *device = kHandleBase + ordinal;
  return 0;
}

// Like the real driver it copies at most `length` bytes; a name that long is not ended.
FAKE_EXPORT int cuDeviceGetName(char* name, int length, int device) {
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (int rc = failure("name", ordinal)) return rc;
  if (length <= 0) return kInvalidValue;
  std::strncpy(name, script().devices[ordinal].name.c_str(), static_cast<std::size_t>(length));
  return 0;
}

#ifndef FAKE_CUDA_MINIMAL
FAKE_EXPORT int cuDeviceTotalMem_v2(std::size_t* bytes, int device) {
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (int rc = failure("memory", ordinal)) return rc;
  *bytes = script().devices[ordinal].memory;
  return 0;
}
#endif

FAKE_EXPORT int cuDeviceGetAttribute(int* value, int attribute, int device) {
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (attribute == 75) {
    if (int rc = failure("major", ordinal)) return rc;
    *value = script().devices[ordinal].major;
  } else if (attribute == 76) {
    if (int rc = failure("minor", ordinal)) return rc;
    *value = script().devices[ordinal].minor;
  } else {
    return kInvalidValue;
  }
  return 0;
}

#ifndef FAKE_CUDA_MINIMAL
namespace {
struct ErrorText {
  int code;
  const char* name;
  const char* description;
};
constexpr ErrorText kErrors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
const ErrorText* find_error(int code) {
  for (const auto& e : kErrors)
    if (e.code == code) return &e;
  return nullptr;
}
} // namespace

FAKE_EXPORT int cuGetErrorName(int error, const char** text) {
  const ErrorText* e = find_error(error);
  *text = e ? e->name : nullptr;
  return e ? 0 : kInvalidValue;
}

FAKE_EXPORT int cuGetErrorString(int error, const char** text) {
  const ErrorText* e = find_error(error);
  *text = e ? e->description : nullptr;
  return e ? 0 : kInvalidValue;
}
#endif
}

// ---- What the CUDA back end calls.
namespace {

// A device's primary context.
struct Context {
  int ordinal = 0;
  int references = 0;
  int sticky = 0;      // a kernel's fault, which every call reports until a reset
  bool queued = false; // whether a real device would have work queued: the
                       // asynchronous calls queue it, the calls that wait end it
  std::size_t allocated = 0;
};
std::map<int, Context> contexts; // by ordinal
thread_local Context* current = nullptr;

struct Module {
  std::string image;
  Context* context;
};
struct Function {
  std::string name;
  Module* module;
};
// What is loaded, in contexts not reset since: what a call names is looked up here
// first, so that a handle of a module that has gone is refused.
std::set<Module*> modules;
std::set<Function*> functions;

void unload(Module* m) {
  std::erase_if(functions, [&](Function* f) {
    if (f->module != m) return false;
    delete f;
    return true;
  });
  modules.erase(m);
  delete m;
}

struct Allocation {
  std::size_t bytes;
  Context* context;
};
std::map<std::uintptr_t, Allocation> allocations; // by address
std::size_t allocated = 0;                        // on all devices
FakeCudaCounters counters{};

void wait_for_device() {
  if (current->queued) ++counters.waits;
  current->queued = false;
}

// Frees everything of a context: a destroyed or reset context takes its memory
// and modules with it.
void reset(Context& c) {
  for (auto it = allocations.begin(); it != allocations.end();) {
    if (it->second.context != &c) {
      ++it;
      continue;
    }
    allocated -= it->second.bytes;
    std::free(reinterpret_cast<void*>(it->first));
    it = allocations.erase(it);
  }
  for (auto it = modules.begin(); it != modules.end();)
    if (Module* m = *it++; m->context == &c) unload(m);
  c.allocated = 0;
  c.sticky = 0;
  c.queued = false;
}

// The common checks of a call that works in the current context.
int usable() {
  if (!initialised) return kNotInitialized;
  if (!current || current->references == 0) return kInvalidContext;
  return current->sticky;
}

// Whether [ptr, ptr + bytes) lies inside one allocation of the current context.
bool owned(unsigned long long ptr, std::size_t bytes) {
  auto it = allocations.upper_bound(static_cast<std::uintptr_t>(ptr));
  if (it == allocations.begin()) return false;
  --it;
  const Allocation& a = it->second;
  return a.context == current && ptr - it->first <= a.bytes && bytes <= a.bytes - (ptr - it->first);
}

bool live(Module* module) { return modules.contains(module) && module->context == current; }

} // namespace

extern "C" {

FAKE_EXPORT int cuDevicePrimaryCtxRetain(void** context, int device) {
  std::lock_guard lock(state_lock);
  if (!initialised) return kNotInitialized;
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  Context& c = contexts[ordinal];
  c.ordinal = ordinal;
  ++c.references;
  *context = &c;
  return 0;
}

FAKE_EXPORT int cuDevicePrimaryCtxRelease_v2(int device) {
  std::lock_guard lock(state_lock);
  auto it = contexts.find(ordinal_of(device));
  if (it == contexts.end() || it->second.references == 0) return kInvalidContext;
  if (--it->second.references == 0) reset(it->second);
  return 0;
}

FAKE_EXPORT int cuDevicePrimaryCtxReset_v2(int device) {
  std::lock_guard lock(state_lock);
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (auto it = contexts.find(ordinal); it != contexts.end()) reset(it->second);
  return 0;
}

FAKE_EXPORT int cuCtxSetCurrent(void* context) {
  std::lock_guard lock(state_lock);
  for (auto& [ordinal, c] : contexts)
    if (&c == context && c.references > 0) {
      current = &c;
      return 0;
    }
  return kInvalidContext;
}

FAKE_EXPORT int cuCtxSynchronize() {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (int rc = failure("sync", syncs++)) return rc;
  wait_for_device();
  return 0;
}

FAKE_EXPORT int cuModuleLoadDataEx(void** module, const void* image, unsigned options, int* option_keys,
                                   void** option_values) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (!image || (options && (!option_keys || !option_values))) return kInvalidValue;
  char* log = nullptr;
  void** log_size = nullptr;
  for (unsigned i = 0; i < options; ++i) {
    if (option_keys[i] == 5)
      log = static_cast<char*>(option_values[i]);
    else if (option_keys[i] == 6)
      log_size = &option_values[i];
    else
      return kInvalidValue; // no other option is asked for
  }
  if (int rc = failure("module", 0)) {
    // Like the driver, at most the buffer's size, NUL included; the size becomes
    // what was written.
    const std::size_t size = log_size ? reinterpret_cast<std::uintptr_t>(*log_size) : 0;
    if (log && size > 0) {
      const std::size_t n = std::min(script().jit_log.size(), size - 1);
      std::memcpy(log, script().jit_log.data(), n);
      log[n] = '\0';
      *log_size = reinterpret_cast<void*>(std::uintptr_t{n + 1});
    }
    return rc;
  }
  auto* m = new Module{static_cast<const char*>(image), current};
  modules.insert(m);
  *module = m;
  return 0;
}

FAKE_EXPORT int cuModuleUnload(void* module) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  auto* m = static_cast<Module*>(module);
  if (!live(m)) return kInvalidHandle;
  unload(m);
  return 0;
}

FAKE_EXPORT int cuModuleGetFunction(void** function, void* module, const char* name) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  auto* m = static_cast<Module*>(module);
  if (!live(m)) return kInvalidHandle;
  if (m->image.find(name) == std::string::npos) return kNotFound;
  auto* f = new Function{name, m};
  functions.insert(f);
  *function = f;
  return 0;
}

FAKE_EXPORT int cuMemAlloc_v2(unsigned long long* ptr, std::size_t bytes) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (bytes == 0) return kInvalidValue;
  if (bytes > script().devices[current->ordinal].memory - current->allocated) return kOutOfMemory;
  void* p = std::malloc(bytes);
  if (!p) return kOutOfMemory;
  allocations[reinterpret_cast<std::uintptr_t>(p)] = {bytes, current};
  current->allocated += bytes;
  allocated += bytes;
  ++counters.allocations;
  counters.peak = std::max(counters.peak, allocated);
  *ptr = reinterpret_cast<std::uintptr_t>(p);
  return 0;
}

// A real driver waits for the device here, undocumented; memory still in use by
// queued work is freed too early, as far as anyone may rely on.
FAKE_EXPORT int cuMemFree_v2(unsigned long long ptr) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  auto it = allocations.find(static_cast<std::uintptr_t>(ptr));
  if (it == allocations.end() || it->second.context != current) return kInvalidValue;
  if (current->queued) ++counters.unwaited_frees;
  allocated -= it->second.bytes;
  current->allocated -= it->second.bytes;
  std::free(reinterpret_cast<void*>(it->first));
  allocations.erase(it);
  ++counters.frees;
  return 0;
}

FAKE_EXPORT int cuMemsetD8_v2(unsigned long long ptr, unsigned char value, std::size_t n) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (!owned(ptr, n)) return kInvalidValue;
  std::memset(reinterpret_cast<void*>(ptr), value, n);
  current->queued = true;
  return 0;
}

FAKE_EXPORT int cuMemcpyHtoD_v2(unsigned long long dst, const void* src, std::size_t n) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (!owned(dst, n)) return kInvalidValue;
  std::memcpy(reinterpret_cast<void*>(dst), src, n);
  wait_for_device(); // from pageable memory, after the queued work
  return 0;
}

FAKE_EXPORT int cuMemcpyDtoH_v2(void* dst, unsigned long long src, std::size_t n) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (!owned(src, n)) return kInvalidValue;
  std::memcpy(dst, reinterpret_cast<const void*>(src), n);
  wait_for_device();
  return 0;
}

FAKE_EXPORT int cuMemcpyDtoD_v2(unsigned long long dst, unsigned long long src, std::size_t n) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  if (!owned(dst, n) || !owned(src, n)) return kInvalidValue;
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
  current->queued = true;
  return 0;
}

FAKE_EXPORT int cuLaunchKernel(void* function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                               unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                               void* stream, void** params, void** extra) {
  std::lock_guard lock(state_lock);
  if (int rc = usable()) return rc;
  const int launch = launches++;
  if (int rc = failure("launch", launch)) return current->sticky = rc;
  auto* f = static_cast<Function*>(function);
  if (!functions.contains(f) || !live(f->module)) return kInvalidHandle;
  if (!params || stream || extra) return kInvalidValue;
  if (grid_x == 0 || grid_y == 0 || grid_z == 0 || grid_y > 65535 || grid_z > 65535 || block_x == 0 ||
      block_x > 1024 || block_y != 1 || block_z != 1 || shared_bytes > 48 * 1024)
    return kInvalidValue;
  ++counters.launches;
  current->queued = true;
  if (auto fault = script().faults.find(launch); fault != script().faults.end()) {
    current->sticky = fault->second;
    return 0;
  }
  if (!script().run_kernels) return 0;
  const talmoro::tensor::kernels::Launch l{grid_x, grid_y, grid_z, block_x, shared_bytes};
  try {
    if (!talmoro::tensor::kernels::run_named(f->name, l, params)) return kInvalidHandle;
  } catch (const std::exception&) {
    return kInvalidValue;
  }
  return 0;
}

FAKE_EXPORT void fake_cuda_counters(FakeCudaCounters* out, int reset_peak) {
  std::lock_guard lock(state_lock);
  counters.in_use = allocated;
  *out = counters;
  if (reset_peak) counters.peak = allocated;
}
}
