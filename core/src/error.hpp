#pragma once
// The one error type of the core library. Core functions report failure by throwing an
// Error; impossible conditions throw Fatal instead, which a background task catches at its top.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace porvane {

class Error : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Malformed = 0, BadVersion, UnknownUser, AuthRequired, AuthFailed, QuotaExceeded, TooLarge,
    RateLimited, NotPermitted, Internal, UnknownStatus, NoPinnedKey, PinMismatch, KeyChanged,
    NotRegistered, ChainLimit, SchemaVersion, Unreachable, HandshakeRefused, Storage, Noise, Io,
    Other,
  };

  // One constructor per variant, named as the variant.
  static Error Malformed(std::string op) { return status_error(Kind::Malformed, std::move(op)); }
  static Error BadVersion(std::string op) { return status_error(Kind::BadVersion, std::move(op)); }
  static Error UnknownUser(std::string op) { return status_error(Kind::UnknownUser, std::move(op)); }
  static Error AuthRequired(std::string op) { return status_error(Kind::AuthRequired, std::move(op)); }
  static Error AuthFailed(std::string op) { return status_error(Kind::AuthFailed, std::move(op)); }
  static Error QuotaExceeded(std::string op) { return status_error(Kind::QuotaExceeded, std::move(op)); }
  static Error TooLarge(std::string op) { return status_error(Kind::TooLarge, std::move(op)); }
  static Error RateLimited(std::string op) { return status_error(Kind::RateLimited, std::move(op)); }
  static Error NotPermitted(std::string op) { return status_error(Kind::NotPermitted, std::move(op)); }
  static Error Internal(std::string op) { return status_error(Kind::Internal, std::move(op)); }
  static Error UnknownStatus(std::string op, std::uint8_t status);
  static Error NoPinnedKey(std::string host, std::uint16_t port);
  static Error PinMismatch(std::string host, std::uint16_t port, const Key& pinned, const Key& presented);
  static Error KeyChanged(std::string who, const Key& known, const Key& offered);
  static Error NotRegistered();
  static Error ChainLimit(std::uint32_t index);
  static Error SchemaVersion(std::int32_t found, std::int32_t expected);
  static Error Unreachable(std::string host, std::uint16_t port, std::string source);
  static Error HandshakeRefused(std::string host, std::uint16_t port, std::uint64_t attempts, std::string source);
  static Error Storage(std::string source);
  static Error Noise(std::string source);
  static Error Io(std::string source);
  static Error Other(std::string text);

  // Status byte 1..10 as its refusal variant.
  static Error status_error(Kind k, std::string op);

  Kind kind() const { return kind_; }
  // The fixed display text of the variant, the only thing the rest of the system shows.
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // Fields; each variant fills the ones it carries, the rest stay empty.
  std::string op;
  std::uint8_t status = 0;
  std::string host;
  std::uint16_t port = 0;
  Key pinned{}, presented{};
  std::string who;
  Key known{}, offered{};
  // KeyChanged: a verified rotation chain links the offered key to the contact's current key, so
  // it is an earlier key of the correspondent, never one to take on purpose.
  bool retired = false;
  std::uint32_t index = 0;
  std::int32_t found = 0, expected = 0;
  std::uint64_t attempts = 0;
  std::string source;  // text of the wrapped database, Noise or I/O error
  std::string text;

 private:
  explicit Error(Kind k) : kind_(k) {}
  void render();
  Kind kind_;
  std::string display_;
};

// An impossible condition ("store mutex poisoned", "clock before 1970", ...).
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace error {

// Status 0 is success; 1..10 give the matching refusal, anything else UnknownStatus.
void expect_ok(std::uint8_t status, std::string_view op);

// The host alone for the default port, else host ":" port.
std::string host_port(std::string_view host, std::uint16_t port);

}  // namespace error
}  // namespace porvane
