/*
 * Opens a safetensors file by mapping it, reading an 8-byte little-endian header length, then
 * reading the JSON header through HeaderReader, which checks each tensor entry against the data
 * section as it arrives and fills the name-to-TensorInfo table. After the header, open() refuses
 * tensors whose byte ranges overlap. Every loader but read() starts from checked(), which finds a
 * tensor and compares its shape. weights() hands the mapped bytes to the back end and ties the
 * map's lifetime to the tensor, while load(), load_into() and read() widen elements to floats
 * through convert(). The map is held by shared_ptr, so a tensor served from it can keep it open
 * after the SafeTensors is gone.
 */
#include "tensor/safetensors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/regular_file.h"
#include "tensor/half.h"
#include "tensor/mapped_file.h"
#include "tensor/thread_pool.h"

namespace talmoro::tensor {
namespace {

using nlohmann::json;

// F32 takes 4 bytes; F16 and BF16 take 2.
std::size_t dtype_size(DType dtype) { return dtype == DType::F32 ? 4 : 2; }

std::optional<DType> parse_dtype(const std::string& text) {
  if (text == "F16") return DType::F16;
  if (text == "BF16") return DType::BF16;
  if (text == "F32") return DType::F32;
  return std::nullopt;
}

// Refuses negative numbers, fractions and non-numbers, and a value too large for size_t where
// size_t is narrower than 64 bits.
std::optional<std::size_t> as_size(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// A header is an object of objects holding lists of numbers. Printing or copying a
// JSON value recurses once per level, so a hostile header nested tens of thousands
// deep would overflow the stack; anything deeper than this is refused while reading.
constexpr std::size_t kMaxHeaderDepth = 16;

// The format's own limit on the header, which keeps what reading it costs bounded:
// the header of a real model takes well under a megabyte.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// An entry holds a dtype, a shape and two offsets, and the metadata a few texts: no
// entry of a real file comes near this. It bounds what one entry may take while it is
// read.
constexpr std::size_t kMaxEntryValues = 65'536;

// The entry of the tensor `name`, checked against the `data_size` bytes of data.
std::expected<TensorInfo, std::string> read_entry(const std::string& name, const json& entry,
                                                  std::size_t data_size) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  // Checks run in order dtype, shape, offsets, so an entry with several faults reports the first.
  if (!entry.is_object()) return fail(fmt::format("entry {} is not an object", name));
  auto dtype_it = entry.find("dtype");
  auto shape_it = entry.find("shape");
  auto offsets_it = entry.find("data_offsets");
  if (dtype_it == entry.end() || !dtype_it->is_string())
    return fail(fmt::format("tensor {} has no dtype", name));
  auto dtype = parse_dtype(dtype_it->get<std::string>());
  if (!dtype)
    return fail(fmt::format("tensor {} has the unsupported dtype {}", name, dtype_it->get<std::string>()));
  if (shape_it == entry.end() || !shape_it->is_array())
    return fail(fmt::format("tensor {} has no shape", name));
  TensorInfo info{*dtype, {}, 0, 0};
  std::size_t count = 1;
  bool overflow = false;
  for (auto& d : *shape_it) {
    auto n = as_size(d);
    if (!n) return fail(fmt::format("tensor {} has a bad dimension {}", name, d.dump()));
    // The byte size count * n * dtype size must fit in size_t; dividing the limit first tests that
    // without overflowing. A zero dimension skips the test and makes count zero for the rest of
    // the shape. The loop keeps going after an overflow so the message can show the whole shape.
    if (*n != 0 && count > std::numeric_limits<std::size_t>::max() / dtype_size(*dtype) / *n) overflow = true;
    count *= *n;
    info.shape.push_back(*n);
  }
  if (overflow) return fail(fmt::format("tensor {} of shape {} is too large", name, shape_text(info.shape)));
  if (offsets_it == entry.end() || !offsets_it->is_array() || offsets_it->size() != 2)
    return fail(fmt::format("tensor {} has no pair of data offsets", name));
  auto begin = as_size((*offsets_it)[0]);
  auto end = as_size((*offsets_it)[1]);
  // Equal offsets are allowed here; they pass only for a tensor of zero elements, through the
  // length test below.
  if (!begin || !end || *begin > *end)
    return fail(fmt::format("tensor {} has bad data offsets {}", name, offsets_it->dump()));
  // With begin not after end, an end inside the data puts the whole range inside it.
  if (*end > data_size)
    return fail(fmt::format("tensor {} ends at byte {}, past the {} bytes of data", name, *end, data_size));
  // The length must be exact: F16 of shape [3, 4] is 12 elements, 24 bytes, so offsets [0, 24]
  // pass and [0, 48] fail.
  if (*end - *begin != count * dtype_size(*dtype))
    return fail(fmt::format("tensor {} has {} bytes of data, but its shape {} of {} needs {}", name,
                            *end - *begin, shape_text(info.shape), dtype_name(*dtype),
                            count * dtype_size(*dtype)));
  info.begin = *begin;
  info.end = *end;
  return info;
}

// Reads the header entry by entry, each checked as soon as it is complete: of the
// whole header only the table of tensors is kept.
class HeaderReader : public platform::JsonReader {
public:
  // The reader stops at a nesting deeper than kMaxHeaderDepth, at a repeated key, and at an entry
  // of more than kMaxEntryValues values.
  HeaderReader(std::size_t data_size, std::map<std::string, TensorInfo, std::less<>>& tensors)
      : JsonReader(kMaxHeaderDepth, RepeatedKeys::Refuse, kMaxEntryValues), data_size_(data_size),
        tensors_(tensors) {}

