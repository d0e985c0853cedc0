#pragma once
// The Noise channel over TCP: connecting within a deadline with retries, the handshake,
// and request/response framing.
#include <atomic>
#include <chrono>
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
  Deadline,  // the call's own time-out passed (not an error of the system's)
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

using Clock = std::chrono::steady_clock;

// How long one call may wait on the network: until its deadline, or until the caller's cancel
// flag is set. A wait on the socket reads the flag on every pass, however busy the peer keeps
// it, and ends GRACE after it first saw the flag set: a peer that answers at once is still heard
// (the acknowledgement that ends a cancelled batch, for one), one that trickles is not. A passed
// deadline is IoError of kind Deadline; a set flag is Cancelled.
struct Wait {
  static constexpr std::chrono::milliseconds SLICE{50};
  static constexpr std::chrono::milliseconds GRACE{100};
  Clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  // When this wait first saw the flag set.
  mutable std::optional<Clock::time_point> cancel_seen;

  // A deadline `seconds` from now (huge values are clamped, so nothing overflows).
  static Wait in(std::uint64_t seconds, const std::atomic<bool>* cancel = nullptr);
  // Throws Cancelled when the flag is set.
  void check() const;
  // Reads the flag; throws Cancelled once it has been set for GRACE. Otherwise the time this
  // wait may still take before that (Clock::duration::max() while the flag is clear).
  Clock::duration grace_left() const;
  // The time left until the deadline (zero or less: passed).
  Clock::duration left() const { return deadline - Clock::now(); }
};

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
  // Both throw IoError (or Cancelled); an end of stream before n bytes is UnexpectedEof. The
  // whole call, however slowly the peer trickles, ends by the wait's deadline.
  void read_exact(std::uint8_t* out, std::size_t n, const Wait& wait);
  void write_all(ByteView data, const Wait& wait);
  void shutdown_both() noexcept;

 private:
  int fd_ = -1;
};

// Two bytes, big-endian. Throws IoError.
std::uint16_t read_u16_len(Socket& socket, const Wait& wait);

struct Handshake {
  noise::TransportState noise;
  TransportBindValues bind;
};
// The initiator's side of the NX handshake on a connected socket, within one wait.
Handshake handshake(Socket& socket, const Wait& wait);

}  // namespace tcp

class TcpTransport final : public Transport {
 public:
  // `host` is the name actually dialled; only the presence of `pin` matters here. The time-out
  // bounds name resolution, the connect, the handshake, and later each request with its whole
  // response. A set `cancel` flag ends any of these waits with Cancelled.
  static std::unique_ptr<TcpTransport> connect(const std::string& host, std::uint16_t port,
                                               const std::optional<Key>& pin, std::uint64_t timeout,
                                               std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

  Response request(std::uint8_t command, ByteView payload) override;
  const TransportBindValues& bind() const override { return bind_; }
  bool pinned() const override { return pinned_; }
  void close() override;

  // One length-prefixed Noise transport message, decrypted.
  Bytes read_noise(const tcp::Wait& wait);

 private:
  TcpTransport(std::string host, std::uint16_t port, std::uint64_t timeout, tcp::Handshake hs,
               tcp::Socket stream, bool pinned, std::shared_ptr<const std::atomic<bool>> cancel);

  Bytes rx_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::uint64_t timeout_ = 0;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  noise::TransportState noise_;
  TransportBindValues bind_;
  tcp::Socket stream_;
  bool pinned_ = false;
};

}  // namespace porvane
