#include "tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "error.hpp"

namespace porvane {

namespace tcp {

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any useful time-out, and small enough that no clock arithmetic overflows.
constexpr std::uint64_t kMaxTimeoutSeconds = 100ull * 365 * 24 * 3600;

IoError timed_out() { return IoError(IoKind::TimedOut, "connection timed out"); }

}  // namespace

IoError IoError::from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ECONNRESET: kind = IoKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoKind::ConnectionAborted; break;
    case ENOTCONN: kind = IoKind::NotConnected; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    default:
      if (err == EAGAIN || err == EWOULDBLOCK) kind = IoKind::WouldBlock;
      break;
  }
  return IoError(kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

bool retryable(IoKind kind) {
  switch (kind) {
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      throw IoError(IoKind::UnexpectedEof, "unexpected end of file");
    } else if (errno != EINTR) {
      throw IoError::from_errno(errno);
    }
  }
}

void Socket::write_all(ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // No SIGPIPE: a peer that went away is an ordinary, retryable error.
    const ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
    } else if (errno != EINTR) {
      throw IoError::from_errno(errno);
    }
  }
}

void Socket::shutdown_both() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::uint16_t read_u16_len(Socket& socket) {
  std::uint8_t b[2];
  socket.read_exact(b, 2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

namespace {

void write_message(Socket& socket, ByteView message) {
  Bytes out;
  out.reserve(2 + message.size());
  put_u16(out, static_cast<std::uint16_t>(message.size()));
  append(out, message);
  socket.write_all(out);
}

}  // namespace

Handshake handshake(Socket& socket) {
  noise::Initiator initiator;
  write_message(socket, initiator.write_message_1());

  const std::uint16_t n = read_u16_len(socket);
  Bytes reply(n);
  socket.read_exact(reply.data(), n);
  (void)initiator.read_message_2(reply);  // the server's payload means nothing to us

  if (!initiator.finished()) throw Error::Other("handshake did not complete");
  if (!initiator.remote_static()) throw Error::Other("server sent no static key");
  const Key hash = initiator.handshake_hash();
  TransportBindValues bind = TransportBindValues::tcp(hash, *initiator.remote_static());
  return Handshake{initiator.split(), bind};
}

namespace {

struct Resolved {
  addrinfo* list = nullptr;
  ~Resolved() {
    if (list) freeaddrinfo(list);
  }
};

// Connects one address within `remaining`; throws IoError.
Socket connect_one(const addrinfo& ai, Clock::duration remaining) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (s.fd() < 0) throw IoError::from_errno(errno);
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) throw IoError::from_errno(errno);
    const auto until = Clock::now() + remaining;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) throw timed_out();
      pollfd p{s.fd(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r > 0) break;
      if (r == 0) throw timed_out();
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw IoError::from_errno(errno);
    if (err != 0) throw IoError::from_errno(err);
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw IoError::from_errno(errno);
  return s;
}

void set_timeouts(Socket& s, std::uint64_t seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::min(seconds, kMaxTimeoutSeconds));
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw IoError::from_errno(errno);
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw IoError::from_errno(errno);
}

}  // namespace

}  // namespace tcp

TcpTransport::TcpTransport(std::string host, tcp::Handshake hs, tcp::Socket stream, bool pinned)
    : host_(std::move(host)),
      noise_(std::move(hs.noise)),
      bind_(hs.bind),
      stream_(std::move(stream)),
      pinned_(pinned) {}

