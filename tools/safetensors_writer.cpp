/*
 * Writes a safetensors file in one pass. It starts with an 8-byte little-endian header length,
 * then a JSON header giving dtype, shape and byte offsets for each entry in add order, padded with
 * spaces to a multiple of 8, then the data. Values are asked from fill only when a tensor's turn
 * comes, so one tensor's buffer is held at a time.
 */
#include "safetensors_writer.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tensor/half.h"

namespace talmoro::tools {

void SafeTensorsWriter::add(std::string name, tensor::DType dtype, tensor::Shape shape) {
  entries_.push_back({std::move(name), dtype, std::move(shape)});
}

std::expected<void, std::string> SafeTensorsWriter::write(const std::filesystem::path& path,
                                                          const Fill& fill) const {
  auto count = [](const tensor::Shape& shape) {
    std::size_t n = 1;
    for (auto d : shape)
      n *= d;
    return n;
  };
  // F32 takes 4 bytes per element and every other dtype takes 2. An F16 {32, 128, 3} tensor is
  // 12288 elements, or 24576 bytes, so the next offsets start there.
  auto elem = [](tensor::DType d) -> std::size_t { return d == tensor::DType::F32 ? 4 : 2; };
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::size_t offset = 0;
  for (auto& e : entries_) {
    std::size_t bytes = count(e.shape) * elem(e.dtype);
    header[e.name] = {{"dtype", std::string(tensor::dtype_name(e.dtype))},
                      {"shape", e.shape},
                      {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' '); // keeps the data 8-byte aligned
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());
  std::uint64_t len = text.size();
  unsigned char len_bytes[8];
  for (int i = 0; i < 8; ++i)
    len_bytes[i] = static_cast<unsigned char>(len >> (8 * i));
  out.write(reinterpret_cast<const char*>(len_bytes), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<float> values;
  std::vector<std::uint16_t> halves;
  for (auto& e : entries_) {
    // Zeroed before each fill, so any element fill leaves untouched is written as 0.
    values.assign(count(e.shape), 0.0f);
    fill(e.name, values);
    if (e.dtype == tensor::DType::F32) {
      out.write(reinterpret_cast<const char*>(values.data()),
                static_cast<std::streamsize>(values.size() * 4));
      continue;
    }
    halves.resize(values.size());
    // F16 goes through f32_to_f16. Any other 2-byte dtype keeps the float's high 16 bits,
    // truncated with no rounding.
    for (std::size_t i = 0; i < values.size(); ++i)
      halves[i] = e.dtype == tensor::DType::F16
                      ? tensor::f32_to_f16(values[i])
                      : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(values[i]) >> 16);
    out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
  }
  out.flush();
  // Stream errors stick, so one check after flush covers every write above.
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

} // namespace talmoro::tools
