/*
 * Checks the Error type's fixed texts, the numbering of its kinds, the fields its factories keep,
 * the layout of its multi-line texts, the status-byte mapping of error::expect_ok, the
 * default-port rule of error::host_port, and that Fatal stays outside the Error hierarchy. Most
 * tests are tables walked in a loop, with SCOPED_TRACE naming the failing row. Keys come from
 * key_of, and the two base32 constants give the expected text of a key filled with one byte. What
 * display() returns is always compared in full, never by pattern, so any change of wording,
 * spacing or punctuation shows up here.
 */
#include "bytes_support.hpp"
#include "error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace porvane {
namespace {

using testing::key_of;

// Expected text of key_of(0): 32 bytes are 256 bits, which take 52 five-bit characters, and a zero
// group is written 'a'.
const std::string kZeroB32(52, 'a');
// 32 bytes of 0xff: 51 sevens, then the last bit and four zero bits ("q").
const std::string kOnesB32 = std::string(51, '7') + "q";

// Splits on '\n' and keeps empty pieces, so a text with k line feeds gives k + 1 pieces, and an
// empty text gives one empty piece.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto lf = s.find('\n', start);
    // On the last piece lf is npos, so lf - start is a huge count, which substr clamps to the rest
    // of the string.
    out.push_back(s.substr(start, lf - start));
    if (lf == std::string::npos) return out;
    start = lf + 1;
  }
}

// One table row: a trace label, the error as a factory builds it, and the kind and exact text it
// must report.
struct DisplayCase {
  const char* name;
  Error error;
  Error::Kind kind;
  std::string text;
};

