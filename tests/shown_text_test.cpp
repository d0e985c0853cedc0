#include "shown_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace porvane::shown {
namespace {

using namespace std::string_literals;

std::string run(std::size_t n, char c = 'x') { return std::string(n, c); }

// The body as the window shows it, with a line feed at each break of its own.
std::string with_breaks(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t b : body_breaks(body)) {
    EXPECT_GT(b, at) << "breaks ascend, never at a line's start";
    out.append(body.substr(at, b - at));
    out += '\n';
    at = b;
  }
  out.append(body.substr(at));
  return out;
}

std::size_t longest_line(std::string_view s) {
  std::size_t longest = 0, from = 0;
  while (from <= s.size()) {
    std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) nl = s.size();
    longest = std::max(longest, text::char_count(s.substr(from, nl - from)));
    from = nl + 1;
  }
  return longest;
}

TEST(ShownText, CutKeepsShortTextsAndCutsLongOnesWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // characters, never bytes
      {run(100'000), kLabelChars, run(kLabelChars - 1) + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.text, c.max), c.shown) << c.text.size();
}

TEST(ShownText, HeaderLinesCutEachLongValueAndACopyTakesTheWholeValue) {
  const HeaderList headers = {{"Priority", "low"}, {"X-Long", run(10, 'a') + run(20, 'b')}, {"X-Tail", "z\u00e9"}};
  const Shown s = header_lines(headers, 11);
  EXPECT_EQ(s.full, "Priority: low\nX-Long: " + run(10, 'a') + run(20, 'b') + "\nX-Tail: z\u00e9");
  EXPECT_EQ(s.text, "Priority: low\nX-Long: " + run(10, 'a') + "\u2026\nX-Tail: z\u00e9");
  const std::size_t shown_chars = text::char_count(s.text);
  // The whole shown text stands for the whole full text.
  EXPECT_EQ(full_of(s, 0, shown_chars), s.full);
  EXPECT_EQ(full_of(s, shown_chars, 0), s.full);
  // Before the cut: the same characters.
  EXPECT_EQ(full_of(s, 0, 13), "Priority: low");
  // A selection that ends before the ellipsis, one that takes it in, one after it.
  const std::size_t value_at = 14 + 8;  // "X-Long: " on the second line
  EXPECT_EQ(full_of(s, value_at, value_at + 10), run(10, 'a'));
  EXPECT_EQ(full_of(s, value_at, value_at + 11), run(10, 'a') + run(20, 'b'));
  EXPECT_EQ(full_of(s, value_at + 10, value_at + 11), run(20, 'b'));
  EXPECT_EQ(full_of(s, value_at + 12, shown_chars), "X-Tail: z\u00e9");
  EXPECT_EQ(full_of(s, shown_chars - 1, shown_chars), "\u00e9");
}

TEST(ShownText, AValueCutFromAnyLengthIsCopiedWhole) {
  const Shown s = header_lines({{"X", run(100'000)}});
  EXPECT_EQ(text::char_count(s.text), 3 + kLabelChars);
  EXPECT_EQ(full_of(s, 0, text::char_count(s.text)), "X: " + run(100'000));
  EXPECT_EQ(full_of(s, 3, 5), "xx");
}

TEST(ShownText, HeaderLinesShowANulAsAReplacementButCopyItAsItIs) {
  const Shown s = header_lines({{"X-Odd", "a\0b"s}});
  EXPECT_EQ(s.text, "X-Odd: a\uFFFDb");
  EXPECT_EQ(s.full, "X-Odd: a\0b"s);
  EXPECT_TRUE(s.cuts.empty());
  EXPECT_EQ(header_lines({}).text, "");
}

TEST(ShownText, BodyBreaksBoundEveryShownParagraphAndLeaveOrdinaryTextAlone) {
  std::string words;
  while (words.size() < 50'000) words += "word ";
  std::string cjk;
  for (int i = 0; i < 5'000; ++i) cjk += "\u6f22";
  struct Case {
    const char* name;
    std::string body;
    bool changed;
  } cases[] = {
      {"letter", "Hello,\n\nsee you at noon.\n", false},
      {"run at the limit", run(kRunChars), false},
      {"run of 100,000", run(100'000), true},
      {"run of 1,000,000 after lines", "a\nb\n" + run(1'000'000), true},
      {"paragraph at the limit", words.substr(0, kParagraphChars), false},
      {"long paragraph of words", words, true},
      {"script without spaces", cjk, true},
      {"runs of two bytes", run(3'000, 'y') + "\u00e9\u00e9\u00e9" + run(3'000, 'y'), true},
  };
  for (const Case& c : cases) {
    const std::string shown = with_breaks(c.body);
    EXPECT_EQ(shown != c.body, c.changed) << c.name;
    EXPECT_LE(longest_line(shown), kParagraphChars) << c.name;
    EXPECT_TRUE(text::valid_utf8(shown)) << c.name;
    // A break goes only where a character ends and another begins, each one further on.
    std::size_t previous = 0;
    for (std::size_t b : body_breaks(c.body)) {
      EXPECT_GT(b, previous) << c.name;
      ASSERT_LT(b, c.body.size()) << c.name;
      EXPECT_NE(static_cast<unsigned char>(c.body[b]) & 0xC0, 0x80) << c.name << ": a break inside a character at " << b;
      previous = b;
    }
  }
  // Found part by part, as a long body is shown, the breaks are the same.
  for (const Case& c : cases) {
    const BodyPart whole = body_breaks(c.body, 0, std::string::npos / 2);
    EXPECT_EQ(whole.end, c.body.size()) << c.name;
    for (std::size_t bytes : {std::size_t{1}, std::size_t{700}, std::size_t{4096}}) {
      std::vector<std::size_t> joined;
      for (std::size_t at = 0; at < c.body.size();) {
        const BodyPart part = body_breaks(c.body, at, bytes);
        ASSERT_GT(part.end, at) << c.name;
        joined.insert(joined.end(), part.breaks.begin(), part.breaks.end());
        at = part.end;
      }
      EXPECT_EQ(joined, whole.breaks) << c.name << ", parts of " << bytes;
    }
  }
  // A run is broken after each kRunChars characters; a paragraph of words after a word.
  EXPECT_EQ(body_breaks(run(3 * kRunChars)), (std::vector<std::size_t>{kRunChars, 2 * kRunChars}));
  for (std::size_t b : body_breaks(words)) EXPECT_EQ(words[b - 1], ' ') << b;
}

}  // namespace
}  // namespace porvane::shown
