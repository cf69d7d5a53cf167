/*
 * Checks the streaming helpers against small hand-made token lists. is_repetitive and
 * is_degenerate are table-driven. Each TokenState test runs settle twice: once through
 * with_pending to set up the pending tokens, and once under test. It then compares the returned
 * texts, the settled and pending tokens, and the stderr log. Most tests decode with fake_decode,
 * so a word start is a vocabulary text with a leading space and id 99 makes the whole decode fail.
 */
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/stream_output.h"

#include "whisper/transcript_print.h"

using namespace talmoro::whisper;
using Tokens = std::vector<std::uint32_t>;

namespace {

// The cases fix thresholds that depend on length. One id four times is repetitive among 8 tokens
// but not among 10. A pair three times is repetitive among 8 tokens, while among 11 it takes four.
// Seven equal tokens still do not count.
TEST(IsRepetitive, Table) {
  struct Case {
    const char* name;
    Tokens tokens;
    bool repetitive;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"7 equal tokens are too short", {5, 5, 5, 5, 5, 5, 5}, false},
      {"8 tokens, one id 3 times", {1, 1, 1, 2, 3, 4, 5, 6}, false},
      {"8 tokens, one id 4 times", {1, 2, 1, 3, 1, 4, 1, 5}, true},
      {"10 alternating ids", {1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, true},
      {"10 distinct ids", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"10 tokens, one id 4 times", {7, 1, 7, 2, 7, 3, 7, 4, 5, 6}, false},
      {"8 tokens, a pair twice", {1, 2, 3, 1, 2, 4, 5, 6}, false},
      {"8 tokens, a pair 3 times", {1, 2, 1, 2, 3, 1, 2, 4}, true},
      {"11 tokens, a pair 3 times", {1, 2, 3, 1, 2, 4, 1, 2, 5, 6, 7}, false},
      {"11 tokens, a pair 4 times", {1, 2, 1, 2, 1, 2, 3, 4, 1, 2, 5}, true},
      {"ids that differ only above 32 bits of a pair key", {0, 1, 2, 0, 3, 4, 0, 5, 6, 7}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_repetitive(c.tokens), c.repetitive) << c.name;
}

// The second argument tells whether the output ended on its own. With false, any token list is
// degenerate, even an empty one. With true, only a repetitive list is.
TEST(IsDegenerate, CutOffOutputIsDegenerateWhateverItsTokens) {
  EXPECT_TRUE(is_degenerate(Tokens{1, 2, 3}, false));
  EXPECT_TRUE(is_degenerate(Tokens{}, false));
  EXPECT_FALSE(is_degenerate(Tokens{1, 2, 3}, true));
  EXPECT_TRUE(is_degenerate(Tokens{1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, true));
}

// A small vocabulary: word starts begin with a space; 99 cannot be decoded.
const std::map<std::uint32_t, std::string> kVocab = {
    {0, " the"}, {1, " cat"}, {2, "s"}, {3, " sat"}, {4, "ting"}, {5, " on"}, {6, "x"}, {7, "y"},
};

// Joins the texts of the ids in order, so {0, 1, 3} gives " the cat sat". A single id missing from
// kVocab, such as 99, fails the whole span with nullopt rather than being skipped.
std::optional<std::string> fake_decode(std::span<const std::uint32_t> ids) {
  std::string text;
  for (auto id : ids) {
    auto it = kVocab.find(id);
    if (it == kVocab.end()) return std::nullopt;
    text += it->second;
  }
  return text;
}

// One two-pass scenario: pending_before sets up the state, tokens is the pass under test, and the
// rest is what that pass must return, settle, leave pending and log.
struct SettleCase {
  const char* name;
  Tokens pending_before;
  Tokens tokens;
  TranscriptText texts;
  Tokens settled_after;
  Tokens pending_after;
  std::string log;
};

// Brings a state to the given pending tokens, with nothing settled.
TokenState with_pending(const Tokens& pending) {
  TokenState state;
  state.settle(pending, false, fake_decode);
  return state;
}

// Traced for the backtrack case: pending {0, 1, 3, 7} and the new {0, 1, 3, 4, 5} agree on 3
// tokens. The next token 4 is "ting", with no leading space, so settling 3 would split " satting".
// It backs off to 2, where " sat" starts a word, and logs 3 -> 2. With no word start after the
// first token it falls to 0, and an undecodable token counts as no word start.
TEST(TokenState, SettlesTheAgreedPrefixAtAWordStart) {
  const std::vector<SettleCase> cases = {
      {"first pass settles nothing", {}, {0, 1, 3}, {"", " the cat sat"}, {}, {0, 1, 3}, ""},
      {"disagreement at the first token", {1, 3}, {0, 1}, {"", " the cat"}, {}, {0, 1}, ""},
      {"every new token agrees", {0, 1, 3, 5}, {0, 1, 3}, {" the cat sat", ""}, {0, 1, 3}, {}, ""},
      {"agreement up to a word start", {0, 1, 4}, {0, 1, 3, 5}, {" the cat", " sat on"}, {0, 1}, {3, 5}, ""},
      {"backtrack to the last word start",
       {0, 1, 3, 7},
       {0, 1, 3, 4, 5},
       {" the cat", " satting on"},
       {0, 1},
       {3, 4, 5},
       "[stream] backtrack settle: 3 -> 2 (mid-subword)\n"},
      {"backtrack to nothing",
       {0, 6, 7, 1},
       {0, 6, 7, 4, 5},
       {"", " thexyting on"},
       {},
       {0, 6, 7, 4, 5},
       "[stream] backtrack settle: 3 -> 0 (mid-subword)\n"},
      {"an undecodable next token is no word start",
       {0, 1, 3},
       {0, 1, 99, 5},
       {" the", ""}, // the pending part cannot be decoded, so its text is empty
       {0},
       {1, 99, 5},
       "[stream] backtrack settle: 2 -> 1 (mid-subword)\n"},
  };
  for (const auto& c : cases) {
    auto state = with_pending(c.pending_before);
    ::testing::internal::CaptureStderr();
    // Only this settle is captured, since with_pending ran its setup pass before the capture
    // began.
    const auto texts = state.settle(c.tokens, false, fake_decode);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(Tokens(state.settled().begin(), state.settled().end()), c.settled_after) << c.name;
    EXPECT_EQ(Tokens(state.pending().begin(), state.pending().end()), c.pending_after) << c.name;
  }
}

// With the flag true, every new token settles whatever the agreement, so the whole text comes back
// as settled_delta.
TEST(TokenState, FinalPassSettlesEverything) {
  auto state = with_pending({0, 1, 3, 7});
  ::testing::internal::CaptureStderr();
  const auto texts = state.settle(Tokens{0, 1, 3, 4, 5}, true, fake_decode);
  // The word-start test still runs and says so; then the rest settles too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[stream] backtrack settle: 3 -> 2 (mid-subword)\n");
  EXPECT_EQ(texts, (TranscriptText{" the cat satting on", ""}));
  EXPECT_EQ(Tokens(state.settled().begin(), state.settled().end()), (Tokens{0, 1, 3, 4, 5}));
  EXPECT_TRUE(state.pending().empty());
}

// {99, 0} agree and " cat" starts a word, so both settle even though fake_decode cannot turn them
// into text. Their settled_delta is therefore empty.
TEST(TokenState, UndecodableSettledTokensStaySettledWithAnEmptyText) {
  auto state = with_pending({99, 0});
  const auto texts = state.settle(Tokens{99, 0, 1}, false, fake_decode);
  EXPECT_EQ(texts, (TranscriptText{"", " cat"}));
  EXPECT_EQ(Tokens(state.settled().begin(), state.settled().end()), (Tokens{99, 0}));
}

// The two passes leave {0, 1} settled in the window and {3, 5} pending. settle_cut settles exactly
// the cut and keeps only a pending tail that continues it: {3} matches, so {5} stays, while {3, 4}
// diverges, so nothing does. It then empties the window, and the prompt becomes all settled
// tokens.
TEST(TokenState, ACutSettlesItsWholeOutputAndTheWindowStartsAfterIt) {
  struct Case {
    const char* name;
    Tokens cut;
    TranscriptText texts;
    Tokens pending_after;
  };
  for (const auto& c : {
           // The last pass heard " on" too, past the cut: still pending.
           Case{"the pending words agree up to the cut", {3}, {" sat", " on"}, {5}},
           Case{"they do not", {3, 4}, {" satting", ""}, {}},
       }) {
    SCOPED_TRACE(c.name);
    TokenState state;
    state.settle(Tokens{0, 1}, false, fake_decode);
    state.settle(Tokens{0, 1, 3, 5}, false, fake_decode); // " the cat" settles, " sat on" pending
    ASSERT_EQ(Tokens(state.in_window().begin(), state.in_window().end()), (Tokens{0, 1}));

    EXPECT_EQ(state.settle_cut(c.cut, fake_decode), c.texts);
    Tokens settled = {0, 1};
    settled.insert(settled.end(), c.cut.begin(), c.cut.end());
    EXPECT_EQ(Tokens(state.settled().begin(), state.settled().end()), settled);
    EXPECT_EQ(Tokens(state.pending().begin(), state.pending().end()), c.pending_after);
    EXPECT_TRUE(state.in_window().empty());
    EXPECT_EQ(Tokens(state.prompt().begin(), state.prompt().end()), settled);
  }
}

// Settling ids 1000..1299 keeps only the newest kPromptTokens in the prompt. A front of 1080 means
// that count is 220, since 1299 - 1080 + 1 = 220. A shorter run like {1, 2, 3} is kept whole.
TEST(TokenState, PromptIsTheLatestSettledTokens) {
  TokenState state;
  Tokens many(300);
  std::iota(many.begin(), many.end(), 1000u);
  auto quiet = [](std::span<const std::uint32_t>) { return std::optional<std::string>(""); };
  state.settle(many, true, quiet);
  ASSERT_EQ(state.prompt().size(), kPromptTokens);
  EXPECT_EQ(state.prompt().front(), 1080u);
  EXPECT_EQ(state.prompt().back(), 1299u);

  TokenState small;
  small.settle(Tokens{1, 2, 3}, true, quiet);
  EXPECT_EQ(Tokens(small.prompt().begin(), small.prompt().end()), (Tokens{1, 2, 3}));
}

} // namespace
