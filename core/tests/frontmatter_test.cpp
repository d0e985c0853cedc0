/*
 * Exercises the front-matter writer and reader in message: build_frontmatter turns a header list
 * and a body into text, parse_frontmatter splits text back into a lower-cased, key-ordered
 * HeaderMap and a body, and accept_field pulls a key out of a parsed map. Tables fix the exact
 * text written, each way a block is accepted or refused, the 64-line and 4096-byte limits, and the
 * round trip from writer to reader. In every refused case the tests expect an empty map and the
 * whole input back as the body.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto.hpp"
#include "message.hpp"

namespace porvane {
namespace {

using message::build_frontmatter;
using message::parse_frontmatter;

// Deterministic key whose byte i is 3*i+1 (cut to 8 bits by the cast), so encoded and decoded
// values can be compared against a known key.
Key token() {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
  return k;
}

// n header lines "k<i>: v", then the closing line and a body.
std::string block_of_lines(std::size_t n) {
  std::string s = "---\n";
  // Keys k0, k1, ... are all distinct, so an accepted block yields a map of exactly n entries.
  for (std::size_t i = 0; i < n; ++i) s += "k" + std::to_string(i) + ": v\n";
  return s + "---\nbody";
}

// One header line whose length plus its line feed is `total` bytes.
std::string block_of_bytes(std::size_t total) {
  // Worked: "a:" is 2 bytes, then total-3 'v's, then the line feed, which is total bytes; for 4096
  // the value is 4093 bytes. total must be at least 3 or the unsigned subtraction wraps.
  return "---\na:" + std::string(total - 3, 'v') + "\n---\nbody";
}

TEST(Frontmatter, Build) {
  struct Row { HeaderList headers; std::string body, text; };
  // With no headers the body comes back unchanged unless it begins with "---\n"; then an empty
  // block is put in front, so the reader does not take the body's own lines as headers. "---"
  // without a line feed, with a trailing space or with a CR is not an opening, so those bodies are
  // left alone.
  const Row rows[] = {
      {{{"Subject", "x"}}, "hello", "---\nSubject: x\n---\nhello"},
      {{{"Subject", "x"}, {"In-Reply-To", "ab"}}, "", "---\nSubject: x\nIn-Reply-To: ab\n---\n"},
      {{{"K", ""}}, "---\nb", "---\nK: \n---\n---\nb"},
      {{}, "hello", "hello"},
      {{}, "", ""},
      {{}, "---\nSubject: no\n---\nb", "---\n---\n---\nSubject: no\n---\nb"},
      {{}, "---", "---"},
      {{}, "--- \nx", "--- \nx"},
      {{}, "---\r\nx", "---\r\nx"},
  };
  for (const auto& r : rows) EXPECT_EQ(build_frontmatter(r.headers, r.body), r.text) << r.body;
}

TEST(Frontmatter, RoundTrip) {
  const std::string t = crypto::b32(token());
  // The writer keeps the given header order, while the reader lower-cases keys and returns them
  // sorted, so "accept" comes first.
  const auto [map, body] = parse_frontmatter(build_frontmatter({{"Subject", "x"}, {"Accept", t}}, "hi\nthere\n"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "accept");
  EXPECT_EQ(std::next(map.begin())->first, "subject");
  EXPECT_EQ(map.at("subject"), "x");
  EXPECT_EQ(map.at("accept"), t);
  EXPECT_EQ(body, "hi\nthere\n");

  // Bodies that look like a block, or are empty, must come back byte for byte with no headers;
  // this depends on the writer's empty-block prefix.
  for (const std::string b : {"---\nSubject: no\n---\nbody", "---\n", "---\n---\n", "plain", ""}) {
    const auto [m, back] = parse_frontmatter(build_frontmatter({}, b));
    EXPECT_TRUE(m.empty()) << b;
    EXPECT_EQ(back, b);
  }
}

struct Parse {
  const char* what;
  std::string text;
  HeaderMap map;
  std::string body;
  // gtest prints a parameter through PrintTo, so a failing row is shown by its label instead of
  // its raw fields.
  friend void PrintTo(const Parse& p, std::ostream* os) { *os << p.what; }
};

class ParseTable : public ::testing::TestWithParam<Parse> {};

TEST_P(ParseTable, Result) {
  const auto& p = GetParam();
  const auto [map, body] = parse_frontmatter(p.text);
  EXPECT_EQ(map, p.map);
  EXPECT_EQ(body, p.body);
}

// A row whose text has no block: empty map, the whole text as body.
Parse none(const char* what, std::string text) { return {what, text, {}, text}; }

// A 64-byte key is the longest accepted; the reader lower-cases it, hence lower64 as the expected
// key.
const std::string key64(64, 'K');
const std::string lower64(64, 'k');

// Accepted rows fix the rules: the closing line may end the text, values are trimmed at both ends,
// inner colons stay in the value, and the first of keys that differ only in case wins. Any
// malformed line, an empty line, or a bad opening or closing line refuses the whole block, even
// when earlier lines were good.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTable,
    ::testing::Values(
        Parse{"simple", "---\nSubject: hi\n---\nbody", {{"subject", "hi"}}, "body"},
        Parse{"closing line last", "---\nA: 1\n---", {{"a", "1"}}, ""},
        Parse{"line feed after closing", "---\nA: 1\n---\n", {{"a", "1"}}, ""},
        Parse{"body keeps its lines", "---\nA: 1\n---\nx\n---\ny\n", {{"a", "1"}}, "x\n---\ny\n"},
        Parse{"empty block", "---\n---\nbody", {}, "body"},
        Parse{"empty block, nothing after", "---\n---", {}, ""},
        Parse{"trimmed value", "---\nSubject:   spaced out \t\n---\n", {{"subject", "spaced out"}}, ""},
        Parse{"unicode spaces trimmed", "---\nS:\xC2\xA0x\xE3\x80\x80\n---\n", {{"s", "x"}}, ""},
        Parse{"inner colons kept", "---\nReply-To: quop://a@b:1962/key\n---\n",
              {{"reply-to", "quop://a@b:1962/key"}}, ""},
        Parse{"empty value", "---\nX:\n---\n", {{"x", ""}}, ""},
        Parse{"first wins", "---\nSubject: one\nsubject: two\nSUBJECT: three\n---\n", {{"subject", "one"}}, ""},
        Parse{"keys ordered", "---\nz: 1\nA: 2\nm-1: 3\n---\n", {{"a", "2"}, {"m-1", "3"}, {"z", "1"}}, ""},
        Parse{"key of 64", "---\n" + key64 + ": v\n---\n", {{lower64, "v"}}, ""},
        none("opening only", "---\n"),
        none("no opening", "Subject: x\n---\nbody"),
        none("opening with CR", "---\r\nA: 1\n---\n"),
        none("opening without line feed", "---"),
        none("no closing", "---\nA: 1\nbody"),
        none("closing with CR", "---\nA: 1\n---\r\nbody"),
        none("closing with space", "---\nA: 1\n--- \nbody"),
        none("key of 65", "---\n" + key64 + "K: v\n---\n"),
        none("underscore", "---\nmy_key: v\n---\n"),
        none("space before colon", "---\nSubject : v\n---\n"),
        none("space in front of key", "---\n Subject: v\n---\n"),
        none("non-ASCII letter", "---\nsubj\xC3\xA9: v\n---\n"),
        none("empty key", "---\n: v\n---\n"),
        none("no colon", "---\nSubject v\n---\n"),
        none("empty line", "---\nA: 1\n\nB: 2\n---\n"),
        none("bad line discards good ones", "---\nA: 1\nB: 2\nbad\n---\nbody")));

TEST(Frontmatter, LineLimit) {
  // 64 header lines are the most accepted; 65 refuses the block and returns the text unchanged.
  const auto [m64, b64] = parse_frontmatter(block_of_lines(64));
  EXPECT_EQ(m64.size(), 64u);
  EXPECT_EQ(b64, "body");
  const std::string t65 = block_of_lines(65);
  const auto [m65, b65] = parse_frontmatter(t65);
  EXPECT_TRUE(m65.empty());
  EXPECT_EQ(b65, t65);
}

TEST(Frontmatter, ByteLimit) {
  // 4096 bytes of header lines, line feeds included, is the largest block accepted; 4097 refuses
  // it.
  const auto [m, b] = parse_frontmatter(block_of_bytes(4096));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a").size(), 4093u);
  EXPECT_EQ(b, "body");
  const std::string over = block_of_bytes(4097);
  const auto [m2, b2] = parse_frontmatter(over);
  EXPECT_TRUE(m2.empty());
  EXPECT_EQ(b2, over);

  // 64 lines of 64 bytes each, line feeds included: exactly 4096.
  std::string t = "---\n";
  for (int i = 0; i < 64; ++i) {
    std::string line = "k" + std::to_string(i) + ":";
    // Each line is "k<i>:" padded with 'v' to 63 bytes: "k0:" is 3 bytes plus 60 'v', "k10:" is 4
    // plus 59, and the line feed makes 64.
    line += std::string(63 - line.size(), 'v');
    t += line + "\n";
  }
  t += "---\n";
  EXPECT_EQ(parse_frontmatter(t).first.size(), 64u);
  // substr(4) drops the opening "---\n" so "x:y\n" becomes one more header line: 65 lines and 4100
  // bytes, past both limits.
  const std::string t2 = "---\nx:y\n" + t.substr(4);  // 65 lines
  EXPECT_TRUE(parse_frontmatter(t2).first.empty());
}

TEST(Frontmatter, LargeBodyAfterTooManyLines) {
  // Many lines without a closing line stop the scan early; the text still comes back whole.
  std::string t = "---\n";
  for (int i = 0; i < 100000; ++i) t += "a: b\n";
  const auto [m, b] = parse_frontmatter(t);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(b, t);
}

TEST(Frontmatter, AcceptField) {
  const std::string t = crypto::b32(token());
  std::string caps = t;
  // Only letters change, so caps is the same base32 text in upper case.
  for (char& c : caps)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // accept_field decodes base32 in either case and with trailing "=" padding, but only from the
  // lower-case key "accept" and only when the decoded size is that of a Key; 31 or 33 bytes, bad
  // characters and an empty value give nullopt.
  EXPECT_EQ(message::accept_field({{"accept", t}}), token());
  EXPECT_EQ(message::accept_field({{"accept", caps + "===="}}), token());
  EXPECT_EQ(message::accept_field({{"subject", "x"}}), std::nullopt);
  EXPECT_EQ(message::accept_field({}), std::nullopt);
  EXPECT_EQ(message::accept_field({{"Accept", t}}), std::nullopt);  // readers use lower-case keys
  EXPECT_EQ(message::accept_field({{"accept", crypto::b32(Bytes(31, 1))}}), std::nullopt);
  EXPECT_EQ(message::accept_field({{"accept", crypto::b32(Bytes(33, 1))}}), std::nullopt);
  EXPECT_EQ(message::accept_field({{"accept", "not base32!"}}), std::nullopt);
  EXPECT_EQ(message::accept_field({{"accept", ""}}), std::nullopt);
  // Through the reader, as a received message carries it.
  const auto [map, body] = parse_frontmatter(build_frontmatter({{"Accept", " " + t + " "}}, "b"));
  EXPECT_EQ(message::accept_field(map), token());
}

}  // namespace
}  // namespace porvane
