/*
 * Formats each Error's display text once, when it is built. Every named factory sets only the
 * fields its variant carries and then calls render, so display() and what() return a string that
 * never changes afterwards. expect_ok turns a protocol status byte into a variant by arithmetic:
 * status s from 1 to 10 becomes Kind value s - 1, because the first ten enumerators are listed in
 * status order. host_port leaves out the default port.
 */
#include "error.hpp"

#include "crypto.hpp"

namespace porvane {

namespace {
// host_port leaves this port out of the text; export.cpp's split_host_key uses the same value when
// a name carries no port.
constexpr std::uint16_t kDefaultPort = 1961;
// Indexed by Kind value 0..9, so the order must match the first ten enumerators. For example,
// Kind::TooLarge is 6 and reads "too large (7)", which is the status byte expect_ok maps to it.
constexpr const char* kStatusWords[] = {
    "malformed (1)",    "bad version (2)",    "unknown user (3)",   "auth required (4)",
    "auth failed (5)",  "quota exceeded (6)", "too large (7)",      "rate limited (8)",
    "not permitted (9)", "internal error (10)",
};
}  // namespace

// With port 1961, host "h" gives "h"; with port 2000 it gives "h:2000".
std::string error::host_port(std::string_view host, std::uint16_t port) {
  std::string s(host);
  if (port != kDefaultPort) s += ":" + std::to_string(port);
  return s;
}

void Error::render() {
  // k is only used by the default branch. Every Kind from 10 upward has its own case, so that
  // branch sees only 0..9, which are the valid indices of kStatusWords.
  const auto k = static_cast<unsigned>(kind_);
  switch (kind_) {
    case Kind::UnknownStatus:
      display_ = op + " failed: unknown status " + std::to_string(status);
      break;
    case Kind::NoPinnedKey:
      display_ = "no pinned key for " + error::host_port(host, port);
      break;
    case Kind::PinMismatch:
      display_ = error::host_port(host, port) + " presented a different key than the one pinned\n" +
                 "  pinned:    " + crypto::b32(pinned) + "\n" +
                 "  presented: " + crypto::b32(presented);
      break;
    case Kind::KeyChanged:
      display_ = who + " presents a different key with no valid rotation chain.\n" +
                 "  known:   " + crypto::b32(known) + "\n" +
                 "  offered: " + crypto::b32(offered);
      break;
    case Kind::NotRegistered:
      display_ = "not registered; this store has no account (registering or restoring creates one)";
      break;
    case Kind::ChainLimit:
      display_ = "rotation index " + std::to_string(index) + " exceeds the chain limit of 16";
      break;
    case Kind::SchemaVersion:
      display_ = "store schema version " + std::to_string(found) + " is not this build's " +
                 std::to_string(expected);
      break;
    // Unlike NoPinnedKey and PinMismatch, the connection errors always print the port, the default
    // one included.
    case Kind::Unreachable:
      display_ = "cannot reach " + host + ":" + std::to_string(port) + ": " + source;
      break;
    case Kind::HandshakeRefused:
      display_ = host + ":" + std::to_string(port) + " refused the connection mid-handshake after " +
                 std::to_string(attempts) + " attempt(s) (" + source + ")\n" +
                 "  possibly rate limited; a limiter drops connections without a reply, so a dying "
                 "server looks the same";
      break;
    case Kind::Storage: display_ = "storage error: " + source; break;
    case Kind::Noise: display_ = "noise error: " + source; break;
    case Kind::Io: display_ = source; break;
    case Kind::Other: display_ = text; break;
    default:  // the ten status refusals
      display_ = op + " failed: " + kStatusWords[k];
      break;
  }
}

// Shared by the ten inline refusal factories in the header and by expect_ok. Only op is set; every
// other field keeps its default.
Error Error::status_error(Kind k, std::string op) {
  Error e(k);
  e.op = std::move(op);
  e.render();
  return e;
}

Error Error::UnknownStatus(std::string op, std::uint8_t status) {
  Error e(Kind::UnknownStatus);
  e.op = std::move(op);
  e.status = status;
  e.render();
  return e;
}

Error Error::NoPinnedKey(std::string host, std::uint16_t port) {
  Error e(Kind::NoPinnedKey);
  e.host = std::move(host);
  e.port = port;
  e.render();
  return e;
}

Error Error::PinMismatch(std::string host, std::uint16_t port, const Key& pinned, const Key& presented) {
  Error e(Kind::PinMismatch);
  e.host = std::move(host);
  e.port = port;
  e.pinned = pinned;
  e.presented = presented;
  e.render();
  return e;
}

Error Error::KeyChanged(std::string who, const Key& known, const Key& offered) {
  Error e(Kind::KeyChanged);
  e.who = std::move(who);
  e.known = known;
  e.offered = offered;
  e.render();
  return e;
}

Error Error::NotRegistered() {
  Error e(Kind::NotRegistered);
  e.render();
  return e;
}

Error Error::ChainLimit(std::uint32_t index) {
  Error e(Kind::ChainLimit);
  e.index = index;
  e.render();
  return e;
}

Error Error::SchemaVersion(std::int32_t found, std::int32_t expected) {
  Error e(Kind::SchemaVersion);
  e.found = found;
  e.expected = expected;
  e.render();
  return e;
}

Error Error::Unreachable(std::string host, std::uint16_t port, std::string source) {
  Error e(Kind::Unreachable);
  e.host = std::move(host);
  e.port = port;
  e.source = std::move(source);
  e.render();
  return e;
}

Error Error::HandshakeRefused(std::string host, std::uint16_t port, std::uint64_t attempts,
                              std::string source) {
  Error e(Kind::HandshakeRefused);
  e.host = std::move(host);
  e.port = port;
  e.attempts = attempts;
  e.source = std::move(source);
  e.render();
  return e;
}

Error Error::Storage(std::string source) {
  Error e(Kind::Storage);
  e.source = std::move(source);
  e.render();
  return e;
}

Error Error::Noise(std::string source) {
  Error e(Kind::Noise);
  e.source = std::move(source);
  e.render();
  return e;
}

Error Error::Io(std::string source) {
  Error e(Kind::Io);
  e.source = std::move(source);
  e.render();
  return e;
}

Error Error::Other(std::string text) {
  Error e(Kind::Other);
  e.text = std::move(text);
  e.render();
  return e;
}

void error::expect_ok(std::uint8_t status, std::string_view op) {
  if (status == 0) return;
  // Status 7 becomes Kind 6 and reads "op failed: too large (7)". Status 0 has already returned,
  // and 11..255 become UnknownStatus with the raw byte.
  if (status <= 10) throw Error::status_error(static_cast<Error::Kind>(status - 1), std::string(op));
  throw Error::UnknownStatus(std::string(op), status);
}

}  // namespace porvane
