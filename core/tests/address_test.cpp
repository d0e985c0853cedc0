/*
 * Tests Address parsing, rendering and error text through table-driven cases. ParseGood rows give
 * an input and the expected user, host, port, scheme, key presence and short form; ParseBad rows
 * give an input and its exact error display, optionally matched only as a prefix. A separate test
 * checks that control, white space, format, invisible and non-UTF-8 characters in hosts and users
 * are refused, with the input shown escaped in the error. The remaining tests cover reparsing the
 * rns short form, rendering a URI with a supplied key, with_dial and the destination-hash check.
 */
#include "address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.hpp"
#include "error.hpp"

namespace porvane {
namespace {

Key test_key() {
  Key k;
  // Bytes from 0xA0 upward give a fixed key; K is its base32 text, the form an address carries
  // after the slash.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

const std::string K = crypto::b32(test_key());
const std::string H = "0123456789abcdef0123456789abcdef";  // a destination hash

// Uppercases ASCII only; an uppercased key is still accepted, while an uppercased destination hash
// is refused.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct Good {
  std::string input;
  std::string user, host;
  std::uint16_t port;
  Scheme scheme;
  bool identity;
  std::string short_form;
  // PrintTo lets gtest name a failing row by its input text.
  friend void PrintTo(const Good& g, std::ostream* os) { *os << '"' << g.input << '"'; }
};

class ParseGood : public ::testing::TestWithParam<Good> {};

TEST_P(ParseGood, Fields) {
  const auto& g = GetParam();
  const Address a = Address::parse(g.input);
  EXPECT_EQ(a.user, g.user);
  EXPECT_EQ(a.host, g.host);
  EXPECT_EQ(a.port, g.port);
  EXPECT_EQ(a.scheme, g.scheme);
  EXPECT_EQ(a.identity.has_value(), g.identity);
  if (g.identity) {
    EXPECT_EQ(*a.identity, test_key());
  }
  // Parsing never fills dial; only with_dial sets it.
  EXPECT_FALSE(a.dial.has_value());
  // short_ drops the scheme and key, and leaves out the port when it is the default 1961.
  EXPECT_EQ(a.short_(), g.short_form);
}

// 63 bytes is the longest user accepted; 64 is refused in the bad table.
const std::string user63(63, 'u');

// Rows show the rules: TCP port 1961 when none is given; white space at both ends, U+3000
// included, is trimmed; leading zeros in a port are allowed (065535 gives 65535); the host ends at
// the last colon, so a@b:c:1962 has host b:c; the user ends at the first @, so a@b@c has host b@c;
// rns addresses take no port and store 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseGood,
    ::testing::Values(
        Good{"alice@example.com", "alice", "example.com", 1961, Scheme::Tcp, false, "alice@example.com"},
        Good{" \t alice@example.com\n \u3000", "alice", "example.com", 1961, Scheme::Tcp, false,
             "alice@example.com"},
        Good{"alice@example.com:1962", "alice", "example.com", 1962, Scheme::Tcp, false,
             "alice@example.com:1962"},
        Good{"alice@example.com:1961", "alice", "example.com", 1961, Scheme::Tcp, false,
             "alice@example.com"},
        Good{"alice@example.com:0", "alice", "example.com", 0, Scheme::Tcp, false, "alice@example.com:0"},
        Good{"a@h:065535", "a", "h", 65535, Scheme::Tcp, false, "a@h:65535"},
        Good{"a@h:00000000000000000000000001962", "a", "h", 1962, Scheme::Tcp, false, "a@h:1962"},
        Good{"a@b:c:1962", "a", "b:c", 1962, Scheme::Tcp, false, "a@b:c:1962"},
        Good{"a@b@c", "a", "b@c", 1961, Scheme::Tcp, false, "a@b@c"},
        Good{"alice@example.com/" + K, "alice", "example.com", 1961, Scheme::Tcp, true, "alice@example.com"},
        Good{"quop://alice@example.com/" + K, "alice", "example.com", 1961, Scheme::Tcp, true,
             "alice@example.com"},
        Good{"quop://alice@example.com:7/" + K, "alice", "example.com", 7, Scheme::Tcp, true,
             "alice@example.com:7"},
        Good{"quop://alice@example.com/ " + upper(K) + "===", "alice", "example.com", 1961, Scheme::Tcp,
             true, "alice@example.com"},
        Good{"quop+rns://alice@" + H, "alice", H, 0, Scheme::Rns, false, "alice@" + H},
        Good{"quop+rns://alice@" + H + "/" + K, "alice", H, 0, Scheme::Rns, true, "alice@" + H},
        Good{user63 + "@h", user63, "h", 1961, Scheme::Tcp, false, user63 + "@h"},
        Good{"a.b@h", "a.b", "h", 1961, Scheme::Tcp, false, "a.b@h"},
        Good{"a_b@h", "a_b", "h", 1961, Scheme::Tcp, false, "a_b@h"},
        Good{"a-b@h", "a-b", "h", 1961, Scheme::Tcp, false, "a-b@h"},
        Good{"9@h", "9", "h", 1961, Scheme::Tcp, false, "9@h"},
        Good{"a.b-c_d9@h", "a.b-c_d9", "h", 1961, Scheme::Tcp, false, "a.b-c_d9@h"}));

struct Bad {
  std::string input;
  std::string error;
  bool prefix_only = false;  // the decoder's fault position is its own matter
  friend void PrintTo(const Bad& b, std::ostream* os) { *os << '"' << b.input << '"'; }
};

class ParseBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ParseBad, ExactText) {
  const auto& b = GetParam();
  try {
    Address::parse(b.input);
    FAIL() << "parsed: " << b.input;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    // For undecodable base32 the decoder's own message follows the prefix, so only the prefix is
    // compared.
    if (b.prefix_only) {
      EXPECT_EQ(e.display().substr(0, b.error.size()), b.error) << e.display();
    } else {
      EXPECT_EQ(e.display(), b.error);
    }
  }
}