  const std::string& error() const { return error_; }

  bool start_array(std::size_t elements) override {
    // Depth zero is the top level, which must be an object of entries.
    if (depth() == 0) return refuse("header is not a JSON object");
    return JsonReader::start_array(elements);
  }

protected:
  bool member(std::string&& name, json&& entry) override {
    // The metadata entry is skipped without being checked or kept.
    if (name == "__metadata__") return true;
    auto info = read_entry(name, entry, data_size_);
    if (!info) return refuse(std::move(info.error()));
    tensors_.emplace(std::move(name), std::move(*info));
    return true;
  }

private:
  // Keeps the reason and returns false, which stops the read; open() reports the kept text through
  // its default case.
  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::size_t data_size_;
  std::map<std::string, TensorInfo, std::less<>>& tensors_;
  std::string error_;
};

// Elements converted per hand-over to the back end: bounds the staging memory.
constexpr std::size_t kStagingElements = std::size_t{1} << 22;

} // namespace

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
  case DType::F16: return "F16";
  case DType::BF16: return "BF16";
  case DType::F32: return "F32";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

SafeTensors::SafeTensors(SafeTensors&&) noexcept = default;
SafeTensors& SafeTensors::operator=(SafeTensors&&) noexcept = default;
SafeTensors::~SafeTensors() = default;

std::expected<SafeTensors, Error> SafeTensors::open(const std::filesystem::path& path) {
  auto fail = [&](std::string text) {
    return std::unexpected(Error{fmt::format("{}: {}", platform::path_text(path), text)});
  };
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::unexpected(Error{mapped.error()});
  SafeTensors st;
  st.file_ = std::move(*mapped);
  const std::size_t file_size = st.file_->size();
  // The first 8 bytes are the header length, so a shorter file has no header.
  if (file_size < 8)
    return fail(fmt::format("file of {} bytes is too short for a safetensors header", file_size));
  std::uint64_t header_len = 0;
  // Byte 0 ends up least significant, so the length is little-endian: bytes 10 01 00 00 00 00 00
  // 00 give 272.
  for (int i = 7; i >= 0; --i)
    header_len = (header_len << 8) | st.file_->data()[i];
  // The format's limit is tested before the file's size.
  if (header_len > kMaxHeaderBytes)
    return fail(fmt::format("header length {} is over the limit of {} bytes", header_len, kMaxHeaderBytes));
  // Comparing with file_size - 8, which cannot underflow after the test above, avoids adding 8 to
  // a length that could overflow.
  if (header_len > file_size - 8)
    return fail(
        fmt::format("header length {} runs past the end of the file ({} bytes)", header_len, file_size));
  st.data_offset_ = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = file_size - st.data_offset_;

  // A name given twice would make the header ambiguous, and so would a key given
  // twice inside an entry: the reader refuses both.
  HeaderReader reader(data_size, st.tensors_);
  // The header is read in place over the mapped bytes.
  if (!reader.read(std::string_view(reinterpret_cast<const char*>(st.file_->data() + 8), header_len))) {
    switch (reader.stop()) {
    case HeaderReader::Stop::Syntax:
      return fail(fmt::format("header is not valid JSON: {}", reader.syntax_error()));
    case HeaderReader::Stop::TooDeep: return fail("header is nested too deeply");
    case HeaderReader::Stop::TooLarge:
      return fail(fmt::format("header has an entry of more than {} values", kMaxEntryValues));
    case HeaderReader::Stop::RepeatedKey:
      // Depth 1 is the top-level object, whose keys are tensor names; deeper repeats are keys
      // inside one entry.
      if (reader.repeated_depth() == 1)
        return fail(fmt::format("tensor {} appears twice in the header", reader.repeated_key()));
      return fail(fmt::format("the key {} appears twice in one object of the header", reader.repeated_key()));
    default: return fail(reader.error());
    }
  }
  // Catches a top level that is a scalar or string, which start_array() never sees.
  if (!reader.document().is_object()) return fail("header is not a JSON object");

  std::vector<std::pair<const std::string*, const TensorInfo*>> by_offset;
  for (auto& [name, info] : st.tensors_)
    if (info.end > info.begin) by_offset.emplace_back(&name, &info);
  // Once sorted by begin, ranges are disjoint exactly when each starts at or after the previous
  // end: [0, 8) and [8, 16) pass, [0, 8) and [4, 12) fail.
  std::sort(by_offset.begin(), by_offset.end(),
            [](auto& a, auto& b) { return a.second->begin < b.second->begin; });
  for (std::size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i].second->begin < by_offset[i - 1].second->end)
      return fail(
          fmt::format("the data of tensors {} and {} overlap", *by_offset[i - 1].first, *by_offset[i].first));
  return st;
}