// Statuses 1 to 10 end in their number in parentheses, an unknown status shows its number bare,
// NoPinnedKey drops only port 1961 (0 and 1962 are shown), and Io and Other give their text
// untouched, even when it is empty or holds a '%'.
TEST(ErrorTest, EveryVariantDisplaysItsFixedText) {
  const std::vector<DisplayCase> cases = {
      {"malformed", Error::Malformed("fetching"), Error::Kind::Malformed, "fetching failed: malformed (1)"},
      {"bad version", Error::BadVersion("fetching"), Error::Kind::BadVersion, "fetching failed: bad version (2)"},
      {"unknown user", Error::UnknownUser("resolving bob"), Error::Kind::UnknownUser,
       "resolving bob failed: unknown user (3)"},
      {"auth required", Error::AuthRequired("fetching"), Error::Kind::AuthRequired,
       "fetching failed: auth required (4)"},
      {"auth failed", Error::AuthFailed("authentication"), Error::Kind::AuthFailed,
       "authentication failed: auth failed (5)"},
      {"quota", Error::QuotaExceeded("registering a@b"), Error::Kind::QuotaExceeded,
       "registering a@b failed: quota exceeded (6)"},
      {"too large", Error::TooLarge("sending to a@b"), Error::Kind::TooLarge, "sending to a@b failed: too large (7)"},
      {"rate limited", Error::RateLimited("rotating"), Error::Kind::RateLimited, "rotating failed: rate limited (8)"},
      {"not permitted", Error::NotPermitted("acknowledging"), Error::Kind::NotPermitted,
       "acknowledging failed: not permitted (9)"},
      {"internal", Error::Internal("fetching"), Error::Kind::Internal, "fetching failed: internal error (10)"},
      {"unknown status", Error::UnknownStatus("fetching", 42), Error::Kind::UnknownStatus,
       "fetching failed: unknown status 42"},
      {"no pin, default port", Error::NoPinnedKey("mail.example", 1961), Error::Kind::NoPinnedKey,
       "no pinned key for mail.example"},
      {"no pin, other port", Error::NoPinnedKey("mail.example", 1962), Error::Kind::NoPinnedKey,
       "no pinned key for mail.example:1962"},
      {"no pin, port zero", Error::NoPinnedKey("mail.example", 0), Error::Kind::NoPinnedKey,
       "no pinned key for mail.example:0"},
      {"pin mismatch", Error::PinMismatch("h", 1961, key_of(0), key_of(0xff)), Error::Kind::PinMismatch,
       "h presented a different key than the one pinned\n  pinned:    " + kZeroB32 + "\n  presented: " + kOnesB32},
      {"pin mismatch, port", Error::PinMismatch("h", 7, key_of(0), key_of(0)), Error::Kind::PinMismatch,
       "h:7 presented a different key than the one pinned\n  pinned:    " + kZeroB32 + "\n  presented: " + kZeroB32},
      {"key changed", Error::KeyChanged("bob@h", key_of(0xff), key_of(0)), Error::Kind::KeyChanged,
       "bob@h presents a different key with no valid rotation chain.\n  known:   " + kOnesB32 + "\n  offered: " +
           kZeroB32},
      {"not registered", Error::NotRegistered(), Error::Kind::NotRegistered,
       "not registered; this store has no account (registering or restoring creates one)"},
      {"chain limit", Error::ChainLimit(17), Error::Kind::ChainLimit, "rotation index 17 exceeds the chain limit of 16"},
      {"schema", Error::SchemaVersion(3, 2), Error::Kind::SchemaVersion, "store schema version 3 is not this build's 2"},
      {"schema, negative", Error::SchemaVersion(-1, 2), Error::Kind::SchemaVersion,
       "store schema version -1 is not this build's 2"},
      {"unreachable, default port", Error::Unreachable("h", 1961, "Connection refused"), Error::Kind::Unreachable,
       "cannot reach h:1961: Connection refused"},
      {"handshake refused", Error::HandshakeRefused("h", 1961, 3, "Connection reset by peer"),
       Error::Kind::HandshakeRefused,
       "h:1961 refused the connection mid-handshake after 3 attempt(s) (Connection reset by peer)\n"
       "  possibly rate limited; a limiter drops connections without a reply, so a dying server looks the same"},
      {"storage", Error::Storage("database is locked"), Error::Kind::Storage, "storage error: database is locked"},
      {"noise", Error::Noise("decrypt failed"), Error::Kind::Noise, "noise error: decrypt failed"},
      {"io", Error::Io("Broken pipe"), Error::Kind::Io, "Broken pipe"},
      {"other", Error::Other("free text: 100%"), Error::Kind::Other, "free text: 100%"},
      {"other, empty", Error::Other(""), Error::Kind::Other, ""},
  };
  // All three views must agree: kind(), display(), and what() turned back into a std::string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

// The values are fixed: Malformed to Internal sit at 0 to 9, one below the status byte each stands
// for, and the status test below depends on that offset.
TEST(ErrorTest, VariantsAreNumberedInOrder) {
  EXPECT_EQ(static_cast<int>(Error::Kind::Malformed), 0);
  EXPECT_EQ(static_cast<int>(Error::Kind::UnknownStatus), 10);
  EXPECT_EQ(static_cast<int>(Error::Kind::NoPinnedKey), 11);
  EXPECT_EQ(static_cast<int>(Error::Kind::Storage), 19);
  EXPECT_EQ(static_cast<int>(Error::Kind::Other), 22);
}

// The factories keep their arguments in public fields, so callers read the host, port, keys, op
// and status without parsing the text.
TEST(ErrorTest, FieldsAreKept) {
  const Error e = Error::PinMismatch("h", 1962, key_of(1), key_of(2));
  EXPECT_EQ(e.host, "h");
  EXPECT_EQ(e.port, 1962);
  EXPECT_EQ(e.pinned, key_of(1));
  EXPECT_EQ(e.presented, key_of(2));
  const Error s = Error::UnknownStatus("fetching", 200);
  EXPECT_EQ(s.op, "fetching");
  EXPECT_EQ(s.status, 200);
}

// Multi-line texts use bare '\n' only, with no '\r' and no trailing line feed, and the two key
// lines are the same length.
TEST(ErrorTest, MultiLineTextsHaveExactLineFeedsAndAlignedKeys) {
  struct Case {
    const char* name;
    Error error;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"pin mismatch", Error::PinMismatch("host.example", 1999, key_of(3), key_of(4)), 3},
      {"key changed", Error::KeyChanged("alice@host.example:4000", key_of(5), key_of(6)), 3},
      {"handshake refused", Error::HandshakeRefused("h", 1, 1, "x"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& t = c.error.display();
    // A text of n lines has exactly n - 1 line feeds; for example, PinMismatch has 3 lines and 2
    // line feeds.
    EXPECT_EQ(static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')), c.lines - 1);
    EXPECT_NE(t.back(), '\n');
    EXPECT_EQ(t.find('\r'), std::string::npos);
    const auto ls = lines(t);
    ASSERT_EQ(ls.size(), c.lines);
    if (c.lines == 3) {
      // Both key lines end in a 52-character key that starts in the same column.
      ASSERT_GT(ls[1].size(), 52u);
      ASSERT_GT(ls[2].size(), 52u);
      EXPECT_EQ(ls[1].size(), ls[2].size());
      // Index size - 53 is the character just before the 52-character key, and it must be the
      // space that ends the padded label.
      EXPECT_EQ(ls[1][ls[1].size() - 53], ' ');
      EXPECT_EQ(ls[2][ls[2].size() - 53], ' ');
    }
  }
  // Labels are padded to one width per error, 13 characters for pinned and presented and 11 for
  // known and offered, which is what lines the keys up.
  const auto pin = lines(Error::PinMismatch("h", 1961, key_of(0), key_of(0)).display());
  EXPECT_EQ(pin[1].substr(0, 13), "  pinned:    ");
  EXPECT_EQ(pin[2].substr(0, 13), "  presented: ");
  const auto changed = lines(Error::KeyChanged("w", key_of(0), key_of(0)).display());
  EXPECT_EQ(changed[1].substr(0, 11), "  known:   ");
  EXPECT_EQ(changed[2].substr(0, 11), "  offered: ");
}

// Status 0 returns without throwing. 1 to 10 map to named kinds, and every other byte up to 255
// becomes UnknownStatus with the byte kept in status.
TEST(ErrorTest, ExpectOkMapsStatusBytes) {
  struct Case {
    std::uint8_t status;
    std::optional<Error::Kind> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, ""},
      {1, Error::Kind::Malformed, "fetching failed: malformed (1)"},
      {10, Error::Kind::Internal, "fetching failed: internal error (10)"},
      {11, Error::Kind::UnknownStatus, "fetching failed: unknown status 11"},
      {255, Error::Kind::UnknownStatus, "fetching failed: unknown status 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    if (!c.kind) {
      EXPECT_NO_THROW(error::expect_ok(c.status, "fetching"));
      continue;
    }
    // If expect_ok returns, ADD_FAILURE records the missing throw. Otherwise the catch checks the
    // kind, the text and the op that was passed in.
    try {
      error::expect_ok(c.status, "fetching");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_EQ(e.display(), c.text);
      EXPECT_EQ(e.op, "fetching");
      if (*c.kind == Error::Kind::UnknownStatus) {
        EXPECT_EQ(e.status, c.status);
      }
    }
  }
}

// For each status from 1 to 10, the kind's enum value is status - 1. The text starts with the op
// followed by " failed:", which for "rotating" is exactly 16 characters, and ends with the status
// in parentheses.
TEST(ErrorTest, ExpectOkGivesTheRefusalOfEachStatusFromOneToTen) {
  for (int status = 1; status <= 10; ++status) {
    SCOPED_TRACE(status);
    try {
      error::expect_ok(static_cast<std::uint8_t>(status), "rotating");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(static_cast<int>(e.kind()), status - 1);
      const std::string suffix = "(" + std::to_string(status) + ")";
      EXPECT_EQ(e.display().substr(0, 16), "rotating failed:");
      EXPECT_EQ(e.display().substr(e.display().size() - suffix.size()), suffix);
    }
  }
}

// Only 1961 is left out. Port 0 and the top port 65535 are written with a colon like any other.
TEST(ErrorTest, HostPortLeavesOutOnlyTheDefaultPort) {
  EXPECT_EQ(error::host_port("h", 1961), "h");
  EXPECT_EQ(error::host_port("h", 1962), "h:1962");
  EXPECT_EQ(error::host_port("h", 0), "h:0");
  EXPECT_EQ(error::host_port("h", 65535), "h:65535");
}

// Fatal must not derive from Error: the catch of Error comes first, so it would take a Fatal that
// did, and the second handler would never run.
TEST(ErrorTest, FatalIsNotAnError) {
  try {
    throw Fatal("store mutex poisoned");
  } catch (const Error&) {
    ADD_FAILURE() << "caught as Error";
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "store mutex poisoned");
  }
}

}  // namespace
}  // namespace porvane