// User errors quote only the user part and then this text, e.g. "Alice" followed by the rule.
const std::string kUserRule =
    " must be 1-63 bytes of [a-z0-9._-], begin and end with a letter or digit, and contain no two "
    "separators in a row";
const std::string kRnsHost =
    ": host must be exactly 32 lowercase hexadecimal characters, a Reticulum destination hash";
// 31 and 33 bytes encode to valid base32 of the wrong length, so these reach the length check
// rather than the decoder error.
const std::string K31 = crypto::b32(Bytes(31, 7));
const std::string K33 = crypto::b32(Bytes(33, 7));

INSTANTIATE_TEST_SUITE_P(
    Table, ParseBad,
    ::testing::Values(
        // not user@host
        Bad{"alice", "\"alice\" is not a valid address"},
        Bad{"  alice \n", "\"alice\" is not a valid address"},
        Bad{"", "\"\" is not a valid address"},
        Bad{"@host", "\"@host\" is not a valid address"},
        Bad{"alice@", "\"alice@\" is not a valid address"},
        Bad{"alice@/" + K, "\"alice@/" + K + "\" is not a valid address"},
        // host part and port
        Bad{"a@b:", "\"a@b:\" is not a valid address"},
        Bad{"a@b:x", "\"a@b:x\" is not a valid address"},
        Bad{"a@b:19x", "\"a@b:19x\" is not a valid address"},
        Bad{"a@:1962", "\"a@:1962\" is not a valid address"},
        Bad{"a@b:65536", "\"a@b:65536\": invalid port"},
        Bad{"a@b:99999999999999999999", "\"a@b:99999999999999999999\": invalid port"},
        Bad{"a@b:00000000000000000000000000065536", "\"a@b:00000000000000000000000000065536\": invalid port"},
        // key
        Bad{"quop://a@b", "\"quop://a@b\": quop:// address carries no key"},
        Bad{"quop://a@b:1962", "\"quop://a@b:1962\": quop:// address carries no key"},
        Bad{"quop://a@b/", "\"quop://a@b/\": key is 0 bytes, expected 32"},
        Bad{"a@b/" + K31, "\"a@b/" + K31 + "\": key is 31 bytes, expected 32"},
        Bad{"a@b/" + K33, "\"a@b/" + K33 + "\": key is 33 bytes, expected 32"},
        Bad{"a@b/ab!d", "\"a@b/ab!d\": undecodable key: undecodable base32: ", true},
        Bad{"QUOP://a@b", "\"QUOP://a@b\": undecodable key: undecodable base32: ", true},
        Bad{"QUOP://a@b/" + K, "\"QUOP://a\"" + kUserRule},
        // The text in every error is quoted: an override, a line break or a stray byte stands escaped.
        Bad{"a@exa\u202Emple:65536", "\"a@exa\\u{202e}mple:65536\": invalid port"},
        Bad{"a@b\n\u202E/" + K31, "\"a@b\\n\\u{202e}/" + K31 + "\": key is 31 bytes, expected 32"},
        Bad{"a@\u202Eb/ab!d", "\"a@\\u{202e}b/ab!d\": undecodable key: undecodable base32: ", true},
        Bad{"quop://a@b\u202E\"\xff", "\"quop://a@b\\u{202e}\\\"\\xff\": quop:// address carries no key"},
        // user rules
        Bad{std::string(64, 'u') + "@h", "\"" + std::string(64, 'u') + "\"" + kUserRule},
        Bad{".a@h", "\".a\"" + kUserRule},
        Bad{"a-@h", "\"a-\"" + kUserRule},
        Bad{"a..b@h", "\"a..b\"" + kUserRule},
        Bad{"a._b@h", "\"a._b\"" + kUserRule},
        Bad{"Alice@h", "\"Alice\"" + kUserRule},
        Bad{"a+b@h", "\"a+b\"" + kUserRule},
        Bad{"a b@h", "\"a b\"" + kUserRule},
        // quoted form
        Bad{"a\"b\\c\td", "\"a\\\"b\\\\c\\td\" is not a valid address"},
        Bad{std::string("a\0b\rc", 5), "\"a\\0b\\rc\" is not a valid address"},
        Bad{"x\x01y\x7f@h", "\"x\\u{1}y\\u{7f}\"" + kUserRule},
        Bad{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\" is not a valid address"},
        Bad{"e\xcc\x81\xe2\x80\x8b@h", "\"e\\u{301}\\u{200b}\"" + kUserRule},
        Bad{"a\xff@h", "\"a\\xff\"" + kUserRule},
        // rns
        Bad{"quop+rns://a@" + upper(H), "\"quop+rns://a@" + upper(H) + "\"" + kRnsHost},
        Bad{"quop+rns://a@" + H.substr(1), "\"quop+rns://a@" + H.substr(1) + "\"" + kRnsHost},
        Bad{"quop+rns://a@" + H + "0", "\"quop+rns://a@" + H + "0\"" + kRnsHost},
        Bad{"quop+rns://a@" + H + ":1961",
            "\"quop+rns://a@" + H + ":1961\": the :port suffix must not appear on quop+rns://"},
        Bad{"quop+rns://a@" + H + ":x/" + K,
            "\"quop+rns://a@" + H + ":x/" + K + "\": the :port suffix must not appear on quop+rns://"},
        Bad{"quop+rns://A@" + H, "\"A\"" + kUserRule}));

