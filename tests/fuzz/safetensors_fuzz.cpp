// The safetensors reader on arbitrary file contents: opening, then loading every
// tensor it lists onto the CPU back end and reading it as host floats. The input
// goes to an in-memory file that the reader maps like any other.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tensor/cpu_backend.h"
#include "tensor/safetensors.h"

namespace {

const std::string& input_path() {
  static const std::string path = [] {
    const int fd = memfd_create("fuzz.safetensors", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void write_input(const std::uint8_t* data, std::size_t size) {
  const int fd = std::stoi(input_path().substr(input_path().rfind('/') + 1));
  if (ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talmoro::tensor;
  write_input(data, size);
  const auto st = SafeTensors::open(input_path());
  if (!st) return 0;
  static const auto backend = cpu_backend();
  for (const auto& [name, info] : st->tensors()) {
    const auto loaded = st->load(name, info.shape, *backend);
    const auto floats = st->read(name);
    if (!loaded || !floats || loaded->numel() != floats->size()) std::abort();
  }
  return 0;
}