const TensorInfo* SafeTensors::find(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a string.
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::expected<const TensorInfo*, Error> SafeTensors::checked(std::string_view name,
                                                             const Shape& expected) const {
  const TensorInfo* info = find(name);
  if (!info) return std::unexpected(Error{fmt::format("missing tensor {}", name)});
  // Shapes must match dimension by dimension; the same element count in another shape is refused.
  if (info->shape != expected)
    return std::unexpected(Error{fmt::format("tensor {} has shape {}, expected {}", name,
                                             shape_text(info->shape), shape_text(expected))});
  return info;
}

void SafeTensors::convert(const TensorInfo& info, std::size_t first, std::span<float> out) const {
  // Tensor offsets count from the start of the data section, which begins after the header.
  auto base = reinterpret_cast<const std::byte*>(file_->data() + data_offset_ + info.begin);
  // Elements are split into ranges across the thread pool with a grain of 65536; each range widens
  // from element first + i0 into its own part of out.
  parallel_for(out.size(), 65536, [&](std::size_t i0, std::size_t i1) {
    widen(info.dtype, base, first + i0, out.subspan(i0, i1 - i0));
  });
}

void SafeTensors::release(const TensorInfo& info) const {
  // Offsets are moved from the data section to the file before paging hints are given.
  file_->release(data_offset_ + info.begin, data_offset_ + info.end);
}

std::expected<void, Error> SafeTensors::load_into(std::string_view name, const Shape& expected,
                                                  Backend& backend, const Tensor& dst,
                                                  std::size_t offset) const {
  auto info = checked(name, expected);
  if (!info) return std::unexpected(info.error());
  std::size_t count = (*info)->end - (*info)->begin;
  // The element count follows from the byte length, which read_entry matched to the shape.
  count /= dtype_size((*info)->dtype);
  // Written so that offset + count is never formed, which could overflow: a destination of 100
  // elements with offset 60 and 50 elements is refused, as 50 > 40.
  if (offset > dst.numel() || count > dst.numel() - offset)
    return std::unexpected(Error{fmt::format("tensor {} does not fit its destination", name)});
  try {
    // When the back end gives host memory, elements are widened straight into it with no staging.
    if (float* host = backend.host_data(dst)) {
      convert(**info, 0, {host + offset, count});
      release(**info);
      return {};
    }
    // With zero elements the staging buffer is empty and the loop never runs.
    std::vector<float> staging(std::min(count, kStagingElements));
    for (std::size_t done = 0; done < count; done += staging.size()) {
      // The last part is shorter: 10,000,000 elements go in parts of 4,194,304, 4,194,304 and
      // 1,611,392.
      std::span<float> part(staging.data(), std::min(staging.size(), count - done));
      convert(**info, done, part);
      backend.write(dst, offset + done, part);
    }
  } catch (const Failure& e) {
    return std::unexpected(Error{fmt::format("loading tensor {}: {}", name, e.what())});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{fmt::format("loading tensor {}: out of memory", name)});
  }
  release(**info);
  return {};
}

