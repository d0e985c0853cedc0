#include "tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "error.hpp"

namespace porvane {

namespace tcp {

namespace {

// Far beyond any useful time-out, and small enough that no clock arithmetic overflows.
constexpr std::uint64_t kMaxTimeoutSeconds = 100ull * 365 * 24 * 3600;

IoError timed_out() { return IoError(IoKind::TimedOut, "connection timed out"); }

std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kMaxTimeoutSeconds));
}

// Waits until the socket is ready for `events`, in slices. The cancel flag is read on every
// pass: a peer that sends a byte every few milliseconds never lets a slice go by empty.
void wait_ready(int fd, short events, const Wait& wait) {
  for (;;) {
    const auto grace = wait.grace_left();
    const auto left = wait.left();
    if (left <= Clock::duration::zero()) throw IoError(IoKind::Deadline, "no answer in time");
    const auto slice = std::min<Clock::duration>({left, grace, Wait::SLICE});
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw IoError::from_errno(errno);
  }
}

}  // namespace

Wait Wait::in(std::uint64_t seconds, const std::atomic<bool>* cancel) {
  return Wait{Clock::now() + clamp_seconds(seconds), cancel, std::nullopt};
}

void Wait::check() const {
  if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

Clock::duration Wait::grace_left() const {
  if (!cancel_seen) {
    if (!cancel || !cancel->load(std::memory_order_relaxed)) return Clock::duration::max();
    cancel_seen = Clock::now();
  }
  const auto left = *cancel_seen + GRACE - Clock::now();
  if (left <= Clock::duration::zero()) throw Cancelled();
  return left;
}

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

void Socket::read_exact(std::uint8_t* out, std::size_t n, const Wait& wait) {
  std::size_t got = 0;
  while (got < n) {
    wait_ready(fd_, POLLIN, wait);
    const ssize_t r = ::recv(fd_, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      throw IoError(IoKind::UnexpectedEof, "unexpected end of file");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw IoError::from_errno(errno);
    }
  }
}

void Socket::write_all(ByteView data, const Wait& wait) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    wait_ready(fd_, POLLOUT, wait);
    // No SIGPIPE: a peer that went away is an ordinary, retryable error.
    const ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw IoError::from_errno(errno);
    }
  }
}

void Socket::shutdown_both() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::uint16_t read_u16_len(Socket& socket, const Wait& wait) {
  std::uint8_t b[2];
  socket.read_exact(b, 2, wait);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

namespace {

void write_message(Socket& socket, ByteView message, const Wait& wait) {
  Bytes out;
  out.reserve(2 + message.size());
  put_u16(out, static_cast<std::uint16_t>(message.size()));
  append(out, message);
  socket.write_all(out, wait);
}

}  // namespace

Handshake handshake(Socket& socket, const Wait& wait) {
  noise::Initiator initiator;
  write_message(socket, initiator.write_message_1(), wait);

  const std::uint16_t n = read_u16_len(socket, wait);
  Bytes reply(n);
  socket.read_exact(reply.data(), n, wait);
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
  Resolved() = default;
  Resolved(Resolved&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  Resolved& operator=(Resolved&&) = delete;
  ~Resolved() {
    if (list) freeaddrinfo(list);
  }
};

// What a lookup on the helper thread hands back; whoever lets go of it last frees the list.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;
  Resolved resolved;
};

void lookup(const std::string& host, const std::string& service, Lookup& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  const int err = errno;
  std::lock_guard lock(out.mu);
  out.rc = rc;
  out.err = err;
  out.resolved.list = list;
  out.done = true;
  out.cv.notify_all();
}

// The system resolver, within the wait. A numeric address needs no lookup. A name is looked up
// on a helper thread: the resolver has no time-out of its own, and a thread stuck in it is left
// to finish by itself. Throws IoError: kind Deadline when the wait ran out, InvalidInput with
// the resolver's text when the name does not resolve.
Resolved resolve(const std::string& host, std::uint16_t port, const Wait& wait) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  Resolved numeric;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric.list) == 0) return numeric;

  auto shared = std::make_shared<Lookup>();
  try {
    std::thread([shared, host, service] { lookup(host, service, *shared); }).detach();
  } catch (const std::system_error&) {
    lookup(host, service, *shared);  // no thread to spare: wait for the resolver itself
  }
  std::unique_lock lock(shared->mu);
  while (!shared->done) {
    const auto left = wait.left();
    if (left <= Clock::duration::zero()) throw IoError(IoKind::Deadline, "no answer in time");
    if (shared->cv.wait_for(lock, std::min<Clock::duration>(left, Wait::SLICE)) == std::cv_status::timeout) {
      wait.check();
    }
  }
  if (shared->rc != 0) {
    if (shared->rc == EAI_SYSTEM) throw IoError::from_errno(shared->err);
    throw IoError(IoKind::InvalidInput, gai_strerror(shared->rc));
  }
  return std::move(shared->resolved);
}

// Connects one address within the wait; throws IoError ("connection timed out" at the deadline).
Socket connect_one(const addrinfo& ai, const Wait& wait) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (s.fd() < 0) throw IoError::from_errno(errno);
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) throw IoError::from_errno(errno);
    try {
      wait_ready(s.fd(), POLLOUT, wait);
    } catch (const IoError& e) {
      if (e.kind() == IoKind::Deadline) throw timed_out();
      throw;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw IoError::from_errno(errno);
    if (err != 0) throw IoError::from_errno(err);
  }
  // The socket stays non-blocking: every read and write waits in poll, within its deadline.
  return s;
}