// Hosts and users hold only printable text: control characters (C0, C1, DEL), white space,
// format characters (bidirectional ones among them) and default ignorable code points are refused wherever they stand, with or without a port or a key.
TEST(Address, HostsAndUsersHoldOnlyPrintableText) {
  struct Case {
    std::string input, error;
  };
  // Host failures quote the whole input; only user failures quote the user alone.
  const std::string bad = " is not a valid address";
  // Each row puts one refused character into the host, with or without a port or key, and expects
  // the generic message. Invalid UTF-8 shows each raw byte as \x escapes, while U+FFFD itself
  // stays literal in the quote.
  const Case cases[] = {
      {"user@exa\u202Emple.org", "\"user@exa\\u{202e}mple.org\"" + bad},
      {"user@exa\u202Emple.org:1962", "\"user@exa\\u{202e}mple.org:1962\"" + bad},
      {"quop://user@exa\u202Emple.org/" + K, "\"quop://user@exa\\u{202e}mple.org/" + K + "\"" + bad},
      {"u@a\u200Eb", "\"u@a\\u{200e}b\"" + bad},
      {"u@a\u200Fb", "\"u@a\\u{200f}b\"" + bad},
      {"u@a\u202Ab", "\"u@a\\u{202a}b\"" + bad},
      {"u@a\u2066b", "\"u@a\\u{2066}b\"" + bad},
      {"u@a\u2069b", "\"u@a\\u{2069}b\"" + bad},
      {"u@a b", "\"u@a b\"" + bad},
      {"u@a\tb:7", "\"u@a\\tb:7\"" + bad},
      {"u@a\u3000b", "\"u@a\\u{3000}b\"" + bad},
      {"u@a\u00A0b", "\"u@a\\u{a0}b\"" + bad},
      {"u@a\u2028b", "\"u@a\\u{2028}b\"" + bad},
      {std::string("u@a\0b", 5), "\"u@a\\0b\"" + bad},
      {"u@a\x01" "b", "\"u@a\\u{1}b\"" + bad},
      {"u@a\x1f" "b", "\"u@a\\u{1f}b\"" + bad},
      {"u@a\x7f", "\"u@a\\u{7f}\"" + bad},
      {"u@a\u0085b", "\"u@a\\u{85}b\"" + bad},
      {"u@a\u009Fb", "\"u@a\\u{9f}b\"" + bad},
      // Format characters and default ignorable code points draw as nothing.
      {"alice@exa\u061Cmple.org", "\"alice@exa\\u{61c}mple.org\"" + bad},
      {"u@a\u200Bb", "\"u@a\\u{200b}b\"" + bad},
      {"u@a\u200Cb", "\"u@a\\u{200c}b\"" + bad},
      {"u@a\u200Db:7", "\"u@a\\u{200d}b:7\"" + bad},
      {"u@a\u2060b", "\"u@a\\u{2060}b\"" + bad},
      {"u@a\u2064b", "\"u@a\\u{2064}b\"" + bad},
      {"u@a\u2065b", "\"u@a\\u{2065}b\"" + bad},
      {"u@\uFEFFa", "\"u@\\u{feff}a\"" + bad},
      {"u@a\u00ADb", "\"u@a\\u{ad}b\"" + bad},
      {"u@a\u0600b", "\"u@a\\u{600}b\"" + bad},
      {"u@a\u180Eb", "\"u@a\\u{180e}b\"" + bad},
      {"u@a\u034Fb", "\"u@a\\u{34f}b\"" + bad},
      {"u@a\u115Fb", "\"u@a\\u{115f}b\"" + bad},
      {"u@a\u3164b", "\"u@a\\u{3164}b\"" + bad},
      {"u@a\uFE0Fb", "\"u@a\\u{fe0f}b\"" + bad},
      {"u@a\uFFA0b", "\"u@a\\u{ffa0}b\"" + bad},
      {"u@a\uFFF9b", "\"u@a\\u{fff9}b\"" + bad},
      {"u@a\U0001343Fb", "\"u@a\\u{1343f}b\"" + bad},
      {"u@a\U0001D173b", "\"u@a\\u{1d173}b\"" + bad},
      {"u@a\U000E0001b", "\"u@a\\u{e0001}b\"" + bad},
      {"u@a\U000E0041b", "\"u@a\\u{e0041}b\"" + bad},
      {"u@a\U000E0100b", "\"u@a\\u{e0100}b\"" + bad},
      {"quop://alice@example.org\u200B/" + K, "\"quop://alice@example.org\\u{200b}/" + K + "\"" + bad},
      // U+FFFC draws as nothing; U+FFFD stands for text already lost, and so does every byte
      // that is not UTF-8: an overlong form, a surrogate, a stray continuation, a cut sequence.
      {"user@exa\uFFFCmple.org", "\"user@exa\\u{fffc}mple.org\"" + bad},
      {"user@exa\uFFFCmple.org:1962/" + K, "\"user@exa\\u{fffc}mple.org:1962/" + K + "\"" + bad},
      {"u@a\uFFFDb", "\"u@a\uFFFDb\"" + bad},
      {"u@a\xff" "b", "\"u@a\\xffb\"" + bad},
      {"u@a\xc0\xaf" "b", "\"u@a\\xc0\\xafb\"" + bad},
      {"u@a\xed\xa0\x80" "b:7", "\"u@a\\xed\\xa0\\x80b:7\"" + bad},
      {"u@a\x80", "\"u@a\\x80\"" + bad},
      {"u@a\xe2\x82", "\"u@a\\xe2\\x82\"" + bad},
      // A user allows only [a-z0-9._-]: the same characters there fail the user rules.
      {"us\u202Eer@h", "\"us\\u{202e}er\"" + kUserRule},
      {"u\x7f@h", "\"u\\u{7f}\"" + kUserRule},
      {"u\u0085@h", "\"u\\u{85}\"" + kUserRule},
  };
  for (const Case& c : cases) {
    try {
      Address::parse(c.input);
      // address::quoted gives the same escaped form the errors use, so failure output stays
      // readable.
      ADD_FAILURE() << "parsed: " << address::quoted(c.input);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(e.display(), c.error) << address::quoted(c.input);
    }
  }
  // Printable non-ASCII hosts stay accepted.
  EXPECT_EQ(Address::parse("u@b\u00FCcher.example").host, "b\u00FCcher.example");
  EXPECT_EQ(Address::parse("u@b\u00FCcher.example:7").host, "b\u00FCcher.example");
  // So do the visible neighbours of the invisible ranges.
  for (const std::string host : {"a\u061Bb", "a\u2070b", "a\u3165b", "a\uFFEEb", "a\U0001D17Bb"}) {
    EXPECT_EQ(Address::parse("u@" + host).host, host) << address::quoted(host);
  }
}

