// Reassembly of response frames from Noise transport messages (TcpTransport::request). There is
// no seam that takes bytes without a socket, so a loopback server in this process completes a
// real handshake and then sends what the input describes, as a sequence of pieces:
//   two bytes big-endian: bit 15 set = corrupt this message's tag, bits 0-14 = plaintext length;
//   then that many plaintext bytes (fewer when the input ends), sent as one Noise message;
//   a corrupt piece without plaintext goes out as a message shorter than its tag;
// after the last piece the server ends its side of the stream. The client sends up to eight
// requests on the connection; every response, and the error that ends the exchange, must be
// what an independent model of the framing predicts from the same pieces.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "client.hpp"
#include "common.hpp"
#include "noise.hpp"
#include "noise_responder.hpp"
#include "tcp.hpp"

using namespace porvane;

namespace {

struct Piece {
  Bytes plain;
  bool corrupt = false;
};

std::vector<Piece> pieces_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const unsigned head = static_cast<unsigned>(data[i] << 8 | data[i + 1]);
    i += 2;
    const std::size_t len = std::min<std::size_t>(head & 0x7FFF, size - i);
    out.push_back({Bytes(data + i, data + i + len), (head & 0x8000) != 0});
    i += len;
  }
  return out;
}

// ---- the loopback server ---------------------------------------------------------------------

int listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fuzz::check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
                "response: cannot listen on the loopback interface", std::strerror(errno));
    bound = ntohs(a.sin_port);
  }
  port = bound;
  return fd;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_message(int fd, ByteView m) {
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(m.size()));
  append(out, m);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t r = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// One connection: the handshake, every piece, the end of our side; then it waits for the client
// to go away, so that nothing it sent is answered with a reset.
void serve(int listen_fd, const std::vector<Piece>& pieces) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  try {
    testing::NxResponder noise(view(noise::PROLOGUE), fuzz::server_static());
    std::uint8_t len[2];
    Bytes m1;
    bool ok = read_exact(fd, len, 2);
    if (ok) {
      m1.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
      ok = read_exact(fd, m1.data(), m1.size());
    }
    if (ok) {
      noise.read_message_1(m1);
      ok = write_message(fd, noise.write_message_2({}));
    }
    for (std::size_t i = 0; ok && i < pieces.size(); ++i) {
      Bytes ct = noise.encrypt(pieces[i].plain);
      if (pieces[i].corrupt) ct.back() ^= 0x01;
      if (pieces[i].corrupt && pieces[i].plain.empty()) ct.pop_back();
      ok = write_message(fd, ct);
    }
    ::shutdown(fd, SHUT_WR);
    std::uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  } catch (const std::exception& e) {
    ::close(fd);
    fuzz::fail("response: the loopback server failed", e.what());
  }
  ::close(fd);
}

// ---- the model of the framing ------------------------------------------------------------------

struct Expected {
  enum class Kind { Response, EndOfStream, BadTag, BadLength } kind;
  Response response;
  std::uint32_t length = 0;
};

class Model {
 public:
  explicit Model(const std::vector<Piece>& pieces) : pieces_(pieces) {}

  Expected next() {
    while (rx_.size() < 5)
      if (auto k = pull()) return {*k, {}, 0};
    const std::uint32_t length = static_cast<std::uint32_t>(rx_[0]) << 24 | static_cast<std::uint32_t>(rx_[1]) << 16 |
                                 static_cast<std::uint32_t>(rx_[2]) << 8 | rx_[3];
    if (length < 2 || length > (1u << 20)) return {Expected::Kind::BadLength, {}, length};
    while (rx_.size() < std::size_t{length} + 4)
      if (auto k = pull()) return {*k, {}, 0};
    Expected e{Expected::Kind::Response, {}, length};
    e.response.status = rx_[5];
    e.response.body.assign(rx_.begin() + 6, rx_.begin() + 4 + length);
    rx_.erase(rx_.begin(), rx_.begin() + 4 + length);
    return e;
  }

 private:
  std::optional<Expected::Kind> pull() {
    if (next_ == pieces_.size()) return Expected::Kind::EndOfStream;
    const Piece& p = pieces_[next_++];
    if (p.corrupt) return Expected::Kind::BadTag;
    append(rx_, p.plain);
    return std::nullopt;
  }

  const std::vector<Piece>& pieces_;
  std::size_t next_ = 0;
  Bytes rx_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Piece> pieces = pieces_of(data, size);
  std::uint16_t port = 0;
  const int listen_fd = listener(port);
  std::thread server(serve, listen_fd, std::cref(pieces));

  {
    std::unique_ptr<TcpTransport> t;
    try {
      t = TcpTransport::connect("127.0.0.1", port, std::nullopt, 10);
    } catch (const Error& e) {
      server.join();
      fuzz::fail("response: cannot connect to the loopback server", e.display());
    }

    Model model(pieces);
    const Bytes payload = client::fetch_payload(0, Key{});
    for (int i = 0; i < 8; ++i) {
      const Expected want = model.next();
      try {
        const Response got = t->request(client::command::FETCH, payload);
        fuzz::check(want.kind == Expected::Kind::Response, "request: a response where the model has none");
        fuzz::check(got.status == want.response.status && got.body == want.response.body,
                    "request: not the response of the frame");
      } catch (const Error& e) {
        switch (want.kind) {
          case Expected::Kind::Response:
            fuzz::unexpected(e, "request (a whole frame was sent)");
          case Expected::Kind::EndOfStream:
            if (e.kind() != Error::Kind::Io) fuzz::unexpected(e, "request (end of stream)");
            break;
          case Expected::Kind::BadTag:
            if (e.kind() != Error::Kind::Noise) fuzz::unexpected(e, "request (a corrupt message)");
            break;
          case Expected::Kind::BadLength:
            if (e.kind() != Error::Kind::Other ||
                e.display() != "server sent a frame of length " + std::to_string(want.length))
              fuzz::unexpected(e, "request (a frame length out of range)");
            break;
        }
        break;
      }
    }
  }  // the transport goes: the server sees the end of the stream
  server.join();
  return 0;
}