// The pause between attempts, cut short by a cancel.
void pause(std::chrono::milliseconds length, const std::atomic<bool>* cancel) {
  const Wait wait{Clock::now() + length, cancel, std::nullopt};
  for (auto left = wait.left(); left > Clock::duration::zero(); left = wait.left()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(left, Wait::SLICE));
    wait.check();
  }
}

// What the caller sees of an I/O failure after connecting: a passed deadline says so, every
// other failure keeps the system's text.
Error io_error(const IoError& e, const std::string& host, std::uint16_t port, std::uint64_t timeout) {
  if (e.kind() != IoKind::Deadline) return Error::Io(e.what());
  return Error::Io(host + ":" + std::to_string(port) + ": no answer within " +
                   std::to_string(std::min(timeout, kMaxTimeoutSeconds)) + " s");
}

}  // namespace

}  // namespace tcp

TcpTransport::TcpTransport(std::string host, std::uint16_t port, std::uint64_t timeout, tcp::Handshake hs,
                           tcp::Socket stream, bool pinned, std::shared_ptr<const std::atomic<bool>> cancel)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      cancel_(std::move(cancel)),
      noise_(std::move(hs.noise)),
      bind_(hs.bind),
      stream_(std::move(stream)),
      pinned_(pinned) {}

std::unique_ptr<TcpTransport> TcpTransport::connect(const std::string& host, std::uint16_t port,
                                                    const std::optional<Key>& pin, std::uint64_t timeout,
                                                    std::shared_ptr<const std::atomic<bool>> cancel) {
  const std::atomic<bool>* flag = cancel.get();
  std::string last_refusal;
  for (int attempt = 1; attempt <= tcp::ATTEMPTS; ++attempt) {
    // 1. Resolve; a failure is final.
    const tcp::Resolved resolved = [&] {
      try {
        return tcp::resolve(host, port, tcp::Wait::in(timeout, flag));
      } catch (const tcp::IoError& e) {
        if (e.kind() != tcp::IoKind::Deadline) throw Error::Unreachable(host, port, e.what());
        throw Error::Unreachable(host, port,
                                 "the name was not resolved within " +
                                     std::to_string(std::min(timeout, tcp::kMaxTimeoutSeconds)) + " s");
      }
    }();

    // 2-4. Connect within the deadline; a connect failure is final too.
    const tcp::Wait connecting = tcp::Wait::in(timeout, flag);
    std::optional<tcp::Socket> socket;
    std::optional<tcp::IoError> last;
    for (const addrinfo* ai = resolved.list; ai != nullptr; ai = ai->ai_next) {
      if (connecting.left() <= tcp::Clock::duration::zero()) {
        last = tcp::timed_out();
        break;
      }
      try {
        socket = tcp::connect_one(*ai, connecting);
        break;
      } catch (const tcp::IoError& e) {
        last = e;
      }
    }
    if (!socket) {
      if (!last) last = tcp::IoError(tcp::IoKind::InvalidInput, "no addresses to connect to");
      throw Error::Unreachable(host, port, last->what());
    }

    // 5-6. The handshake, bounded as a whole by the time-out.
    try {
      tcp::Handshake hs = tcp::handshake(*socket, tcp::Wait::in(timeout, flag));
      return std::unique_ptr<TcpTransport>(
          new TcpTransport(host, port, timeout, std::move(hs), std::move(*socket), pin.has_value(), cancel));
    } catch (const tcp::IoError& e) {
      if (!tcp::retryable(e.kind())) throw tcp::io_error(e, host, port, timeout);
      last_refusal = e.what();
    }
    // 8. Dropped mid-handshake: the socket closes here; pause, then try again.
    socket.reset();
    if (attempt < tcp::ATTEMPTS) tcp::pause(std::chrono::milliseconds(tcp::PAUSE_MS[attempt - 1]), flag);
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

  // One deadline for the request and its whole response, however the server paces its bytes.
  const tcp::Wait wait = tcp::Wait::in(timeout_, cancel_.get());
  try {
    Bytes wire;
    for (std::size_t off = 0; off < frame.size(); off += noise::MAX_PLAINTEXT) {
      const std::size_t len = std::min(noise::MAX_PLAINTEXT, frame.size() - off);
      const Bytes ct = noise_.encrypt(ByteView(frame).subspan(off, len));
      wire.clear();
      put_u16(wire, static_cast<std::uint16_t>(ct.size()));
      append(wire, ct);
      stream_.write_all(wire, wait);
    }
  } catch (const tcp::IoError& e) {
    throw tcp::io_error(e, host_, port_, timeout_);
  }

  while (rx_.size() < 5) append(rx_, read_noise(wait));
  const std::uint32_t length = (std::uint32_t{rx_[0]} << 24) | (std::uint32_t{rx_[1]} << 16) |
                               (std::uint32_t{rx_[2]} << 8) | std::uint32_t{rx_[3]};
  if (length < MIN_RESPONSE_LENGTH || length > MAX_RESPONSE_LENGTH) {
    throw Error::Other("server sent a frame of length " + std::to_string(length));
  }
  const std::size_t total = std::size_t{length} + 4;
  while (rx_.size() < total) append(rx_, read_noise(wait));

  Response r;
  r.status = rx_[5];
  r.body.assign(rx_.begin() + 6, rx_.begin() + static_cast<std::ptrdiff_t>(total));
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
  return r;
}

Bytes TcpTransport::read_noise(const tcp::Wait& wait) {
  try {
    const std::uint16_t n = tcp::read_u16_len(stream_, wait);
    Bytes msg(n);
    stream_.read_exact(msg.data(), n, wait);
    return noise_.decrypt(msg);
  } catch (const tcp::IoError& e) {
    throw tcp::io_error(e, host_, port_, timeout_);
  }
}

void TcpTransport::close() { stream_.shutdown_both(); }

}  // namespace porvane
