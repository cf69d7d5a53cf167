/*
 * Checks how HeaderChain reads the header lines of a response, together with any interim answers
 * and redirects before it, and what etag_value, hex_id, hub_file_headers and content_digest make
 * of the fields it keeps. Each test feeds text to a chain through chain_of, one line at a time. It
 * then asks whether the chain is complete or refused, which heads it holds, and what length,
 * framing or ids it yields.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "download/hub_headers.h"

namespace download = talmoro::download;

namespace {

// Splits text into lines that each keep their '\n', the way a transfer delivers header lines. A
// last piece with no '\n' is passed whole, so a trailing partial line still reaches add_line.
download::HeaderChain chain_of(std::string_view text) {
  download::HeaderChain chain;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // next is one past the newline, or the rest of the text when there is none; it is never zero,
    // so the loop always shortens text.
    const auto next = end == std::string_view::npos ? text.size() : end + 1;
    chain.add_line(text.substr(0, next));
    text.remove_prefix(next);
  }
  return chain;
}

TEST(HubHeaders, TheChainEndsWithTheFirstAnswerThatIsNotInterimOrFollowed) {
  // Three heads are expected: the 100 counts as a head but not as the end, the 302 has a Location
  // and is followed, and the 200 ends the chain. The X-Trailer line comes after the final blank
  // line and belongs to no head.
  const auto chain = chain_of("HTTP/1.1 100 Continue\r\n\r\n"
                              "HTTP/1.1 302 Found\r\nLocation: /cdn/x\r\nX-Repo-Commit: abc123\r\n\r\n"
                              "HTTP/2 200\r\nETag: \"def\"\r\n\r\n"
                              "X-Trailer: ignored\r\n");
  ASSERT_TRUE(chain.complete());
  ASSERT_EQ(chain.heads().size(), 3u);
  EXPECT_EQ(chain.last()->status, 200);
  // The lookup ignores case in the field name and takes the earliest head that has the field, here
  // the 302, because the 200 sends no commit.
  EXPECT_EQ(chain.first_field("x-repo-commit"), "abc123"); // the hub's own answer, redirects first
  EXPECT_FALSE(chain.first_field("X-Trailer"));
  // A 3xx that cannot be followed is the answer itself.
  EXPECT_TRUE(chain_of("HTTP/1.1 302 Found\r\nLocation:\r\n\r\n").complete());
}

// Each case is a 302 whose fields hold a line that starts with a status line. None of these lines
// may start a response of its own. A line that opens with a space or a tab is joined to the
// previous field's value with one space, and a line with a colon is a field.
TEST(HubHeaders, AStatusLineOnlyStartsAResponseAndAFoldedLineContinuesItsField) {
  // A redirect to an error page, with a line that only looks like a status line:
  // the chain must end with the error page, never with a 200 of its own making.
  struct Case {
    const char* name;
    const char* redirect_fields;
    const char* location; // the redirect's Location as kept
  };
  const Case cases[] = {
      {"folded line", "Location: /cdn/x\r\n HTTP/1.1 200 OK\r\n", "/cdn/x HTTP/1.1 200 OK"},
      {"tab-folded line", "Location: /cdn/x\r\n\tHTTP/1.1 200 OK\r\n", "/cdn/x HTTP/1.1 200 OK"},
      {"field named like a status line", "Location: /cdn/x\r\nHTTP/1.1 200 OK: x\r\n", "/cdn/x"},
      {"line of blanks", "Location: /cdn/x\r\n \r\nHTTP/1.1 200 OK\r\n", "/cdn/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing "\r\n" ends the 302's head; the chain stays incomplete because a followable
    // redirect still expects the next response.
    auto chain = chain_of(std::string("HTTP/1.1 302 Found\r\n") + c.redirect_fields + "\r\n");
    EXPECT_FALSE(chain.complete());
    ASSERT_EQ(chain.heads().size(), 1u);
    EXPECT_EQ(chain.last()->field("Location"), c.location);
    // A 403 with its own head is final, so the chain completes with two heads and no refusal.
    for (std::string_view line : {"HTTP/1.1 403 Forbidden\r\n", "Content-Length: 9\r\n", "\r\n"})
      chain.add_line(line);
    ASSERT_TRUE(chain.complete());
    EXPECT_EQ(chain.heads().size(), 2u);
    EXPECT_EQ(chain.last()->status, 403);
    EXPECT_FALSE(chain.refused());
  }
  // What cannot be read as the server meant it is refused.
  for (const char* text : {"HTTP/1.1 200 OK\r\n ETag: \"abc\"\r\n\r\n", // folded, but no field before
                           "ETag: \"abc\"\r\nHTTP/1.1 200 OK\r\n\r\n",  // no status line first
                           "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n ETag: \"abc\"\r\n"}) {
    SCOPED_TRACE(text);
    const auto chain = chain_of(text);
    EXPECT_TRUE(chain.refused());
    EXPECT_FALSE(chain.complete());
  }
}

// content_length gives a value only when every Content-Length field, matched without regard to
// case, holds the same run of plain digits and no Transfer-Encoding is present. A sign, an inner
// space, a 20-digit value or no field at all gives nothing; 19 digits still parse.
TEST(HubHeaders, OnlyALengthThatCanBeTrustedCounts) {
  struct Case {
    const char* fields;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"Content-Length: 42\r\n", 42},
      {"Content-Length: 42\r\ncontent-length: 42\r\n", 42},
      {"Content-Length: 42\r\nContent-Length: 43\r\n", std::nullopt},
      {"Content-Length: 42\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Content-Length: +42\r\n", std::nullopt},
      {"Content-Length: 4 2\r\n", std::nullopt},
      {"Content-Length: 18446744073709551615\r\n", std::nullopt}, // 20 digits
      {"Content-Length: 9999999999999999999\r\n", 9999999999999999999ull},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(chain_of(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n").content_length(), c.expected);
  }
}

// etag_value strips surrounding blanks, the quotes and an uppercase W/ prefix, and also accepts a
// bare id. It gives nothing for an empty id, a lowercase w/, two values, or a slash.
TEST(HubHeaders, EtagsAndCommitsAreIdsOrNothing) {
  EXPECT_EQ(download::etag_value("\"abc123\""), "abc123");
  EXPECT_EQ(download::etag_value(" W/\"abc123\" "), "abc123");
  EXPECT_EQ(download::etag_value("abc123"), "abc123");
  for (const char* bad : {"W/\"../x\"", "\"\"", "w/\"abc\"", "\"abc\" \"def\"", "\"abc/def\""})
    EXPECT_FALSE(download::etag_value(bad)) << bad;
  EXPECT_FALSE(download::hex_id(std::string(129, 'a')));

  const std::string sha(64, 'A');
  // The only ETag here is X-Linked-Etag. It is kept as sent, in uppercase, while the digest built
  // from it is lowered.
  auto named = download::hub_file_headers(
      chain_of("HTTP/1.1 200 OK\r\nX-Repo-Commit: 0a1b\r\nX-Linked-Etag: W/\"" + sha + "\"\r\n\r\n"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->commit, "0a1b");
  EXPECT_EQ(named->etag, sha);
  using Digest = download::ContentDigest;
  // Lowercase: compared with what we compute.
  EXPECT_EQ(named->digest, (Digest{Digest::Kind::Sha256, std::string(64, 'a')}));
  // A 40-digit etag is the git blob id; other ids name no hash.
  EXPECT_EQ(download::content_digest(
                chain_of("HTTP/1.1 200 OK\r\nETag: W/\"" + std::string(40, 'B') + "\"\r\n\r\n")),
            (Digest{Digest::Kind::GitBlob, std::string(40, 'b')}));
  // An id of 32 hex digits is neither 40 nor 64 long, so it names no digest.
  EXPECT_FALSE(download::content_digest(
      chain_of("HTTP/1.1 200 OK\r\nETag: \"" + std::string(32, 'a') + "\"\r\n\r\n")));
}

// body_ends_at_close is true only for HTTP/1.x with no trusted length and no Transfer-Encoding
// whose last coding is chunked (matched without regard to case). Conflicting lengths count as no
// length, and HTTP/2 is never read to the close.
TEST(HubHeaders, ABodyEndsAtTheConnectionsEndOnlyWithoutALengthOrChunks) {
  struct Case {
    const char* head;
    bool ends_at_close;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n", true}, // no length to trust
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n", true},
      {"HTTP/2 200\r\n", false}, // every body framed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(chain_of(std::string(c.head) + "\r\n").body_ends_at_close(), c.ends_at_close);
  }
}

// The loop stops as soon as the chain refuses, so the assertion shows that refusal comes before
// 100000 lines and that the kept fields never exceed 512.
TEST(HubHeaders, AServerCannotFillMemoryWithHeaders) {
  download::HeaderChain chain;
  chain.add_line("HTTP/1.1 200 OK\r\n");
  for (int i = 0; i < 100000 && !chain.refused(); ++i)
    chain.add_line("X-Filler: " + std::to_string(i) + "\r\n");
  EXPECT_TRUE(chain.refused());
  EXPECT_LE(chain.last()->fields.size(), 512u);
}

} // namespace
