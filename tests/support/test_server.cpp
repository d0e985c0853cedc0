/*
 * Runs a loopback test server for the voviviza/1 protocol. An acceptor thread hands each TCP
 * connection to its own worker thread. The worker runs the NxResponder handshake, then rebuilds
 * request frames (four-byte length, command byte, payload) from length-prefixed encrypted messages
 * and answers them from an in-memory table of users, keys, tokens and mail. All shared state is
 * guarded by mu_: the users, the request log, the connection list and the fault settings tests set
 * to script, force, cut, slow or drop answers. cv_ wakes waiters on each logged request and each
 * listener change. stop(), also run by the destructor, joins every thread.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

#include "noise_responder.hpp"

namespace porvane::testing {

namespace {

// Bound into every handshake. The same text also starts the labels that ids, MACs and signatures
// are computed over.
constexpr std::string_view kPrologue = "voviviza/1";
// The largest slice of a reply that goes into one encrypted message. Garbage replies are capped at
// this plus 16.
constexpr std::size_t kMaxPlaintext = 65519;
// 1u << 20 is 1048576. A request frame that claims more than this ends the connection.
constexpr std::uint32_t kMaxFrame = 1u << 20;
// The largest FETCH body a response frame can hold.
constexpr std::size_t kMaxBody = kMaxFrame - 2;
// One envelope larger than this could never be fetched back (count, entry header).
constexpr std::size_t kMaxEnvelope = kMaxBody - 2 - 45;
// A connection that says nothing for this long is dropped, so no thread waits forever.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// Poll timeout, so every waiting loop rechecks `stopping` and its idle clock at least every 50 ms.
constexpr int kPollMs = 50;

// Status codes go into the second header byte of each reply frame. The default is kOk, and a
// handler overwrites it on failure.
constexpr std::uint8_t kOk = 0, kMalformed = 1, kUnknownUser = 3, kAuthRequired = 4, kAuthFailed = 5,
                       kTooLarge = 7, kNotPermitted = 9;

// A byte view over the string's own storage, not a copy, so the string must outlive the view.
ByteView sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The parts are hashed back to back with no separators, so {a, b} hashes the same as the single
// part a followed by b.
Key sha256_of(std::initializer_list<ByteView> parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (auto p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  Key out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

// The id depends only on the envelope bytes, so sending the same envelope twice gives the same id.
// cmd_send relies on this to drop duplicates.
Key message_id(ByteView envelope) { return sha256_of({sv("voviviza/1 id"), envelope}); }

// The sizes are checked first, so a short key or signature gives false instead of being handed to
// libsodium.
bool ed25519_ok(ByteView key, ByteView sig, ByteView msg) {
  return key.size() == 32 && sig.size() == 64 &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

// Wall-clock seconds since the epoch. This is the time stamp given to stored mail, which orders
// the mailbox.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Big-endian: 0x0102 becomes bytes 01 02.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Big-endian over eight bytes, in the layout that cmd_fetch uses for entry times.
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A forgiving cursor over a request payload: any short read clears `ok`.
struct Parse {
  ByteView data;
  std::size_t pos = 0;
  bool ok = true;
  ByteView take(std::size_t n) {
    // Written as `size - pos < n` so that a huge n cannot overflow `pos + n`. After one failure
    // every later take returns an empty view.
    if (!ok || data.size() - pos < n) {
      ok = false;
      return {};
    }
    ByteView v = data.subspan(pos, n);
    pos += n;
    return v;
  }
  // Reads `width` bytes as a big-endian number: num(2) over 01 02 gives 258. After a short read,
  // take returns nothing, so the result is 0 and ok is false.
  std::uint64_t num(std::size_t width) {
    std::uint64_t v = 0;
    for (std::uint8_t b : take(width)) v = (v << 8) | b;
    return v;
  }
  // After a short read this returns a default-constructed key, and ok stays false for the caller
  // to check.
  Key key() {
    Key k{};
    ByteView v = take(32);
    if (ok) std::memcpy(k.data(), v.data(), 32);
    return k;
  }
  // Every byte must be consumed, so trailing bytes make a request malformed just as missing ones
  // do.
  bool at_end() const { return ok && pos == data.size(); }
};

}  // namespace

// ---- connection I/O --------------------------------------------------------------------------

struct TestServer::Conn {
  // One-based position in conns_, set at accept. Requests are logged under this number.
  std::size_t number = 0;
  // finish sets this to -1 under mu_, so stop() and the Die fault never shut down a descriptor
  // that is already closed.
  int fd = -1;
  std::optional<std::string> user;  // set by a successful AUTH
  // Set by a scripted reply that stands for several answers. The requests it covers are logged but
  // get nothing back.
  std::size_t swallow = 0;          // requests whose answer was already sent
  // This connection's handshake hash. It is recorded only for a fault-free handshake, and AUTH
  // signatures must cover it.
  Key hash{};
};

namespace {

// Reads exactly n bytes; false on end of stream, error, idleness or stop.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stopping) {
  // Idleness is counted from the last byte received, not from the start, so a slow but steady
  // sender is never dropped.
  auto last = std::chrono::steady_clock::now();
  std::size_t got = 0;
  while (got < n) {
    if (stopping.load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollMs);
    // An interrupted poll falls through to the timeout branch below and simply polls again.
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) {
      if (std::chrono::steady_clock::now() - last > kIdleLimit) return false;
      continue;
    }
    const ssize_t k = ::recv(fd, out + got, n - got, 0);
    // recv returning 0 means the peer closed its side in order.
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(k);
    last = std::chrono::steady_clock::now();
  }
  return true;
}

// Loops until the whole buffer is sent. MSG_NOSIGNAL turns a write to a vanished peer into an
// error return instead of a SIGPIPE.
bool write_all(int fd, ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t k = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(k);
  }
  return true;
}

// One byte at a time, `interval` apart; false when the peer is gone or the server stops.
bool trickle_all(int fd, ByteView data, std::chrono::milliseconds interval, const std::atomic<bool>& stopping) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The first byte goes out at once. Each later byte waits `interval`, sleeping in 5 ms steps so
    // that a stop is noticed promptly.
    if (i > 0) {
      const auto until = std::chrono::steady_clock::now() + interval;
      while (std::chrono::steady_clock::now() < until) {
        if (stopping.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!write_all(fd, data.subspan(i, 1))) return false;
  }
  return true;
}

// A message is a two-byte big-endian length followed by that many bytes. A zero length gives an
// empty message, because read_exact with n = 0 succeeds at once.
bool read_message(int fd, Bytes& out, const std::atomic<bool>& stopping) {
  std::uint8_t len[2];
  if (!read_exact(fd, len, 2, stopping)) return false;
  out.resize((std::size_t{len[0]} << 8) | len[1]);
  return read_exact(fd, out.data(), out.size(), stopping);
}

// Adds the two-byte length. The answer is trickled only when both an interval and a stop flag are
// given, otherwise it is written in one go.
bool write_message(int fd, ByteView msg, const std::optional<std::chrono::milliseconds>& trickle = std::nullopt,
                   const std::atomic<bool>* stopping = nullptr) {
  Bytes out;
  put16(out, static_cast<std::uint16_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  if (trickle && stopping) return trickle_all(fd, out, *trickle, *stopping);
  return write_all(fd, out);
}

// A listening socket on 127.0.0.1 at `port` (0: an ephemeral one), or -1. The address may be
// reused so that a server that went down can listen on its old port again at once.
int open_listener(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of any child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to the loopback address only, so only local clients can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closing now sends a reset instead of an orderly end of stream.
void arm_reset(int fd) {
  // Linger on with a zero timeout makes close() abort the connection with a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------------

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  // libsodium must be initialised before the random and key calls below.
  if (sodium_init() < 0) throw std::runtime_error("test server: libsodium");
  // A fixed secret gives a known static key across server instances. Otherwise a fresh random one
  // is made.
  if (options_.static_secret) {
    static_secret_ = *options_.static_secret;
  } else {
    randombytes_buf(static_secret_.data(), static_secret_.size());
  }
  // The public key is used by the handshake and also signed over by REGISTER requests.
  static_public_ = x25519_base(static_secret_);

  // Port 0 lets the kernel choose. getsockname below reads the choice back, and accept_loop reuses
  // that port when the server is revived.
  listen_fd_ = open_listener(0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // A self-pipe: one byte written to wake_[1] makes the acceptor's poll return at once, to stop or
  // to close and reopen the listener.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: pipe");
  }
  // The acceptor starts last, once every member it reads is ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // exchange makes stop() idempotent: only the first call, whether from a test or the destructor,
  // does the work.
  if (stopping_.exchange(true)) return;
  const std::uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
  // The acceptor is joined first so that no new worker can appear while the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // Shutting sockets down makes blocked reads in workers fail, so their loops end.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Workers are joined outside the lock, because each worker's finish takes mu_ and joining
    // under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    ::close(fd);
    fd = -1;
  }
}

void TestServer::accept_loop() {
  while (!stopping_.load()) {
    int listener;
    {
      // The listener belongs to this thread: it closes it while the server is down and opens
      // it again on the same port when revived.
      std::lock_guard lock(mu_);
      // While down_, the listener is closed so that connection attempts are refused. Once revived,
      // a new one is bound to the same port, which SO_REUSEADDR allows at once. Either change is
      // announced on cv_ for revive().
      if (down_ && listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        cv_.notify_all();
      } else if (!down_ && listen_fd_ < 0) {
        listen_fd_ = open_listener(port_);
        if (listen_fd_ >= 0) cv_.notify_all();
      }
      // A copy is taken under the lock. poll ignores a negative descriptor, so while down only the
      // wake pipe is watched.
      listener = listen_fd_;
    }
    pollfd p[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, kPollMs);
    // Drains the wake bytes so the next poll blocks again. When stopping, the loop exits anyway.
    if (r > 0 && (p[1].revents & POLLIN) && !stopping_.load()) {
      std::uint8_t sink[16];
      (void)!::read(wake_[0], sink, sizeof sink);
    }
    // Timeouts also loop, so the down_ and stopping checks above run at least every kPollMs.
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY sends small writes such as trickled bytes and split messages immediately.
    const int one = 1;  // answers go out at once, however they are cut
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // down_ may have been set between poll and accept. Such a connection is reset instead of being
    // served.
    if (down_) {  // slipped in while the server went down
      arm_reset(fd);
      ::close(fd);
      continue;
    }
    // Connections are never removed from conns_, so the number is the count of all connections
    // accepted so far: the first is 1.
    conns_.push_back(conn);
    conn->number = conns_.size();
    // The worker holds its own shared_ptr, so the Conn stays alive as long as either side uses it.
    workers_.emplace_back([this, conn] { serve(conn); });
  }
}

void TestServer::serve(std::shared_ptr<Conn> conn) {
  const int fd = conn->fd;
  HandshakeFault fault;
  Bytes hs_payload;
  std::optional<std::chrono::milliseconds> hs_trickle;
  {
    std::lock_guard lock(mu_);
    fault = handshake_fault_;
    hs_payload = handshake_payload_;
    // The handshake is trickled only when trickling is not limited to one command.
    if (!trickle_command_) hs_trickle = trickle_;
  }
  // Closes under mu_ and marks the Conn closed, so a concurrent stop() or Die never shuts down a
  // number the system may have reused.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    ::close(fd);
    conn->fd = -1;
  };

  Bytes msg1;
  if (fault == HandshakeFault::Silent) {
    // Read whatever comes and never answer, until the client gives up.
    std::uint8_t sink[256];
    // Byte by byte until the client closes, goes idle for kIdleLimit, or the server stops.
    while (read_exact(fd, sink, 1, stopping_)) {
    }
    return finish();
  }
  // The first message is read before the Close and Reset faults act, so the client sees the
  // failure after it has sent.
  if (!read_message(fd, msg1, stopping_)) return finish();
  if (fault == HandshakeFault::Close) return finish();
  if (fault == HandshakeFault::Reset) {
    arm_reset(fd);
    return finish();
  }

  NxResponder noise(sv(kPrologue), static_secret_);
  // LowOrderKey makes the responder present a default key as its static key.
  if (fault == HandshakeFault::LowOrderKey) noise.present_static(Key{});
  try {
    noise.read_message_1(msg1);
    Bytes msg2 = noise.write_message_2(hs_payload);
    // Short truncates the reply to 40 bytes.
    if (fault == HandshakeFault::Short) msg2.resize(40);
    // Only a fault-free handshake is recorded, so handshake_hashes() lists only connections that
    // completed one.
    if (fault == HandshakeFault::None) {
      // Recorded before the reply goes out, so a client that has finished can already see it.
      conn->hash = noise.handshake_hash();
      std::lock_guard lock(mu_);
      hashes_.push_back(conn->hash);
    }
    // After a failed write, or a handshake that was meant to be broken, the server never answers.
    // It waits for the client to leave so the client decides when the connection ends.
    if (!write_message(fd, msg2, hs_trickle, &stopping_) || fault == HandshakeFault::Short || fault == HandshakeFault::LowOrderKey) {
      // Without a usable handshake nothing more can follow; wait for the client to leave.
      std::uint8_t sink[1];
      while (read_exact(fd, sink, 1, stopping_)) {
      }
      return finish();
    }
  } catch (const std::exception&) {
    return finish();
  }

  // rx persists across loop passes, so bytes decrypted beyond one frame start the next request.
  Bytes rx;
  Bytes msg;
  for (;;) {
    // Reassemble one request frame from as many Noise messages as it takes.
    std::vector<std::size_t> pieces;
    // Reads and decrypts whole messages until at least `need` plaintext bytes are buffered. An end
    // of stream or a failed decryption gives false.
    auto fill = [&](std::size_t need) {
      while (rx.size() < need) {
        if (!read_message(fd, msg, stopping_)) return false;
        try {
          Bytes pt = noise.decrypt(msg);
          pieces.push_back(pt.size());
          rx.insert(rx.end(), pt.begin(), pt.end());
        } catch (const std::exception&) {
          return false;
        }
      }
      return true;
    };
    if (!fill(4)) break;
    // The big-endian length counts the command byte and payload but not the length field itself.
    const std::uint32_t length = (std::uint32_t{rx[0]} << 24) | (std::uint32_t{rx[1]} << 16) |
                                 (std::uint32_t{rx[2]} << 8) | rx[3];
    // At least the command byte must be present, so a zero length, like one above kMaxFrame, drops
    // the connection.
    if (length < 1 || length > kMaxFrame) break;  // not a frame this protocol can carry
    if (!fill(std::size_t{length} + 4)) break;
    const std::uint8_t command = rx[4];
    // With length 3, the command is rx[4], the payload is rx[5] and rx[6], and seven bytes are
    // erased from rx.
    Bytes payload(rx.begin() + 5, rx.begin() + 4 + length);
    rx.erase(rx.begin(), rx.begin() + 4 + length);

    Bytes reply;
    bool split;
    std::optional<std::chrono::milliseconds> trickle;
    std::optional<ReplyFault> broken;
    std::size_t cut = 0;
    {
      std::lock_guard lock(mu_);
      // Every frame is logged and waiters are woken, including ones that are swallowed, broken or
      // scripted.
      requests_.push_back(ServerRequest{conn->number, command, payload, pieces});
      cv_.notify_all();
      split = split_;
      // A per-command trickle applies only to that command's replies. Without a command filter it
      // applies to all.
      if (!trickle_command_ || *trickle_command_ == command) trickle = trickle_;
      if (conn->swallow > 0) {
        --conn->swallow;
        // continue releases the lock and skips any answer.
        continue;
      }
      // skip lets that many matching requests through before the fault fires. With skip 2 the
      // third matching request gets it. The break then clears itself, so it fires once, and
      // broken_ counts how many have fired.
      if (reply_break_ && (!reply_break_->command || *reply_break_->command == command)) {
        if (reply_break_->skip > 0) {
          --reply_break_->skip;
        } else {
          broken = reply_break_->fault;
          cut = reply_break_->cut;
          reply_break_.reset();
          ++broken_;
        }
      }
      // These faults still run the command, so its effect on server state happens even though the
      // answer is lost or cut.
      const bool runs = broken == ReplyFault::RunThenClose || broken == ReplyFault::CutFrame ||
                        broken == ReplyFault::CutWire;
      if (broken == ReplyFault::Die) {
        // Down at once: the listener refuses from now on (the acceptor closes it) and every
        // connection, this one included, ends.
        down_ = true;
        // Shutting down the listener wakes the acceptor, which closes it. Shutting down every
        // connection makes all workers, this one too, leave their loops.
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        for (auto& c : conns_) {
          if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        }
        const std::uint8_t one = 1;
        (void)!::write(wake_[1], &one, 1);
      }
      // Precedence: a broken reply first, then a scripted one, then a forced status, then the real
      // handler. Broken faults outside `runs` never run the command.
      if (broken) {
        if (runs) {
          std::uint8_t status = kOk;
          Bytes body = handle(*conn, command, payload, status);
          // ignored_byte_ goes up with each framed reply, so the first header byte differs from
          // reply to reply.
          reply = frame(status, body, ++ignored_byte_);
        }
      } else if (!scripted_.empty()) {
        // Scripted plaintext is sent exactly as given, with no frame added around it.
        Scripted s = std::move(scripted_.front());
        scripted_.pop_front();
        reply = std::move(s.plaintext);
        // answers = 3 covers this request and swallows the next two. A value of 0 is treated like
        // 1.
        conn->swallow = s.answers > 0 ? s.answers - 1 : 0;
      } else if (forced_status_ && (!forced_command_ || *forced_command_ == command)) {
        // The body is sent with the forced status so a test can check that the client does not use
        // a body when the status is not kOk.
        reply = frame(*forced_status_, sv("junk that must not be read"), ++ignored_byte_);
      } else {
        std::uint8_t status = kOk;
        Bytes body = handle(*conn, command, payload, status);
        reply = frame(status, body, ++ignored_byte_);
      }
    }
    if (broken == ReplyFault::Garbage) {
      // Random bytes, capped in size, are sent as one length-prefixed message that is not
      // encrypted. The connection then goes on, and a cut of 0 sends an empty message.
      Bytes junk(std::min(cut, kMaxPlaintext + 16));
      if (!junk.empty()) randombytes_buf(junk.data(), junk.size());  // an empty vector has no buffer
      if (!write_message(fd, junk)) break;
      continue;
    }
    // No answer is sent. RunThenClose and Die drop the connection after running the command.
    if (broken == ReplyFault::Close || broken == ReplyFault::RunThenClose || broken == ReplyFault::Die) break;
    if (broken == ReplyFault::Reset) {
      arm_reset(fd);
      break;
    }
    // CutFrame shortens the plaintext to `cut` bytes before encryption, so each message that is
    // sent decrypts correctly but the frame is incomplete.
    if (broken == ReplyFault::CutFrame) reply.resize(std::min(cut, reply.size()));
    // Split mode sends one byte per encrypted message: a 10-byte reply becomes 10 messages.
    const std::size_t piece = split ? 1 : kMaxPlaintext;
    Bytes wire;  // what a CutWire answer would have been in full
    bool sent = true;
    // Stops at the first failed write.
    for (std::size_t off = 0; sent && off < reply.size(); off += piece) {
      const std::size_t n = std::min(piece, reply.size() - off);
      const Bytes msg = noise.encrypt(ByteView(reply).subspan(off, n));
      // CutWire builds the full framed wire image of every message, so the cut below can fall
      // anywhere, even inside a length field or ciphertext.
      if (broken == ReplyFault::CutWire) {
        put16(wire, static_cast<std::uint16_t>(msg.size()));
        wire.insert(wire.end(), msg.begin(), msg.end());
      } else {
        sent = write_message(fd, msg, trickle, &stopping_);
      }
    }
    // Only the first `cut` bytes of that image are written.
    if (broken == ReplyFault::CutWire) write_all(fd, ByteView(wire).first(std::min(cut, wire.size())));
    // CutFrame and CutWire end the connection after their partial answer. Garbage has already
    // continued above.
    if (!sent || broken) break;  // a cut answer ends the connection
  }
  finish();
}

void TestServer::set_trickle(std::optional<std::chrono::milliseconds> interval, std::optional<std::uint8_t> command) {
  std::lock_guard lock(mu_);
  trickle_ = interval;
  // The command filter is kept only while an interval is set, so clearing the interval also clears
  // the filter.
  trickle_command_ = interval ? command : std::nullopt;
}

// Length = body size + 2 for the ignored byte and the status. A 3-byte body gives 00 00 00 05, the
// ignored byte, the status, then the body.
Bytes TestServer::frame(std::uint8_t status, ByteView body, std::uint8_t ignored) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(body.size() + 2));
  out.push_back(ignored);
  out.push_back(status);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- commands (called with the lock held) ----------------------------------------------------

Bytes TestServer::handle(Conn& conn, std::uint8_t command, ByteView payload, std::uint8_t& status) {
  // An unknown command byte gets kMalformed with an empty body, and the connection goes on.
  switch (command) {
    case 0: return cmd_auth(conn, payload, status);
    case 1: return cmd_resolve(payload, status);
    case 2: return cmd_send(payload, status);
    case 3: return cmd_fetch(conn, payload, status);
    case 4: return cmd_delete(conn, payload, status);
    case 5: return cmd_register(payload, status);
    default: status = kMalformed; return {};
  }
}

Bytes TestServer::cmd_auth(Conn& conn, ByteView p, std::uint8_t& status) {
  // Layout: name length (1 byte), name, key (32), signature (64), replace flag (1), token count
  // (2), then 32 bytes per token.
  Parse in{p};
  const std::size_t n = in.num(1);
  const std::string user = to_string(in.take(n));
  const Key key = in.key();
  const ByteView sig = in.take(64);
  const std::uint64_t replace = in.num(1);
  const std::size_t count = in.num(2);
  std::vector<Key> tokens;
  // Stops early when the payload runs short. at_end then reports it as malformed.
  for (std::size_t i = 0; in.ok && i < count; ++i) tokens.push_back(in.key());
  // The replace flag must be exactly 0 or 1.
  if (!in.at_end() || replace > 1) {
    status = kMalformed;
    return {};
  }
  auto it = users_.find(user);
  if (it == users_.end()) {
    status = kUnknownUser;
    return {};
  }
  // The signature covers the label and this connection's handshake hash, so it is valid only on
  // the connection it was made for.
  Bytes signed_part(sv("voviviza/1 auth").begin(), sv("voviviza/1 auth").end());
  signed_part.insert(signed_part.end(), conn.hash.begin(), conn.hash.end());
  // Only the user's latest key may authenticate. Keys that were rotated away are refused.
  if (key != it->second.keys.back() || !ed25519_ok(key, sig, signed_part)) {
    status = kAuthFailed;
    return {};
  }
  conn.user = user;
  // replace = 1 overwrites the stored tokens, even with an empty list. replace = 0 keeps them. The
  // reply gives the number of tokens now stored.
  if (replace == 1) it->second.tokens = std::move(tokens);
  Bytes out;
  put16(out, static_cast<std::uint16_t>(it->second.tokens.size()));
  return out;
}

Bytes TestServer::cmd_resolve(ByteView p, std::uint8_t& status) {
  // Payload: name length (1 byte), then the name.
  Parse in{p};
  const std::size_t n = in.num(1);
  const std::string user = to_string(in.take(n));
  if (!in.at_end()) {
    status = kMalformed;
    return {};
  }
  auto it = users_.find(user);
  if (it == users_.end()) {
    status = kUnknownUser;
    return {};
  }
  const User& u = it->second;
  // Reply: the latest key, a chain count capped at 255, then each certificate from the start of
  // the chain up to that count.
  Bytes out(u.keys.back().begin(), u.keys.back().end());
  out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(u.chain.size(), 255)));
  for (std::size_t i = 0; i < u.chain.size() && i < 255; ++i) out.insert(out.end(), u.chain[i].begin(), u.chain[i].end());
  return out;
}

// Matches any key the user has ever held, not only the latest. It returns the first match in the
// map's name order.
TestServer::User* TestServer::find_user_by_key(const Key& key) {
  for (auto& [name, u] : users_) {
    if (std::find(u.keys.begin(), u.keys.end(), key) != u.keys.end()) return &u;
  }
  return nullptr;
}

// Ordered by time, then id. cmd_fetch pages through this order with its (time, id) cursor.
void TestServer::sort_mail(User& u) {
  std::sort(u.mail.begin(), u.mail.end(),
            [](const ServerEntry& a, const ServerEntry& b) { return std::tie(a.time, a.id) < std::tie(b.time, b.id); });
}

Bytes TestServer::cmd_send(ByteView p, std::uint8_t& status) {
  Parse in{p};
  // Payload: MAC length (0 or 32), the MAC, then everything else is the envelope.
  const std::size_t m = in.num(1);
  const ByteView mac = in.take(m);
  if (!in.ok || (m != 0 && m != 32)) {
    status = kMalformed;
    return {};
  }
  const ByteView envelope = p.subspan(in.pos);
  if (envelope.size() < 69 + 16 || std::memcmp(envelope.data(), "QUOP", 4) != 0 || envelope[4] != 1) {
    status = kMalformed;
    return {};
  }
  if (envelope.size() > kMaxEnvelope) {
    status = kTooLarge;  // it could never be handed out again
    return {};
  }
  Key recipient{};
  // The recipient key is taken from bytes 5 to 36 of the envelope.
  std::memcpy(recipient.data(), envelope.data() + 5, 32);
  User* u = find_user_by_key(recipient);
  if (!u) {
    status = kUnknownUser;
    return {};
  }
  const Key id = message_id(envelope);
  // Tier 1 by default. Tier 0 when the MAC equals HMAC-SHA256, keyed with any one of the
  // recipient's tokens, over the "voviviza/1 mac" label and the message id.
  std::uint8_t tier = 1;
  if (m == 32) {
    for (const Key& token : u->tokens) {
      Key expect{};
      Bytes msg(sv("voviviza/1 mac").begin(), sv("voviviza/1 mac").end());
      msg.insert(msg.end(), id.begin(), id.end());
      crypto_auth_hmacsha256(expect.data(), msg.data(), msg.size(), token.data());
      // sodium_memcmp compares in constant time.
      if (sodium_memcmp(expect.data(), mac.data(), 32) == 0) {
        tier = 0;
        break;
      }
    }
  }
  // A repeated envelope is not stored again, and its first time and tier are kept. The id is still
  // returned with kOk.
  const bool known = std::any_of(u->mail.begin(), u->mail.end(), [&](const ServerEntry& e) { return e.id == id; });
  if (!known) {
    u->mail.push_back(ServerEntry{id, unix_now(), tier, Bytes(envelope.begin(), envelope.end())});
    sort_mail(*u);
  }
  return Bytes(id.begin(), id.end());
}

Bytes TestServer::cmd_fetch(Conn& conn, ByteView p, std::uint8_t& status) {
  if (!conn.user) {
    status = kAuthRequired;
    return {};
  }
  Parse in{p};
  // Payload: the cursor time (8 bytes) and id (32). Only entries strictly after the cursor in
  // (time, id) order are returned.
  const std::uint64_t after_time = in.num(8);
  const Key after_id = in.key();
  if (!in.at_end()) {
    status = kMalformed;
    return {};
  }
  User& u = users_[*conn.user];
  Bytes entries;
  std::uint16_t count = 0;
  for (const ServerEntry& e : u.mail) {
    if (std::tie(e.time, e.id) <= std::tie(after_time, after_id)) continue;
    // At most batch_size entries, and never more than the two-byte count can hold.
    if (count >= options_.batch_size || count == 0xFFFF) break;
    // Each entry takes 45 bytes of header: id 32, time 8, tier 1 and envelope length 4, followed
    // by the envelope itself.
    const std::size_t size = 45 + e.envelope.size();
    // The first entry is always taken. Later ones only while the count and entries stay within
    // kMaxBody.
    if (count > 0 && 2 + entries.size() + size > kMaxBody) break;
    entries.insert(entries.end(), e.id.begin(), e.id.end());
    put64(entries, e.time);
    entries.push_back(e.tier);
    put32(entries, static_cast<std::uint32_t>(e.envelope.size()));
    entries.insert(entries.end(), e.envelope.begin(), e.envelope.end());
    ++count;
  }
  Bytes out;
  put16(out, count);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

Bytes TestServer::cmd_delete(Conn& conn, ByteView p, std::uint8_t& status) {
  if (!conn.user) {
    status = kAuthRequired;
    return {};
  }
  Parse in{p};
  // Payload: a two-byte count, then 32 bytes per id.
  const std::size_t count = in.num(2);
  std::vector<Key> ids;
  for (std::size_t i = 0; in.ok && i < count; ++i) ids.push_back(in.key());
  if (!in.at_end()) {
    status = kMalformed;
    return {};
  }
  User& u = users_[*conn.user];
  std::uint16_t removed = 0;
  // Ids that are not in the mailbox are skipped. Each removal is logged in `deleted`, and the
  // reply gives how many were removed.
  for (const Key& id : ids) {
    auto it = std::find_if(u.mail.begin(), u.mail.end(), [&](const ServerEntry& e) { return e.id == id; });
    if (it == u.mail.end()) continue;
    u.mail.erase(it);
    u.deleted.push_back(id);
    ++removed;
  }
  Bytes out;
  put16(out, removed);
  return out;
}

Bytes TestServer::cmd_register(ByteView p, std::uint8_t& status) {
  // Layout: name length and name, key (32), signature (64), invite length and invite, certificate
  // length (0 or 200) and certificate. A 200-byte certificate must come with an empty invite.
  Parse in{p};
  const std::size_t n = in.num(1);
  const ByteView user_bytes = in.take(n);
  const Key key = in.key();
  const ByteView sig = in.take(64);
  const std::size_t c = in.num(1);
  const std::string invite = to_string(in.take(c));
  const std::size_t r = in.num(1);
  const ByteView cert = in.take(r);
  if (!in.at_end() || (r != 0 && r != 200) || (r == 200 && c != 0)) {
    status = kMalformed;
    return {};
  }
  const std::string user = to_string(user_bytes);
  // The signature covers the label, this server's static public key, the name and the new key, so
  // it binds the request to this server.
  Bytes signed_part(sv("voviviza/1 register").begin(), sv("voviviza/1 register").end());
  signed_part.insert(signed_part.end(), static_public_.begin(), static_public_.end());
  signed_part.insert(signed_part.end(), user_bytes.begin(), user_bytes.end());
  signed_part.insert(signed_part.end(), key.begin(), key.end());
  if (!ed25519_ok(key, sig, signed_part)) {
    status = kAuthFailed;
    return {};
  }
  auto it = users_.find(user);
  if (r == 0) {
    // The invite is checked only for a new registration, and only when the options set a code.
    if (options_.invite_code && invite != *options_.invite_code) {
      status = kNotPermitted;
      return {};
    }
    // Registering again with the same latest key is a no-op that succeeds. A different key gets
    // kNotPermitted.
    if (it != users_.end()) {
      if (it->second.keys.back() != key) status = kNotPermitted;  // the name is taken
      return {};
    }
    users_[user].keys.push_back(key);
    return {};
  }
  // A rotation: the certificate hands the current key over to `key`, signed by both.
  if (it == users_.end()) {
    status = kUnknownUser;
    return {};
  }
  User& u = it->second;
  Key old_key{}, new_key{};
  // Certificate layout: old key (32), new key (32), time (8), then signatures by the old key and
  // the new key (64 each), 200 bytes in all.
  std::memcpy(old_key.data(), cert.data(), 32);
  std::memcpy(new_key.data(), cert.data() + 32, 32);
  Bytes rotate(sv("voviviza/1 rotate").begin(), sv("voviviza/1 rotate").end());
  rotate.insert(rotate.end(), user_bytes.begin(), user_bytes.end());
  rotate.insert(rotate.end(), cert.begin(), cert.begin() + 72);  // old key, new key, time
  // Both keys must sign the same bytes: the label, the name and the first 72 certificate bytes.
  // The old key must be the current one, and the new key must be the one sent.
  if (old_key != u.keys.back() || new_key != key || !ed25519_ok(old_key, cert.subspan(72, 64), rotate) ||
      !ed25519_ok(new_key, cert.subspan(136, 64), rotate)) {
    status = kAuthFailed;
    return {};
  }
  // A user can have at most 16 rotations in the chain.
  if (u.chain.size() >= 16) {
    status = kNotPermitted;
    return {};
  }
  u.chain.emplace_back(cert.begin(), cert.end());
  u.keys.push_back(key);
  return {};
}

// ---- state and observations --------------------------------------------------------------------

void TestServer::add_user(const std::string& name, const Key& key) {
  std::lock_guard lock(mu_);
  // Replaces any user of that name with a fresh record holding just this key.
  users_[name] = User{{key}, {}, {}, {}, {}};
}

bool TestServer::has_user(const std::string& name) const {
  std::lock_guard lock(mu_);
  return users_.count(name) > 0;
}

std::optional<Key> TestServer::user_key(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  // The latest key, which is the one AUTH accepts and RESOLVE returns.
  return it->second.keys.back();
}

std::vector<Key> TestServer::user_keys(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? std::vector<Key>{} : it->second.keys;
}

std::vector<Bytes> TestServer::chain(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? std::vector<Bytes>{} : it->second.chain;
}

void TestServer::set_chain(const std::string& name, std::vector<Bytes> certs) {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range for an unknown name, and the same holds for the setters below.
  users_.at(name).chain = std::move(certs);
}

std::vector<Key> TestServer::tokens(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? std::vector<Key>{} : it->second.tokens;
}

void TestServer::set_tokens(const std::string& name, std::vector<Key> tokens) {
  std::lock_guard lock(mu_);
  users_.at(name).tokens = std::move(tokens);
}

Key TestServer::inject(const std::string& name, ByteView envelope, std::uint8_t tier,
                       std::optional<std::uint64_t> time) {
  // Bypasses every SEND check. The time defaults to now, and the caller chooses the tier.
  const Key id = message_id(envelope);
  inject_entry(name, ServerEntry{id, time.value_or(unix_now()), tier, Bytes(envelope.begin(), envelope.end())});
  return id;
}

void TestServer::inject_entry(const std::string& name, ServerEntry entry) {
  std::lock_guard lock(mu_);
  User& u = users_.at(name);
  u.mail.push_back(std::move(entry));
  // Sorted so that an injected entry with any time falls into fetch order.
  sort_mail(u);
}

std::vector<ServerEntry> TestServer::mailbox(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? std::vector<ServerEntry>{} : it->second.mail;
}

std::vector<Key> TestServer::deleted(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? std::vector<Key>{} : it->second.deleted;
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(mu_);
  // Counts every connection accepted since the start, because entries are never removed.
  return conns_.size();
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Key> TestServer::handshake_hashes() const {
  std::lock_guard lock(mu_);
  return hashes_;
}

bool TestServer::wait_for_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  // cv_ is notified on each logged request. The result is true once at least n requests are logged
  // within the timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void TestServer::set_handshake_fault(HandshakeFault fault) {
  std::lock_guard lock(mu_);
  // Read when a connection starts, so it applies to connections made after this call.
  handshake_fault_ = fault;
}

void TestServer::set_handshake_payload(Bytes payload) {
  std::lock_guard lock(mu_);
  handshake_payload_ = std::move(payload);
}

void TestServer::set_split_responses(bool on) {
  std::lock_guard lock(mu_);
  split_ = on;
}

void TestServer::force_status(std::optional<std::uint8_t> status, std::optional<std::uint8_t> command) {
  std::lock_guard lock(mu_);
  // A null status turns forcing off. A null command forces the status for every command.
  forced_status_ = status;
  forced_command_ = command;
}

void TestServer::script_reply(Bytes plaintext, std::size_t answers) {
  std::lock_guard lock(mu_);
  // Replies are queued first in, first out. Each answers the next request not already taken by a
  // break or a swallow.
  scripted_.push_back(Scripted{std::move(plaintext), answers});
}

void TestServer::set_batch_size(std::size_t n) {
  std::lock_guard lock(mu_);
  // Takes effect on the next FETCH of any connection.
  options_.batch_size = n;
}

void TestServer::break_reply(ReplyBreak fault) {
  std::lock_guard lock(mu_);
  // Replaces any break still pending. It fires once, on the first matching request after its skip
  // count.
  reply_break_ = fault;
}

std::size_t TestServer::broken_replies() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void TestServer::revive() {
  std::unique_lock lock(mu_);
  if (!down_) return;
  // First the acceptor drops the old listener, then it opens a new one on the same port.
  const auto limit = std::chrono::seconds(5);
  // The acceptor must close the old listener before down_ is cleared. Otherwise it would keep the
  // shut-down socket and never bind a new one. A stop also ends the wait.
  const bool closed = cv_.wait_for(lock, limit, [&] { return listen_fd_ < 0 || stopping_.load(); });
  down_ = false;
  const std::uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
  // Waits for the new listener on the same port, and throws if either wait ran past five seconds.
  if (!closed || !cv_.wait_for(lock, limit, [&] { return listen_fd_ >= 0 || stopping_.load(); })) {
    throw std::runtime_error("test server: cannot listen on its port again");
  }
}

bool TestServer::down() const {
  std::lock_guard lock(mu_);
  return down_;
}

}  // namespace porvane::testing
