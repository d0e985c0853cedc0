#include "address.hpp"

#include <cstdio>

#include "crypto.hpp"
#include "error.hpp"
#include "text.hpp"

namespace porvane {

namespace {

constexpr std::string_view kTcpPrefix = "quop://";
constexpr std::string_view kRnsPrefix = "quop+rns://";
constexpr std::size_t kHashLength = 32;

bool is_separator(char c) { return c == '.' || c == '_' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_user(std::string_view u) {
  if (u.empty() || u.size() > 63) return false;
  if (is_separator(u.front()) || is_separator(u.back())) return false;
  bool prev_sep = false;
  for (char c : u) {
    const bool sep = is_separator(c);
    if (!sep && !(c >= 'a' && c <= 'z') && !is_digit(c)) return false;
    if (sep && prev_sep) return false;
    prev_sep = sep;
  }
  return true;
}

// Digits of any length (leading zeros allowed) to a 16-bit port, without overflow.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  std::size_t i = 0;
  while (i < digits.size() && digits[i] == '0') ++i;
  digits.remove_prefix(i);
  if (digits.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Code points shown escaped in the quoted form besides the C0/C1 controls: format characters,
// line and paragraph separators, spaces other than U+0020, private use and noncharacters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F ||
      c == 0x3000 || c == 0xFEFF || c == 0x061C || c == 0x06DD || c == 0x070F)
    return true;
  if (c >= 0x0600 && c <= 0x0605) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xFFF9 && c <= 0xFFFC) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  if (c >= 0xF0000) return true;
  return false;
}

// The common blocks of combining marks (they would attach to the quote or the previous character).
bool is_combining(char32_t c) {
  struct Range { char32_t lo, hi; };
  static constexpr Range ranges[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
      {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
      {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0903},
      {0x093A, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
      {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
      {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
  };
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// Format characters (general category Cf, the bidirectional controls among them) and default
// ignorable code points: drawn as nothing, or they reorder what is drawn around them, so a host
// holding one looks like another host. Unicode 15.1.
bool is_invisible(char32_t c) {
  struct Range { char32_t lo, hi; };
  static constexpr Range ranges[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// A host names a server: control characters, white space and invisible characters never do,
// and they would make the text shown differ from the text used. Nor does U+FFFC, which draws
// as nothing in most fonts, or U+FFFD, which stands for text already lost; bytes that are not
// UTF-8 decode to the latter and are refused with it.
bool printable_host(std::string_view host) {
  if (!text::valid_utf8(host)) return false;
  std::size_t i = 0;
  while (i < host.size()) {
    const char32_t c = text::next_char(host, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (text::is_white_space(c) || is_invisible(c)) return false;
    if (c == 0xFFFC || c == 0xFFFD) return false;
  }
  return true;
}

std::string hex_escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  return buf;
}

[[noreturn]] void fail(std::string text) { throw Error::Other(std::move(text)); }

}  // namespace

std::string address::quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(s, i);
    // A replacement character that was not spelled as one in the input stands for a stray byte.
    if (c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(c) || is_combining(c) || is_invisible(c))
      out += hex_escape(c);
    else
      out.append(s.substr(start, i - start));
  }
  out += '"';
  return out;
}

bool address::is_destination_hash(std::string_view t) {
  if (t.size() != kHashLength) return false;
  for (char c : t)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

Address Address::parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  // Every error shows the text in quoted form: raw, a control character or a bidirectional
  // override in it would garble the status line.
  const auto q = [t] { return address::quoted(t); };

  Scheme scheme = Scheme::Tcp;
  std::string_view rest = t;
  if (t.starts_with(kRnsPrefix)) {
    scheme = Scheme::Rns;
    rest.remove_prefix(kRnsPrefix.size());
  } else if (t.starts_with(kTcpPrefix)) {
    rest.remove_prefix(kTcpPrefix.size());
  }

  std::optional<Key> identity;
  std::string_view addr = rest;
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    Bytes key;
    try {
      key = crypto::unb32(rest.substr(slash + 1));
    } catch (const Error& e) {
      fail(q() + ": undecodable key: " + e.display());
    }
    if (key.size() != 32)
      fail(q() + ": key is " + std::to_string(key.size()) + " bytes, expected 32");
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    identity = k;
    addr = rest.substr(0, slash);
  } else if (t.starts_with(kTcpPrefix)) {
    fail(q() + ": quop:// address carries no key");
  }

  const auto at = addr.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size())
    fail(q() + " is not a valid address");
  const std::string_view user = addr.substr(0, at);
  const std::string_view host_part = addr.substr(at + 1);

  if (!valid_user(user))
    fail(address::quoted(user) +
         " must be 1-63 bytes of [a-z0-9._-], begin and end with a letter or digit, and contain no "
         "two separators in a row");

  Address a;
  a.user = std::string(user);
  a.scheme = scheme;
  a.identity = identity;

  if (scheme == Scheme::Rns) {
    if (host_part.find(':') != std::string_view::npos)
      fail(q() + ": the :port suffix must not appear on quop+rns://");
    if (!address::is_destination_hash(host_part))
      fail(q() + ": host must be exactly " + std::to_string(kHashLength) +
           " lowercase hexadecimal characters, a Reticulum destination hash");
    a.host = std::string(host_part);
    a.port = 0;
    return a;
  }

  const auto colon = host_part.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && colon + 1 < host_part.size()) {
    const std::string_view digits = host_part.substr(colon + 1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && is_digit(c);
    if (all_digits) {
      const auto port = parse_port(digits);
      if (!port) fail(q() + ": invalid port");
      if (!printable_host(host_part.substr(0, colon))) fail(q() + " is not a valid address");
      a.host = std::string(host_part.substr(0, colon));
      a.port = *port;
      return a;
    }
  }
  if (host_part.find_first_of(":/") != std::string_view::npos || !printable_host(host_part))
    fail(q() + " is not a valid address");
  a.host = std::string(host_part);
  a.port = DEFAULT_PORT;
  return a;
}

std::string Address::short_() const {
  std::string s = user + "@" + host;
  if (scheme == Scheme::Rns) {
    if (port != 0)
      throw Fatal("internal error: entered unreachable code: no port is stored on the rns scheme");
    return s;
  }
  if (port != DEFAULT_PORT) s += ":" + std::to_string(port);
  return s;
}

std::string Address::uri(const Key& key) const {
  const std::string_view prefix = scheme == Scheme::Rns ? kRnsPrefix : kTcpPrefix;
  return std::string(prefix) + short_() + "/" + crypto::b32(key);
}

Address Address::with_dial(std::string host_name) const {
  Address a = *this;
  a.dial = std::move(host_name);
  return a;
}

}  // namespace porvane
