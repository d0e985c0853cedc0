/*
 * Unit tests for the UTF-8 helpers: white-space classification, trimming, validation, character
 * counting, decoding with replacement, character-bounded prefixes and encoding. Each test checks a
 * helper against fixed expectations. EncodeRoundTrips also feeds the output of encode_utf8 back
 * through valid_utf8 and next_char, so the encoder and decoder are checked against each other.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace porvane::text {
namespace {

// The 25 code points of the White_Space property.
const std::vector<char32_t> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

TEST(TextTest, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  ASSERT_EQ(kWhiteSpace.size(), 25u);
  std::size_t count = 0;
  // Scans every value up to U+10FFFF, surrogates included, so a stray true anywhere outside the
  // table is caught; each mismatching code point is reported in hex.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
    if (is_white_space(c) != expected) ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c);
    // The bool adds 0 or 1, so together with the size check above this pins the total to exactly
    // 25.
    count += is_white_space(c);
  }
  EXPECT_EQ(count, 25u);
  // Look-alikes that are not white space.
  for (char32_t c : {0x001Cu, 0x001Fu, 0x200Bu, 0xFEFFu, 0x180Eu}) EXPECT_FALSE(is_white_space(c));
}

TEST(TextTest, TrimRemovesEveryWhiteSpaceCharacterFromBothEnds) {
  for (char32_t c : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string w = encode_utf8(c);
    // Two copies in front and one behind check that a whole run is removed, while the space inside
    // "a b" stays.
    EXPECT_EQ(trim(w + w + "a b" + w), "a b");
    EXPECT_EQ(trim(w), "");
  }
}

TEST(TextTest, TrimCases) {
  struct Case {
    std::string in, out;
  };
  // Only well-formed encodings of White_Space characters are stripped; invalid, cut-off or
  // overlong byte runs at either end are left in place.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\r\nabc\n", "abc"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE3\x80\x80key\xE2\x80\xAF", "key"},          // U+3000, U+202F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},              // byte-order mark stays
      {" \xFF ", "\xFF"},                              // an invalid byte is not space
      {" \x85 ", "\x85"},                              // a lone continuation byte is not U+0085
      {"\xC2 ", "\xC2"},                               // a cut-off sequence stays
      {"\xE3\x80 ", "\xE3\x80"},
      {" \xC0\xA0", "\xC0\xA0"},                       // overlong space is not space
      {"a\xE3\x80\x80", "a"},
      {"\xE3\xE3\x80\x80", "\xE3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(TextTest, Utf8ValidityAndCounting) {
  struct Case {
    std::string s;
    bool valid;
    std::size_t chars;
  };
  // char_count counts each byte of an invalid sequence as one character, so a rejected 4-byte
  // sequence counts 4, and "a" plus a cut-off 2-byte tail counts 3.
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC3\xA9t\xC3\xA9", true, 3},                 // été
      {"\xE2\x82\xAC", true, 1},                      // €
      {"\xF0\x9F\x98\x80", true, 1},                  // an emoji is one scalar value
      {"\xF4\x8F\xBF\xBF", true, 1},                  // U+10FFFF
      {"\xF4\x90\x80\x80", false, 4},                 // above U+10FFFF
      {"\xED\xA0\x80", false, 3},                     // a surrogate
      {"\xC0\xAF", false, 2},                         // overlong
      {"\xE0\x80\xAF", false, 3},                     // overlong
      {"\x80", false, 1},
      {"a\xE2\x82", false, 3},                        // cut short at the end
      {"\xFF\xFE", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(valid_utf8(c.s), c.valid);
    EXPECT_EQ(char_count(c.s), c.chars);
  }
}

TEST(TextTest, NextCharDecodesAndReplacesInvalidBytes) {
  const std::string s = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";
  std::size_t i = 0;
  EXPECT_EQ(next_char(s, i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(next_char(s, i), U'\u00E9');
  EXPECT_EQ(i, 3u);
  // An invalid byte decodes to U+FFFD and advances the index by one byte only, so decoding resumes
  // at the next byte.
  EXPECT_EQ(next_char(s, i), U'\uFFFD');
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(next_char(s, i), U'\U0001F600');
  EXPECT_EQ(i, 8u);
}

TEST(TextTest, FirstCharsCutsAtCharacterBoundaries) {
  const std::string s = "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80";
  // n counts characters, not bytes: one character is the two bytes of é, three take five bytes,
  // and any n at or past the four characters returns the whole string.
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(first_chars(s, 1), "\xC3\xA9");
  EXPECT_EQ(first_chars(s, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(first_chars(s, 4), s);
  EXPECT_EQ(first_chars(s, 100), s);
}

TEST(TextTest, EncodeRoundTrips) {
  // The values sit on both sides of each boundary between the 1-, 2-, 3- and 4-byte forms, up to
  // the last code point.
  for (char32_t c : {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string e = encode_utf8(c);
    EXPECT_TRUE(valid_utf8(e));
    std::size_t i = 0;
    EXPECT_EQ(next_char(e, i), c);
    EXPECT_EQ(i, e.size());
  }
  // A surrogate and a value past U+10FFFF both encode as the three bytes of U+FFFD instead of
  // failing.
  EXPECT_EQ(encode_utf8(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(0x110000), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace porvane::text