namespace {

// The bytes of one tensor in the map. Whoever holds the last reference lets the
// system drop their pages when it lets go: the map itself stays while any tensor
// holds it.
class MappedRange {
public:
  // Holds the map alive while the range exists; its destructor lets the system drop the range's
  // pages.
  MappedRange(std::shared_ptr<const MappedFile> file, std::size_t begin, std::size_t end)
      : file_(std::move(file)), begin_(begin), end_(end) {}
  ~MappedRange() { file_->release(begin_, end_); }
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;

private:
  std::shared_ptr<const MappedFile> file_;
  std::size_t begin_, end_;
};

} // namespace

std::expected<Tensor, Error> SafeTensors::weights(std::string_view name, const Shape& expected,
                                                  Backend& backend, bool read_now) const {
  auto info = checked(name, expected);
  if (!info) return std::unexpected(info.error());
  // File offsets of the tensor's bytes, used both for the span and for the page hints.
  std::size_t begin = data_offset_ + (*info)->begin, end = data_offset_ + (*info)->end;
  try {
    // Made before the back end is called so that it can keep the range, and with it the map, for
    // as long as the tensor needs the bytes.
    auto range = std::make_shared<MappedRange>(file_, begin, end);
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(file_->data()) + begin, end - begin);
    Tensor t = backend.weights((*info)->dtype, expected, bytes, range);
    // A count above one means the back end kept the range and serves the tensor from the map;
    // otherwise the range dies when this function returns and its pages are released.
    if (range.use_count() > 1) {
      // Served from the map: its pages are mapped in now, several threads at a
      // time, rather than one fault at a time in the first pass.
      constexpr std::size_t kPiece = std::size_t{4} << 20;
      // The range is split into 4 MiB pieces, rounding up, so 10 MiB makes three, the last of 2
      // MiB.
      parallel_for((end - begin + kPiece - 1) / kPiece, 1, [&](std::size_t p0, std::size_t p1) {
        std::size_t b0 = begin + p0 * kPiece, b1 = std::min(end, begin + p1 * kPiece);
        file_->prefetch(b0, b1);
        if (read_now) {
          // Through volatile, each read of one byte in every 4096 is kept by the compiler, so the
          // pages are actually touched.
          const auto* data = static_cast<const volatile unsigned char*>(file_->data());
          unsigned char sum = 0;
          for (std::size_t b = b0; b < b1; b += 4096)
            sum = static_cast<unsigned char>(sum + data[b]);
          (void)sum;
        }
      });
    }
    return t;
  } catch (const Failure& e) {
    return std::unexpected(Error{fmt::format("loading tensor {}: {}", name, e.what())});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{fmt::format("loading tensor {}: out of memory", name)});
  }
}

std::expected<Tensor, Error> SafeTensors::load(std::string_view name, const Shape& expected,
                                               Backend& backend) const {
  auto info = checked(name, expected);
  if (!info) return std::unexpected(info.error());
  Tensor t;
  try {
    // The destination is allocated before any conversion, so a failure here costs no reading.
    t = backend.zeros(expected);
  } catch (const Failure& e) {
    return std::unexpected(Error{fmt::format("loading tensor {}: {}", name, e.what())});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{fmt::format("loading tensor {}: out of memory", name)});
  }
  // load_into repeats the lookup and shape check; on its failure the new tensor is destroyed.
  auto loaded = load_into(name, expected, backend, t, 0);
  if (!loaded) return std::unexpected(loaded.error());
  return t;
}

std::expected<std::vector<float>, Error> SafeTensors::read(std::string_view name) const {
  const TensorInfo* info = find(name);
  if (!info) return std::unexpected(Error{fmt::format("missing tensor {}", name)});
  // Unlike the loaders, no shape is required: all elements of the tensor are returned in file
  // order.
  std::vector<float> out((info->end - info->begin) / dtype_size(info->dtype));
  convert(*info, 0, out);
  return out;
}

} // namespace talmoro::tensor
