#include "whisper/stream_output.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/diagnostics.h"

namespace talmoro::whisper {

bool is_repetitive(std::span<const std::uint32_t> tokens) {
  const std::size_t n = tokens.size();
  if (n < 8) return false;

  std::unordered_map<std::uint32_t, std::size_t> ids;
  for (std::uint32_t t : tokens) {
    if (++ids[t] > 2 * n / 5) return true;
  }
  std::unordered_map<std::uint64_t, std::size_t> pairs;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint64_t pair = (std::uint64_t{tokens[i]} << 32) | tokens[i + 1];
    if (++pairs[pair] > (3 * n - 3) / 10) return true;
  }
  return false;
}

bool is_degenerate(std::span<const std::uint32_t> tokens, bool ended_by_eot) {
  return !ended_by_eot || is_repetitive(tokens);
}

std::span<const std::uint32_t> TokenState::prompt() const {
  const std::size_t count = std::min(settled_.size(), kPromptTokens);
  return std::span<const std::uint32_t>(settled_).last(count);
}

namespace {

// A token starts a word when its own text begins with a space.
bool is_word_start(std::uint32_t token, const TokenDecoder& decode) {
  const auto text = decode(std::span<const std::uint32_t>(&token, 1));
  return text && !text->empty() && text->front() == ' ';
}

// How many of `tokens` settle, given that the first `agreed` match the pending ones:
// never a cut inside a word, so a cut before a word's continuation moves back to the
// nearest word start (the first token is never tested).
std::size_t settle_count(std::span<const std::uint32_t> tokens, std::size_t agreed,
                         const TokenDecoder& decode) {
  if (agreed == 0) return 0;
  if (agreed == tokens.size()) return agreed;
  if (is_word_start(tokens[agreed], decode)) return agreed;
  std::size_t count = 0;
  for (std::size_t j = agreed - 1; j >= 1; --j) {
    if (is_word_start(tokens[j], decode)) {
      count = j;
      break;
    }
  }
  platform::diag("[stream] backtrack settle: {} -> {} (mid-subword)", agreed, count);
  return count;
}

} // namespace

std::span<const std::uint32_t> TokenState::in_window() const {
  return std::span<const std::uint32_t>(settled_).subspan(window_start_);
}

TranscriptText TokenState::texts(std::span<const std::uint32_t> newly, const TokenDecoder& decode) const {
  TranscriptText texts;
  if (!newly.empty()) texts.settled_delta = decode(newly).value_or("");
  if (!pending_.empty()) texts.pending = decode(pending_).value_or("");
  return texts;
}

TranscriptText TokenState::settle(std::span<const std::uint32_t> tokens, bool final,
                                  const TokenDecoder& decode) {
  const auto agreed = static_cast<std::size_t>(std::ranges::mismatch(pending_, tokens).in2 - tokens.begin());
  std::size_t count = settle_count(tokens, agreed, decode);
  if (final) count = tokens.size();

  const auto newly = tokens.first(count);
  settled_.insert(settled_.end(), newly.begin(), newly.end());
  pending_.assign(tokens.begin() + static_cast<std::ptrdiff_t>(count), tokens.end());
  return texts(newly, decode);
}

TranscriptText TokenState::settle_cut(std::span<const std::uint32_t> tokens, const TokenDecoder& decode) {
  // The pending tokens were the last pass's view of all the audio held; when they
  // agree with this pass up to the cut, the rest of them is its view of what stays.
  const bool agree = std::ranges::mismatch(tokens, pending_).in1 == tokens.end();
  if (agree)
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(tokens.size()));
  else
    pending_.clear();
  settled_.insert(settled_.end(), tokens.begin(), tokens.end());
  restart_window();
  return texts(tokens, decode);
}

TranscriptText TokenState::settle_pending(const TokenDecoder& decode) {
  const std::vector<std::uint32_t> newly = std::move(pending_);
  pending_.clear();
  settled_.insert(settled_.end(), newly.begin(), newly.end());
  return texts(newly, decode);
}

} // namespace talmoro::whisper
