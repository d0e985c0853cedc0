#pragma once
// Checking what the user types: extra header lines, seeds, server keys and message ids, and the
// one way a core error becomes text. Pure functions: no store, no network, no model.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "message.hpp"

namespace porvane::ops {

// The text an operation fails with; the component shows it in the status line.
struct Failure {
  std::string text;
};

// A value or a failure text.
template <class T = void>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Only meaningful when !ok().
  const std::string& failure() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

// Success, or a failure text.
template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure.text)) {}
  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& failure() const { return *failure_; }

 private:
  std::optional<std::string> failure_;
};

// One extra header line: (key as written, value).
using Header = std::pair<std::string, std::string>;

// Limits of the extra lines, set below the header block's 64 lines and 4096 bytes so that the
// client's own four lines still fit.
inline constexpr std::size_t HEADER_BUDGET = 3584;
inline constexpr std::size_t HEADER_LINES = 60;

// One compose header line: nothing for a blank line, else the trimmed key and value.
Outcome<std::optional<Header>> header_row(std::string_view line);
// The whole set before sending: no key twice (ASCII case folded), the byte budget, the line count.
Outcome<> validate_headers(const HeaderList& headers);
// The lines "key: value" of an opened message's headers that a reply may carry over.
std::vector<std::string> reply_rows(const HeaderList& headers);
// A subject that is sent as typed (trimmed) must not break the header block it goes into.
Outcome<> check_subject(std::string_view subject);

// Whether the seed is all zero bytes: that seed stands in for a missing one, and anyone could
// derive its secret keys, so it is never signed, sealed or exported with, nor taken from a file or
// a typed text.
bool no_identity(ByteView seed);

// A root seed as 64 hex digits or base32 text; 32 zero bytes are refused with ZERO_SEED.
inline constexpr std::string_view ZERO_SEED = "a seed of 32 zero bytes cannot be used: anyone can derive its keys";
Outcome<SecretKey> parse_seed(std::string_view text);
// A server key as base32 text.
Outcome<Key> parse_key(std::string_view text);
// A message id: exactly 64 hex digits, not trimmed.
Outcome<Key> hex32(std::string_view text);
// Lowercase hex, two digits per byte.
std::string b32_hex(ByteView bytes);
// A new draft id: 8 random bytes as 16 hex digits.
std::string draft_id();

// A core error as the application shows it: its display text, unchanged.
std::string explain(const Error& error);

}  // namespace porvane::ops
