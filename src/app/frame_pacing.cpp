/*
 * Implements FramePacer's bookkeeping and a hash of what a frame drew. The loop calls woke after
 * each poll or wait and drawn after each frame. Between those calls, owed_ counts frames still
 * due, and settle_left_ caps the extra frames granted while the picture keeps changing. requested_
 * holds the application's next deadline, which woke compares with the time. draw_fingerprint turns
 * the draw data into the number that drawn compares with the last one.
 */
#include "app/frame_pacing.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <imgui.h>

namespace talmoro::app {

namespace {

// Mixes `value` into `seed` using shifted copies of the seed, so the result depends on the order
// of the values that are combined.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Hashes the raw bytes of `count` elements as one string view, so two buffers with equal bytes
// give equal hashes.
template <typename T> std::uint64_t hash_bytes(const T* data, std::size_t count) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(data), count * sizeof(T)));
}

std::uint64_t hash_float(float value) { return std::hash<float>{}(value); }

std::uint64_t hash_vec(std::uint64_t seed, ImVec2 v) {
  return combine(combine(seed, hash_float(v.x)), hash_float(v.y));
}

} // namespace

void FramePacer::woke(bool activity, Clock::time_point now) {
  if (activity) {
    owed_ = std::max(owed_, kFramesAfterActivity);
    settle_left_ = kMaxSettleFrames;
  } else if (requested_ && now >= *requested_) {
    owed_ = std::max(owed_, 1);
    settle_left_ = kMaxSettleFrames;
  }
}

void FramePacer::drawn(std::uint64_t fingerprint, std::optional<Clock::time_point> next_requested,
                       bool animating) {
  if (owed_ > 0) --owed_;
  const bool changed = fingerprint != last_fingerprint_;
  last_fingerprint_ = fingerprint;
  requested_ = next_requested;
  // A settle frame is granted only after the owed frames are spent. Example: after input owed_ is
  // 3; on the third drawn it is 0, and if the picture differs, owed_ becomes 1 and settle_left_
  // drops from 10 to 9. The first drawn always counts as a change, because last_fingerprint_
  // starts empty.
  if (owed_ == 0 && changed && !animating && settle_left_ > 0) {
    owed_ = 1;
    --settle_left_;
  }
}

std::uint64_t draw_fingerprint(const ImDrawData& data) {
  // Hashing the count and the display geometry first makes a resize or a scale change alter the
  // fingerprint even when the vertices stay the same.
  std::uint64_t h = combine(0, static_cast<std::uint64_t>(data.CmdListsCount));
  h = hash_vec(h, data.DisplayPos);
  h = hash_vec(h, data.DisplaySize);
  h = hash_vec(h, data.FramebufferScale);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    h = combine(h, hash_bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size)));
    h = combine(h, hash_bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size)));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      h = combine(h, hash_float(cmd.ClipRect.x));
      h = combine(h, hash_float(cmd.ClipRect.y));
      h = combine(h, hash_float(cmd.ClipRect.z));
      h = combine(h, hash_float(cmd.ClipRect.w));
      // The texture is part of the hash, so a rebuilt atlas with a new texture counts as a
      // different picture.
      h = combine(h, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      h = combine(h, cmd.VtxOffset);
      h = combine(h, cmd.IdxOffset);
      h = combine(h, cmd.ElemCount);
    }
  }
  return h;
}

} // namespace talmoro::app