TEST(Address, RnsShortFormReparsesAsTcp) {
  const Address rns = Address::parse("quop+rns://a@" + H);
  // The rns short form has no scheme, so reparsing gives a TCP address on the default port with
  // the hash as an ordinary host.
  const Address tcp = Address::parse(rns.short_());
  EXPECT_EQ(tcp.scheme, Scheme::Tcp);
  EXPECT_EQ(tcp.port, DEFAULT_PORT);
  EXPECT_EQ(tcp.host, H);
}

TEST(Address, UriRoundTripUsesTheGivenKey) {
  Key other{};
  other[0] = 1;
  // The key passed to uri replaces any parsed key, including the one already in the last text.
  const std::vector<std::string> texts = {"alice@example.com", "alice@example.com:0", "a@b:c:1962",
                                          "quop+rns://a@" + H, "quop://alice@example.com:7/" + K};
  for (const auto& text : texts) {
    const Address a = Address::parse(text);
    const std::string uri = a.uri(other);
    const Address b = Address::parse(uri);
    EXPECT_EQ(b.user, a.user) << uri;
    EXPECT_EQ(b.host, a.host) << uri;
    EXPECT_EQ(b.port, a.port) << uri;
    EXPECT_EQ(b.scheme, a.scheme) << uri;
    EXPECT_EQ(b.identity, other) << uri;
  }
  // A TCP uri puts the port before the key; an rns uri has no port.
  EXPECT_EQ(Address::parse("a@h:7").uri(other), "quop://a@h:7/" + crypto::b32(other));
  EXPECT_EQ(Address::parse("quop+rns://a@" + H).uri(other), "quop+rns://a@" + H + "/" + crypto::b32(other));
}

