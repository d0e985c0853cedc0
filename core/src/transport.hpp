#pragma once
// One connection to a mail server, as the server commands see it.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "bytes.hpp"

namespace porvane {

// Largest request payload; the frame's length field is then 2^20.
constexpr std::size_t MAX_REQUEST_PAYLOAD = (std::size_t{1} << 20) - 1;
// Valid length fields of a response frame (they count the ignored byte and the status).
constexpr std::uint32_t MIN_RESPONSE_LENGTH = 2;
constexpr std::uint32_t MAX_RESPONSE_LENGTH = std::uint32_t{1} << 20;

// What authentication and registration signatures are bound to.
struct TransportBindValues {
  Key handshake_hash{};
  Key server_static{};

  // Fails "handshake hash not 32 bytes" unless the hash is exactly 32 bytes.
  static TransportBindValues tcp(ByteView handshake_hash, const Key& server_static);
};

struct Response {
  Bytes body;
  std::uint8_t status = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One command and payload out, the status byte and body back. The status is not interpreted.
  virtual Response request(std::uint8_t command, ByteView payload) = 0;
  virtual const TransportBindValues& bind() const = 0;
  // Whether a pinned key existed for the server when the connection was made.
  virtual bool pinned() const = 0;
  // Shuts the connection down in both directions; failures are ignored.
  virtual void close() = 0;
};

// Thrown when the caller's cancel flag ended a wait on the network. The connection is then in
// an unknown state and is not used again.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Reads the fields of a response body. A field past the end fails
// "truncated response from server"; done() fails "trailing bytes in response".
class BodyReader : public Reader {
 public:
  explicit BodyReader(ByteView body) : Reader(body, "truncated response from server") {}
  void done() const;
};

}  // namespace porvane
