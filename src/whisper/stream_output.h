// What the streaming transcription makes of one pass's tokens: whether they are
// usable at all, and which of them settle for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talmoro::whisper {

// Settled tokens that go into the next pass's prompt, at most.
inline constexpr std::size_t kPromptTokens = 220;

// True when the tokens look like the model looping: a token id that makes up more
// than 2/5 of them, or an adjacent pair that repeats more than 3/10 of the time.
// Sequences under 8 tokens never count.
bool is_repetitive(std::span<const std::uint32_t> tokens);

// Degenerate output is dropped: cut off at the step limit, or repetitive.
bool is_degenerate(std::span<const std::uint32_t> tokens, bool ended_by_eot);

// The texts of one update: what this pass settled, and everything still pending.
struct TranscriptText {
  std::string settled_delta;
  std::string pending;
  bool operator==(const TranscriptText&) const = default;
};

// Turns token ids into text with special tokens skipped; nullopt when it fails.
using TokenDecoder = std::function<std::optional<std::string>(std::span<const std::uint32_t>)>;

// The tokens of a stream: settled ones never change; pending ones are the latest
// usable pass's guess past them. The audio window holds the speech of the pending
// tokens and of the settled ones since the window last let go of its oldest audio.
class TokenState {
public:
  std::span<const std::uint32_t> settled() const { return settled_; }
  std::span<const std::uint32_t> pending() const { return pending_; }
  // The most recent settled tokens, as the next pass's prompt.
  std::span<const std::uint32_t> prompt() const;
  // The settled tokens whose speech the window still holds: a pass hears them again,
  // and their echo at the start of its output is no new text.
  std::span<const std::uint32_t> in_window() const;

  // Takes a usable pass's tokens: the prefix they share with the pending tokens
  // settles, moved back to a word start; the rest becomes pending. On the final pass
  // everything settles. Returns this pass's texts (a part that cannot be decoded is
  // empty).
  TranscriptText settle(std::span<const std::uint32_t> tokens, bool final, const TokenDecoder& decode);
  // Takes the tokens of a pass over the audio about to leave the window: all of them
  // settle, and what the pending tokens held beyond them stays pending. The window
  // then starts where they end.
  TranscriptText settle_cut(std::span<const std::uint32_t> tokens, const TokenDecoder& decode);
  // Settles the pending tokens as they stand, when a pass that had to settle yields
  // nothing usable: the words the user has already seen are kept rather than lost.
  TranscriptText settle_pending(const TokenDecoder& decode);
  // The window has let go of all the audio it held.
  void restart_window() { window_start_ = settled_.size(); }

private:
  TranscriptText texts(std::span<const std::uint32_t> newly, const TokenDecoder& decode) const;

  std::vector<std::uint32_t> settled_;
  std::vector<std::uint32_t> pending_;
  std::size_t window_start_ = 0; // the first settled token heard in the window
};

} // namespace talmoro::whisper