TEST(Address, WithDialReplacesOnlyDial) {
  const Address a = Address::parse("alice@example.com:1962");
  // with_dial returns a changed copy: a keeps no dial, and c replaces the dial of b.
  const Address b = a.with_dial("127.0.0.1");
  const Address c = b.with_dial("localhost");
  EXPECT_EQ(b.dial, "127.0.0.1");
  EXPECT_EQ(c.dial, "localhost");
  EXPECT_FALSE(a.dial.has_value());
  EXPECT_EQ(c.host, "example.com");
  // The short form uses host and port, never dial.
  EXPECT_EQ(c.short_(), "alice@example.com:1962");
}

TEST(Address, RnsWithPortIsFatalToRender) {
  Address a = Address::parse("quop+rns://a@" + H);
  // A port on an rns address breaks a rule parse keeps, so rendering throws Fatal instead of
  // printing it.
  a.port = 5;
  const std::string text = "internal error: entered unreachable code: no port is stored on the rns scheme";
  try {
    (void)a.short_();
    FAIL();
  } catch (const Fatal& f) {
    EXPECT_EQ(std::string(f.what()), text);
  }
  // uri takes the same path and throws Fatal too.
  EXPECT_THROW((void)a.uri(test_key()), Fatal);
}

TEST(Address, DestinationHash) {
  // Exactly 32 characters of 0-9a-f: uppercase, a letter past f, or any other length is refused.
  EXPECT_TRUE(address::is_destination_hash(H));
  EXPECT_TRUE(address::is_destination_hash(std::string(32, 'f')));
  EXPECT_FALSE(address::is_destination_hash(H.substr(1)));
  EXPECT_FALSE(address::is_destination_hash(H + "0"));
  EXPECT_FALSE(address::is_destination_hash("0123456789Abcdef0123456789abcdef"));
  EXPECT_FALSE(address::is_destination_hash("0123456789abcdeg0123456789abcdef"));
  EXPECT_FALSE(address::is_destination_hash(""));
}

}  // namespace
}  // namespace porvane
