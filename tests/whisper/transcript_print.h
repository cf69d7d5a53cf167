// Readable failure messages for transcript texts.
#pragma once

#include <ostream>

#include "whisper/stream_output.h"

namespace talmoro::whisper {
inline void PrintTo(const TranscriptText& t, std::ostream* os) {
  *os << "{settled_delta=\"" << t.settled_delta << "\", pending=\"" << t.pending << "\"}";
}
} // namespace talmoro::whisper
