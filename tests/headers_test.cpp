/*
 * Table-driven checks that pin the exact results and failure texts of the header and text parsers:
 * header_row turning one typed line into a trimmed key and value, validate_headers judging a whole
 * list, reply_rows, check_subject, the seed and key parsers, hex32, b32_hex, draft_id and explain.
 * Each table row gives an input and either the expected value or the exact failure string. Each
 * loop wraps its row in SCOPED_TRACE so a failure names its row. Where two rules could both fail,
 * a row fixes which is checked first.
 */
#include "headers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "crypto.hpp"

namespace porvane::ops {
namespace {

// --- header_row

struct RowCase {
  std::string line;
  // None: the line is blank and yields no pair; Pair: a key and value; Fail: a refusal whose text
  // must equal a.
  enum { None, Pair, Fail } kind;
  std::string a;  // key, or failure text
  std::string b;  // value
};

const std::string kColon = "a header is `Key: value` \u2014 the colon is missing";
const std::string kKeys = "keys are 1-64 characters of letters, digits and dashes";
const std::string kOneLine = "a value must stay on one line";

// By these rows, ASCII and Unicode blanks are trimmed around both key and value, and a trailing
// newline is dropped. An inner tab stays, but an inner \n or \r is refused. Reserved keys are
// refused whatever their case and quoted as typed after trimming, even with an empty value. A
// 64-character key passes and a 65-character key fails.
TEST(HeaderRow, Table) {
  const std::vector<RowCase> cases = {
      {"", RowCase::None, "", ""},
      {"   \t ", RowCase::None, "", ""},
      {"\u3000\u00a0\u0085", RowCase::None, "", ""},
      {"  X-Tag  :  hello world  ", RowCase::Pair, "X-Tag", "hello world"},
      {"\u2003X-Tag:v\u2028", RowCase::Pair, "X-Tag", "v"},
      {"Link: quop://a@b/c", RowCase::Pair, "Link", "quop://a@b/c"},
      {"Empty:", RowCase::Pair, "Empty", ""},
      {"X-Tag: v\n", RowCase::Pair, "X-Tag", "v"},
      {"Tag-9: a\tb", RowCase::Pair, "Tag-9", "a\tb"},
      {std::string(64, 'k') + ": v", RowCase::Pair, std::string(64, 'k'), "v"},
      {"no colon here", RowCase::Fail, kColon, ""},
      {"Subject: hi", RowCase::Fail, "Subject is attached by the client and cannot be set", ""},
      {" IN-REPLY-TO : x", RowCase::Fail, "IN-REPLY-TO is attached by the client and cannot be set", ""},
      {"accept: x", RowCase::Fail, "accept is attached by the client and cannot be set", ""},
      {"Reply-To:", RowCase::Fail, "Reply-To is attached by the client and cannot be set", ""},
      {": v", RowCase::Fail, kKeys, ""},
      {std::string(65, 'k') + ": v", RowCase::Fail, kKeys, ""},
      {"X_Tag: v", RowCase::Fail, kKeys, ""},
      {"X.Tag: v", RowCase::Fail, kKeys, ""},
      {"X Tag: v", RowCase::Fail, kKeys, ""},
      {"\u00e9t\u00e9: v", RowCase::Fail, kKeys, ""},
      {"X-Tag: a\nb", RowCase::Fail, kOneLine, ""},
      {"X-Tag: a\rb", RowCase::Fail, kOneLine, ""},
      {"X_Tag: a\nb", RowCase::Fail, kKeys, ""},  // the key is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = header_row(c.line);
    switch (c.kind) {
      case RowCase::None:
        // An ASSERT inside the loop ends the whole test, so the remaining rows are skipped once
        // one fails. It also keeps r.value() from being read on a failed outcome.
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
        break;
      case RowCase::Pair:
        ASSERT_TRUE(r.ok()) << r.failure();
        ASSERT_TRUE(r.value().has_value());
        EXPECT_EQ(r.value()->first, c.a);
        EXPECT_EQ(r.value()->second, c.b);
        break;
      case RowCase::Fail:
        ASSERT_FALSE(r.ok());
        // Only the failure text is compared, so changing any message in the parser means changing
        // the constants above.
        EXPECT_EQ(r.failure(), c.a);
        break;
    }
  }
}

// --- validate_headers

HeaderList many(std::size_t n) {
  HeaderList h;
  // The keys K0, K1, … are all distinct and each line is short, so only the count rule can refuse
  // the list.
  for (std::size_t i = 0; i < n; ++i) h.push_back({"K" + std::to_string(i), "v"});
  return h;
}

// One pair whose "key: value" line is exactly len bytes.
HeaderList one_line_of(std::size_t len) { return {{"K", std::string(len - 3, 'x')}}; }

// A single 3583-byte line passes and 3584 fails. Two lines cost one byte more than their lengths:
// "A: "+1789 is 1792 bytes and "B: "+1787 is 1790, and 1792+1+1790 = 3583 fits. One more x makes
// 3584, which fails.
TEST(ValidateHeaders, Table) {
  const std::string budget = "the headers exceed the frontmatter budget";
  struct Case {
    std::string name;
    HeaderList headers;
    std::string failure;  // empty: success
  };
  // Sixty-one pairs, one of them 3600 bytes long, break both the count and the budget, so the
  // expected budget failure shows the budget is checked first.
  HeaderList both = many(61);
  both[0].second = std::string(3600, 'x');
  // Duplicate keys compare without regard to case, and the failure names the later key as it was
  // typed.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"distinct", {{"A", "1"}, {"B", "2"}}, ""},
      {"twice by case", {{"X-Tag", "1"}, {"B", ""}, {"x-TAG", "2"}}, "x-TAG is set twice"},
      {"line of 3583 bytes", one_line_of(3583), ""},
      {"line of 3584 bytes", one_line_of(3584), budget},
      {"two lines at the edge", {{"A", std::string(1789, 'x')}, {"B", std::string(1787, 'x')}}, ""},
      {"two lines one over", {{"A", std::string(1789, 'x')}, {"B", std::string(1788, 'x')}}, budget},
      {"60 pairs", many(60), ""},
      {"61 pairs", many(61), "too many headers"},
      {"budget before count", both, budget},
      {"duplicate before budget", {{"A", std::string(4000, 'x')}, {"a", ""}}, "a is set twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_headers(c.headers);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok()) << r.failure();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure(), c.failure);
    }
  }
}

// Reserved keys, a key with a blank and a value with a line break are dropped. The other values
// are trimmed and printed as "key: value" in their original order.
TEST(ReplyRows, KeepsValidLinesDropsReserved) {
  HeaderList h = {{"in-reply-to", "abc"}, {"x-tag", " v "}, {"bad key", "v"}, {"subject", "s"},
                  {"link", "quop://a@b:1/c"}, {"x-multi", "a\nb"}};
  EXPECT_EQ(reply_rows(h), (std::vector<std::string>{"x-tag: v", "link: quop://a@b:1/c"}));
  EXPECT_TRUE(reply_rows({}).empty());
}

// Blanks and a trailing "\r\n" are trimmed before the check, so only a break inside the text is
// refused.
TEST(CheckSubject, LineBreaksRefused) {
  struct Case {
    std::string subject;
    bool ok;
  };
  const std::vector<Case> cases = {{"", true},        {"hello: world", true}, {"  hi \r\n", true},
                                   {"a\nb", false},   {"a\rb", false},        {"a\r\nReply-To: x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto r = check_subject(c.subject);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.failure(), "a subject must stay on one line");
    }
  }
}

// --- parsers

Key sample() {
  Key k{};
  // The bytes run 1, 8, 15, … up to 218 for i = 31, all within uint8 and none zero, so this key is
  // never the all-zero seed refused below.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// Only ASCII letters change, which is all that hex and base32 text contain.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A text of exactly 64 hex digits is read as hex, and anything else goes to the base32 decoder.
// That is why 62 hex digits, or 63 plus a "g", fail with a base32 error. A decoded length other
// than 32 bytes gives the size failure.
TEST(ParseSeed, Table) {
  const Key k = sample();
  const std::string hx = hex(k), b32 = crypto::b32(k);
  // 32 bytes are 256 bits, and 256 / 5 = 51.2 rounds up to 52 unpadded base32 characters.
  ASSERT_EQ(b32.size(), 52u);
  const std::string size = "a seed is 32 bytes";
  struct Case {
    std::string name, text;
    std::string failure;  // empty: gives k; "b32": a base32 decoding failure
  };
  const std::vector<Case> cases = {
      {"hex lower", hx, ""},
      {"hex upper with blanks", " \t" + upper(hx) + "\n ", ""},
      {"hex with unicode blanks", "\u00a0" + hx + "\u3000", ""},
      {"base32", b32, ""},
      {"base32 capitals, padding, blanks", "  " + upper(b32) + "====\n", ""},
      {"62 hex digits are base32", hx.substr(0, 62), "b32"},
      {"64 chars not all hex", hx.substr(0, 63) + "g", "b32"},
      {"base32 of 31 bytes", crypto::b32(ByteView(k.data(), 31)), size},
      {"base32 of 33 bytes", crypto::b32(Bytes(33, 1)), size},
      {"empty", "", size},
      {"blank", "   ", size},
      {"hex of 32 zero bytes", std::string(64, '0'), std::string(ops::ZERO_SEED)},
      {"base32 of 32 zero bytes", crypto::b32(Bytes(32, 0)), std::string(ops::ZERO_SEED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_seed(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.failure();
      EXPECT_EQ(r.value().get(), k);
    } else {
      ASSERT_FALSE(r.ok());
      // "b32" is a marker rather than a message: only the "undecodable base32: " prefix is
      // checked, because the decoder writes the rest of the text.
      if (c.failure == "b32")
        EXPECT_EQ(r.failure().rfind("undecodable base32: ", 0), 0u) << r.failure();
      else
        EXPECT_EQ(r.failure(), c.failure);
    }
  }
}

// Keys accept base32 only. Hex text and a "0" placed inside otherwise valid base32 both fail to
// decode, while blanks, capitals and padding are still accepted.
TEST(ParseKey, Table) {
  const Key k = sample();
  const std::string b32 = crypto::b32(k);
  const std::string size = "keys are 32 bytes of base32";
  struct Case {
    std::string name, text, failure;
  };
  const std::vector<Case> cases = {
      {"base32", b32, ""},
      {"capitals, padding, blanks", "\u2028 " + upper(b32) + "=\t", ""},
      {"hex is not a key", hex(k), "b32"},
      {"31 bytes", crypto::b32(ByteView(k.data(), 31)), size},
      {"empty", "", size},
      {"symbol inside", b32.substr(0, 10) + "0" + b32.substr(11), "b32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_key(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.failure();
      EXPECT_EQ(r.value(), k);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.failure == "b32")
        EXPECT_EQ(r.failure().rfind("undecodable base32: ", 0), 0u) << r.failure();
      else
        EXPECT_EQ(r.failure(), c.failure);
    }
  }
}

// hex32 does no trimming: it takes exactly 64 hex characters in either case. Every other shape,
// including leading or trailing blanks, gets the same failure text.
TEST(Hex32, Table) {
  const Key k = sample();
  const std::string hx = hex(k);
  const std::string bad = "message ids are 64 hex characters";
  for (const auto& good : {hx, upper(hx)}) {
    auto r = hex32(good);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), k);
  }
  for (const auto& text : {" " + hx, hx + "\n", hx.substr(1), hx + "0", hx.substr(0, 63) + "g", std::string()}) {
    SCOPED_TRACE(text);
    auto r = hex32(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), bad);
  }
}

TEST(B32Hex, Bytes) {
  // 171 is 0xab and 255 is 0xff. Each byte gives two lowercase digits, with a leading zero where
  // needed.
  EXPECT_EQ(b32_hex(Bytes{0, 171, 255}), "00abff");
  EXPECT_EQ(b32_hex(Bytes{}), "");
  EXPECT_EQ(b32_hex(sample()).size(), 64u);
}

TEST(DraftId, SixteenFreshHexDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = draft_id();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // Eight ids that are all distinct show each call draws fresh digits.
  EXPECT_EQ(ids.size(), 8u);
}

// explain passes the display text through unchanged, even when it is empty or spans lines. The
// catch shows the same holds for an error thrown by the base32 decoder.
TEST(Explain, DisplayTextUnchanged) {
  EXPECT_EQ(explain(Error::Other("first line\nsecond line")), "first line\nsecond line");
  EXPECT_EQ(explain(Error::Other("")), "");
  auto e = Error::NotRegistered();
  EXPECT_EQ(explain(e), e.display());
  try {
    crypto::unb32("a=b");
    FAIL() << "decoded";
  } catch (const Error& err) {
    EXPECT_EQ(explain(err), err.display());
  }
}

}  // namespace
}  // namespace porvane::ops
