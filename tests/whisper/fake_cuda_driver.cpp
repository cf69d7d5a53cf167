// A stand-in for the CUDA driver library, loaded by a child process in place of
// "libcuda.so.1". What it answers comes from FAKE_CUDA_SCRIPT, one instruction a line:
//   init CODE                        cuInit's result
//   count N | count_error CODE       the device count, or cuDeviceGetCount's result
//   device MEMORY MAJOR MINOR NAME   the next device (NAME: the rest of the line, raw)
//   fail get|name|memory|major|minor ORDINAL CODE
// Built without FAKE_CUDA_MINIMAL it also names its errors; with it, it lacks
// cuGetErrorName, cuGetErrorString and cuDeviceTotalMem_v2, like a very old driver.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kInvalidValue = 1;
constexpr int kNotInitialized = 3;
constexpr int kInvalidDevice = 101;
// Handles differ from ordinals, so mixing them up shows.
constexpr int kHandleBase = 1000;

struct Device {
  std::size_t memory;
  int major, minor;
  std::string name;
};

struct Script {
  int init = 0;
  int count = 0;
  int count_error = 0;
  std::vector<Device> devices;
  std::map<std::pair<std::string, int>, int> failures;
};

const Script& script() {
  static const Script s = [] {
    Script s;
    const char* text = std::getenv("FAKE_CUDA_SCRIPT");
    std::istringstream lines(text ? text : "");
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "init") {
        in >> s.init;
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
      } else if (word == "fail") {
        std::string call;
        int ordinal = 0, code = 0;
        in >> call >> ordinal >> code;
        s.failures[{call, ordinal}] = code;
      }
    }
    return s;
  }();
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

__attribute__((visibility("default"))) int cuInit(unsigned int flags) {
  if (flags != 0) return kInvalidValue;
  if (script().init == 0) initialised = true;
  return script().init;
}

__attribute__((visibility("default"))) int cuDeviceGetCount(int* count) {
  if (!initialised) return kNotInitialized;
  if (script().count_error) return script().count_error;
  *count = script().count;
  return 0;
}

__attribute__((visibility("default"))) int cuDeviceGet(int* device, int ordinal) {
  if (int rc = failure("get", ordinal)) return rc;
  if (ordinal < 0 || ordinal >= static_cast<int>(script().devices.size())) return kInvalidDevice;
  *device = kHandleBase + ordinal;
  return 0;
}

// Like the real driver it copies at most `length` bytes; a name that long is not ended.
__attribute__((visibility("default"))) int cuDeviceGetName(char* name, int length, int device) {
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (int rc = failure("name", ordinal)) return rc;
  if (length <= 0) return kInvalidValue;
  std::strncpy(name, script().devices[ordinal].name.c_str(), static_cast<std::size_t>(length));
  return 0;
}

#ifndef FAKE_CUDA_MINIMAL
__attribute__((visibility("default"))) int cuDeviceTotalMem_v2(std::size_t* bytes, int device) {
  const int ordinal = ordinal_of(device);
  if (ordinal < 0) return kInvalidDevice;
  if (int rc = failure("memory", ordinal)) return rc;
  *bytes = script().devices[ordinal].memory;
  return 0;
}
#endif

__attribute__((visibility("default"))) int cuDeviceGetAttribute(int* value, int attribute, int device) {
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
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
const ErrorText* find_error(int code) {
  for (const auto& e : kErrors)
    if (e.code == code) return &e;
  return nullptr;
}
} // namespace

__attribute__((visibility("default"))) int cuGetErrorName(int error, const char** text) {
  const ErrorText* e = find_error(error);
  *text = e ? e->name : nullptr;
  return e ? 0 : kInvalidValue;
}

__attribute__((visibility("default"))) int cuGetErrorString(int error, const char** text) {
  const ErrorText* e = find_error(error);
  *text = e ? e->description : nullptr;
  return e ? 0 : kInvalidValue;
}
#endif
}
