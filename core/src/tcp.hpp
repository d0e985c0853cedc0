#pragma once
// The Noise channel over TCP: connecting within a deadline with retries, the handshake,
// and request/response framing.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bytes.hpp"
#include "noise.hpp"
#include "transport.hpp"

namespace porvane {

namespace tcp {

// Connection attempts when the server drops the handshake, and the pauses between them.
constexpr int ATTEMPTS = 3;
constexpr int PAUSE_MS[ATTEMPTS - 1] = {500, 1500};

enum class IoKind : std::uint8_t {
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  TimedOut,
  WouldBlock,
  InvalidInput,
  Other,
};

// A socket or resolver failure with the kind that decides whether another attempt is made.
class IoError : public std::runtime_error {
 public:
  IoError(IoKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  static IoError from_errno(int err);
  IoKind kind() const { return kind_; }

 private:
  IoKind kind_;
};

// Reset, aborted, not connected, broken pipe and early end of stream: the server dropped us.
bool retryable(IoKind kind);

// An owned socket; destroying it closes it without a shutdown.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Both throw IoError; an end of stream before n bytes is UnexpectedEof.
  void read_exact(std::uint8_t* out, std::size_t n);
  void write_all(ByteView data);
  void shutdown_both() noexcept;

 private:
  int fd_ = -1;
};

// Two bytes, big-endian. Throws IoError.
std::uint16_t read_u16_len(Socket& socket);

struct Handshake {
  noise::TransportState noise;
  TransportBindValues bind;
};
// The initiator's side of the NX handshake on a connected socket.
Handshake handshake(Socket& socket);

}  // namespace tcp

class TcpTransport final : public Transport {
 public:
  // `host` is the name actually dialled; only the presence of `pin` matters here.
  static std::unique_ptr<TcpTransport> connect(const std::string& host, std::uint16_t port,
                                               const std::optional<Key>& pin, std::uint64_t timeout);

  Response request(std::uint8_t command, ByteView payload) override;
  const TransportBindValues& bind() const override { return bind_; }
  bool pinned() const override { return pinned_; }
  void close() override;

  // One length-prefixed Noise transport message, decrypted.
  Bytes read_noise();

 private:
  TcpTransport(std::string host, tcp::Handshake hs, tcp::Socket stream, bool pinned);

  Bytes rx_;
  std::string host_;
  noise::TransportState noise_;
  TransportBindValues bind_;
  tcp::Socket stream_;
  bool pinned_ = false;
};

}  // namespace porvane