std::unique_ptr<TcpTransport> TcpTransport::connect(const std::string& host, std::uint16_t port,
                                                    const std::optional<Key>& pin, std::uint64_t timeout) {
  using tcp::Clock;
  const auto budget = std::chrono::seconds(std::min(timeout, tcp::kMaxTimeoutSeconds));
  std::string last_refusal;
  for (int attempt = 1; attempt <= tcp::ATTEMPTS; ++attempt) {
    // 1. Resolve; a failure is final.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    tcp::Resolved resolved;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolved.list);
    if (rc != 0) {
      const std::string text = rc == EAI_SYSTEM ? tcp::IoError::from_errno(errno).what() : gai_strerror(rc);
      throw Error::Unreachable(host, port, text);
    }

    // 2-4. Connect within the deadline; a connect failure is final too.
    const auto deadline = Clock::now() + budget;
    std::optional<tcp::Socket> socket;
    std::optional<tcp::IoError> last;
    for (const addrinfo* ai = resolved.list; ai != nullptr; ai = ai->ai_next) {
      const auto now = Clock::now();
      if (now >= deadline) {
        last = tcp::timed_out();
        break;
      }
      try {
        socket = tcp::connect_one(*ai, deadline - now);
        break;
      } catch (const tcp::IoError& e) {
        last = e;
      }
    }
    if (!socket) {
      if (!last) last = tcp::IoError(tcp::IoKind::InvalidInput, "no addresses to connect to");
      throw Error::Unreachable(host, port, last->what());
    }

    // 5-6. Time-outs for the life of the connection, then the handshake.
    try {
      tcp::set_timeouts(*socket, timeout);
      tcp::Handshake hs = tcp::handshake(*socket);
      return std::unique_ptr<TcpTransport>(
          new TcpTransport(host, std::move(hs), std::move(*socket), pin.has_value()));
    } catch (const tcp::IoError& e) {
      if (!tcp::retryable(e.kind())) throw Error::Io(e.what());
      last_refusal = e.what();
    }
    // 8. Dropped mid-handshake: the socket closes here; pause, then try again.
    socket.reset();
    if (attempt < tcp::ATTEMPTS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(tcp::PAUSE_MS[attempt - 1]));
    }
  }
  throw Error::HandshakeRefused(host, port, tcp::ATTEMPTS, last_refusal);
}

Response TcpTransport::request(std::uint8_t command, ByteView payload) {
  if (payload.size() > MAX_REQUEST_PAYLOAD) throw Error::Other("request exceeds the maximum frame size");
  Bytes frame;
  frame.reserve(payload.size() + 5);
  put_u32(frame, static_cast<std::uint32_t>(payload.size() + 1));
  put_u8(frame, command);
  append(frame, payload);

  try {
    Bytes wire;
    for (std::size_t off = 0; off < frame.size(); off += noise::MAX_PLAINTEXT) {
      const std::size_t len = std::min(noise::MAX_PLAINTEXT, frame.size() - off);
      const Bytes ct = noise_.encrypt(ByteView(frame).subspan(off, len));
      wire.clear();
      put_u16(wire, static_cast<std::uint16_t>(ct.size()));
      append(wire, ct);
      stream_.write_all(wire);
    }

    while (rx_.size() < 5) append(rx_, read_noise());
    const std::uint32_t length = (std::uint32_t{rx_[0]} << 24) | (std::uint32_t{rx_[1]} << 16) |
                                 (std::uint32_t{rx_[2]} << 8) | std::uint32_t{rx_[3]};
    if (length < MIN_RESPONSE_LENGTH || length > MAX_RESPONSE_LENGTH) {
      throw Error::Other("server sent a frame of length " + std::to_string(length));
    }
    const std::size_t total = std::size_t{length} + 4;
    while (rx_.size() < total) append(rx_, read_noise());

    Response r;
    r.status = rx_[5];
    r.body.assign(rx_.begin() + 6, rx_.begin() + static_cast<std::ptrdiff_t>(total));
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
    return r;
  } catch (const tcp::IoError& e) {
    throw Error::Io(e.what());
  }
}

Bytes TcpTransport::read_noise() {
  try {
    const std::uint16_t n = tcp::read_u16_len(stream_);
    Bytes msg(n);
    stream_.read_exact(msg.data(), n);
    return noise_.decrypt(msg);
  } catch (const tcp::IoError& e) {
    throw Error::Io(e.what());
  }
}

void TcpTransport::close() { stream_.shutdown_both(); }

}  // namespace porvane
