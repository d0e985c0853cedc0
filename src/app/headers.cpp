/*
 * Turns what the user types into checked values: compose header lines and the whole header set,
 * subjects, root seeds in hex or base32, server keys and message ids. It also makes new draft ids
 * and the text shown for a core error. Each parser returns an Outcome, so a refusal reaches the
 * caller as a failure text; base32 errors thrown by the crypto layer are caught and explained.
 * Seed bytes in temporary buffers are zeroed before they go.
 */
#include "headers.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "crypto.hpp"
#include "text.hpp"

namespace porvane::ops {
namespace {

// Folds only A to Z, so the result never depends on the locale and leaves UTF-8 bytes as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Decodes exactly 64 hex digits; false when the text is anything else.
bool decode_hex32(std::string_view text, Key& out) {
  // Checking the length and every digit first means unhex only ever sees 64 well-formed digits, so
  // exactly 32 bytes are copied into out.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  Bytes b;
  if (!unhex(text, b)) return false;
  std::copy(b.begin(), b.end(), out.begin());
  secure_zero(b);
  return true;
}

}  // namespace

Outcome<std::optional<Header>> header_row(std::string_view line) {
  using R = Outcome<std::optional<Header>>;
  auto t = text::trim(line);
  if (t.empty()) return R(std::optional<Header>{});
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return Failure{"a header is `Key: value` \u2014 the colon is missing"};
  auto key = text::trim(t.substr(0, colon));
  auto rest = t.substr(colon + 1);
  // Compared after folding, so "Subject" or "REPLY-TO" is refused as well.
  static const std::array<std::string_view, 4> reserved{"accept", "subject", "reply-to", "in-reply-to"};
  for (auto r : reserved)
    if (fold(key) == r) return Failure{std::string(key) + " is attached by the client and cannot be set"};
  bool key_ok = !key.empty() && key.size() <= 64;
  // Once key_ok is false it stays false; a key such as "X_Y" fails at the underscore.
  for (char c : key) key_ok = key_ok && is_key_char(c);
  if (!key_ok) return Failure{"keys are 1-64 characters of letters, digits and dashes"};
  // Only the value needs this check: the key's allowed characters already exclude line breaks.
  if (has_line_break(rest)) return Failure{"a value must stay on one line"};
  return R(std::optional<Header>{Header{std::string(key), std::string(text::trim(rest))}});
}

Outcome<> validate_headers(const HeaderList& headers) {
  std::set<std::string> seen;
  for (const auto& [key, value] : headers)
    if (!seen.insert(fold(key)).second) return Failure{key + " is set twice"};
  std::size_t bytes = 0;
  // Each header costs "key: value" plus a line feed, e.g. key "A" and value "b" give 1 + 2 + 1 + 1
  // = 5 bytes.
  for (const auto& [key, value] : headers) bytes += key.size() + 2 + value.size() + 1;
  if (bytes > HEADER_BUDGET) return Failure{"the headers exceed the frontmatter budget"};
  if (headers.size() > HEADER_LINES) return Failure{"too many headers"};
  return {};
}

std::vector<std::string> reply_rows(const HeaderList& headers) {
  std::vector<std::string> rows;
  for (const auto& [key, value] : headers) {
    // Each received header goes back through header_row, so a reserved key, a bad key or a
    // multi-line value is dropped rather than carried into the reply.
    auto row = header_row(key + ": " + value);
    if (row.ok() && row.value()) rows.push_back(row.value()->first + ": " + row.value()->second);
  }
  return rows;
}

Outcome<> check_subject(std::string_view subject) {
  // A line break inside the subject would start a header line of the sender's choosing.
  if (has_line_break(text::trim(subject))) return Failure{"a subject must stay on one line"};
  return {};
}

bool no_identity(ByteView seed) {
  return std::all_of(seed.begin(), seed.end(), [](std::uint8_t b) { return b == 0; });
}

Outcome<SecretKey> parse_seed(std::string_view input) {
  auto t = text::trim(input);
  SecretKey seed;
  // Hex is tried first; only text that is not exactly 64 hex digits is decoded as base32.
  if (!decode_hex32(t, seed.get())) {
    Bytes b;
    try {
      b = crypto::unb32(t);
    } catch (const Error& e) {
      return Failure{explain(e)};
    }
    if (b.size() != 32) {
      secure_zero(b);
      return Failure{"a seed is 32 bytes"};
    }
    std::copy(b.begin(), b.end(), seed.get().begin());
    secure_zero(b);
  }
  // Checked after either decoding, so a zero seed is refused in both forms.
  if (no_identity(seed.get())) return Failure{std::string(ZERO_SEED)};
  return seed;
}

Outcome<Key> parse_key(std::string_view input) {
  Bytes b;
  try {
    b = crypto::unb32(text::trim(input));
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
  if (b.size() != 32) return Failure{"keys are 32 bytes of base32"};
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Outcome<Key> hex32(std::string_view text) {
  Key k{};
  if (!decode_hex32(text, k)) return Failure{"message ids are 64 hex characters"};
  return k;
}

std::string b32_hex(ByteView bytes) { return hex(bytes); }

// The 8 random bytes become 16 lowercase hex digits.
std::string draft_id() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_bytes(b.data(), b.size());
  return b32_hex(b);
}

std::string explain(const Error& error) { return error.display(); }

}  // namespace porvane::ops
