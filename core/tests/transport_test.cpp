/*
 * Integration tests for TcpTransport against an in-process TestServer on loopback. They cover the
 * Noise handshake and its binding values, how request frames are cut into Noise messages, and the
 * limits on response frame lengths. They also cover reassembly of split or joined responses, the
 * retry policy of connect, time-outs and cancellation, and the error kinds and texts each failure
 * gives. Most tests dial with the helper below, script or break the server's next reply, then
 * compare what the client returned or threw with what the server recorded. A few drive the
 * lower-level tcp functions on a raw socket to see errors that the retry loop would hide.
 */
#include "tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "bytes_support.hpp"
#include "error.hpp"
#include "test_server.hpp"

using namespace porvane;
using porvane::testing::HandshakeFault;
using porvane::testing::TestServer;

namespace {

// Connects to the test server with a time-out in seconds, five by default, and an optional
// expected static key; without a key the transport reports pinned() as false.
std::unique_ptr<TcpTransport> dial(const TestServer& s, std::uint64_t timeout = 5,
                                   std::optional<Key> pin = std::nullopt) {
  return TcpTransport::connect(TestServer::HOST, s.port(), pin, timeout);
}

using porvane::testing::error_of;

constexpr std::uint8_t kUnknownCommand = 0x77;  // the server answers it with status 1

}  // namespace

TEST(Transport, HandshakeBindsToTheServersKeyAndHash) {
  TestServer server;
  auto t = dial(server);
  // Both ends must agree on the server's static key and the handshake hash; the server records one
  // hash per completed handshake.
  EXPECT_EQ(t->bind().server_static, server.static_key());
  ASSERT_EQ(server.handshake_hashes().size(), 1u);
  EXPECT_EQ(t->bind().handshake_hash, server.handshake_hashes()[0]);
  EXPECT_FALSE(t->pinned());
  auto pinned = dial(server, 5, server.static_key());
  EXPECT_TRUE(pinned->pinned());
  EXPECT_NE(pinned->bind().handshake_hash, t->bind().handshake_hash);  // fresh ephemeral keys
}

TEST(Transport, RequestFramesAreCutInto65519BytePieces) {
  TestServer server;
  auto t = dial(server);
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> pieces;
  };
  // The largest request frame is 16 full pieces of 65519 bytes plus 276, 1048580 bytes in all,
  // which is MAX_REQUEST_PAYLOAD plus the 5 bytes of length and command.
  std::vector<std::size_t> largest(16, 65519);
  largest.push_back(276);
  const Case cases[] = {
      {0, {5}},                  // length 1, then the command byte
      {65514, {65519}},          // a frame of 65519 bytes: one full Noise message
      {65515, {65519, 1}},       // 65520 bytes: two
      {MAX_REQUEST_PAYLOAD, largest},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].payload);
    Bytes payload(cases[i].payload);
    // The pattern shifts with the case index, so a piece that is lost, doubled or reordered
    // changes the payload the server reassembles.
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 31 + i);
    const Response r = t->request(kUnknownCommand, payload);
    EXPECT_EQ(r.status, 1);
    // requests() accumulates over the whole connection, so case i is checked against entry i.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].command, kUnknownCommand);
    EXPECT_EQ(seen[i].payload, payload);
    EXPECT_EQ(seen[i].pieces, cases[i].pieces);
  }
}

TEST(Transport, OversizedRequestIsRefusedWithNothingWritten) {
  TestServer server;
  auto t = dial(server);
  // One byte past the limit must throw before anything is encrypted or sent.
  const Error e = error_of([&] { t->request(kUnknownCommand, Bytes(MAX_REQUEST_PAYLOAD + 1)); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_EQ(e.display(), "request exceeds the maximum frame size");
  // Nothing went out: the channel is still in step and the server saw only the next request.
  EXPECT_EQ(t->request(kUnknownCommand, to_bytes("x")).status, 1);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, to_bytes("x"));
}

TEST(Transport, ResponseFrameLengths) {
  struct Case {
    std::uint32_t length;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, "server sent a frame of length 0"},
      {1, "server sent a frame of length 1"},
      {2, nullptr},
      {1048577, "server sent a frame of length 1048577"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    TestServer server;
    auto t = dial(server);
    Bytes plain;
    put_u32(plain, c.length);
    // The declared length counts this byte and the status byte, so 2 is the smallest length, with
    // an empty body; 0, 1 and 1048577 are rejected.
    plain.push_back(0xee);  // ignored
    plain.push_back(7);     // status
    server.script_reply(plain);
    if (c.error) {
      // A fresh server and connection per case keeps each scripted reply on its own channel.
      const Error e = error_of([&] { t->request(0, {}); });
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(e.display(), c.error);
    } else {
      const Response r = t->request(0, {});
      EXPECT_EQ(r.status, 7);
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(Transport, LargestResponseIsAccepted) {
  TestServer server;
  auto t = dial(server);
  // Two bytes under the limit leave room for the two header bytes that the length also counts, as
  // the length-2 case above shows.
  Bytes body(MAX_RESPONSE_LENGTH - 2);
  for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<std::uint8_t>(k * 7);
  server.script_reply(TestServer::frame(0, body));
  const Response r = t->request(0, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, body);
}

TEST(Transport, ResponseSplitIntoOneByteMessagesIsReassembled) {
  TestServer server;
  // Each byte of the response arrives in its own Noise message, so the client must keep reading
  // and buffering until the declared length is reached.
  server.set_split_responses(true);
  auto t = dial(server);
  Bytes body(300);
  for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<std::uint8_t>(k);
  server.script_reply(TestServer::frame(3, body));
  const Response r = t->request(1, to_bytes("q"));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.body, body);
  // The real command layer works over it too.
  EXPECT_EQ(t->request(kUnknownCommand, {}).status, 1);
}

TEST(Transport, TwoResponsesInOneMessageServeTwoRequests) {
  TestServer server;
  auto t = dial(server);
  Bytes joined = TestServer::frame(0, to_bytes("first"));
  append(joined, TestServer::frame(6, to_bytes("second")));
  // Both frames arrive in one message; the client must keep the surplus after the first frame and
  // serve the second request from it.
  server.script_reply(joined, 2);
  const Response a = t->request(0, {});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.body, to_bytes("first"));
  const Response b = t->request(0, {});
  EXPECT_EQ(b.status, 6);
  EXPECT_EQ(b.body, to_bytes("second"));
  // Confirms that the server saw both requests before the next one is sent.
  ASSERT_TRUE(server.wait_for_requests(2));
  // The third request gets the server's own answer again.
  EXPECT_EQ(t->request(kUnknownCommand, {}).status, 1);
}

TEST(Transport, HandshakeReplyPayloadIsIgnored) {
  TestServer server;
  // The server attaches a payload to its handshake reply; the transport must tolerate it and still
  // bind to the same static key.
  server.set_handshake_payload(to_bytes("welcome; nothing to see"));
  auto t = dial(server);
  EXPECT_EQ(t->bind().server_static, server.static_key());
  EXPECT_EQ(t->request(kUnknownCommand, {}).status, 1);
}

TEST(Transport, ServerDroppingTheHandshakeIsTriedThreeTimes) {
  TestServer server;
  server.set_handshake_fault(HandshakeFault::Close);
  const auto start = std::chrono::steady_clock::now();
  // With HandshakeFault::Close the server drops every handshake, so all three attempts fail, and
  // the error records the count, host and port.
  const Error e = error_of([&] { dial(server); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.kind(), Error::Kind::HandshakeRefused);
  EXPECT_EQ(e.attempts, 3u);
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, server.port());
  // rfind at position 0 is a prefix test; the text after the opening bracket is not checked.
  EXPECT_EQ(e.display().rfind("127.0.0.1:" + std::to_string(server.port()) +
                                  " refused the connection mid-handshake after 3 attempt(s) (",
                              0),
            0u)
      << e.display();
  // One connection per attempt.
  EXPECT_EQ(server.connections(), 3u);
  // The pauses of 500 and 1500 ms lie between the attempts.
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
}

TEST(Transport, SilentServerTimesOutOnceWithoutRetry) {
  TestServer server;
  server.set_handshake_fault(HandshakeFault::Silent);
  // A one-second time-out on a server that never answers ends as an Io error on the first
  // connection, with no second attempt.
  const Error e = error_of([&] { dial(server, 1); });
  EXPECT_EQ(e.kind(), Error::Kind::Io) << e.display();
  EXPECT_EQ(server.connections(), 1u);
}

// A server that sends one byte every 200 ms never lets a single read wait a whole second, yet
// the call as a whole must end at its time-out of 1 s, and say so.
TEST(Transport, TheTimeOutBoundsTheWholeCallNotOneRead) {
  struct Case {
    const char* name;
    bool in_handshake;
  };
  // The same trickle runs once during the handshake and once after it, during a request.
  for (const Case c : {Case{"handshake", true}, Case{"request", false}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    std::unique_ptr<TcpTransport> t;
    if (c.in_handshake) {
      server.set_trickle(std::chrono::milliseconds(200));
    } else {
      // The trickle starts only after dialling, so the handshake completes at full speed.
      t = dial(server, 1);
      server.set_trickle(std::chrono::milliseconds(200));
    }
    const auto start = std::chrono::steady_clock::now();
    const Error e = error_of([&] {
      if (c.in_handshake) {
        dial(server, 1);
      } else {
        t->request(kUnknownCommand, {});
      }
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_EQ(e.display(), "127.0.0.1:" + std::to_string(server.port()) + ": no answer within 1 s");
    // At least the 1 s deadline, with 50 ms slack for clock granularity; the upper bound shows
    // that the bytes arriving did not push the deadline back.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(3)) << "a small multiple of the time-out";
    EXPECT_EQ(server.connections(), 1u) << "a time-out is not retried";
  }
}

TEST(Transport, OtherIoErrorsKeepTheSystemsText) {
  TestServer server;
  auto t = dial(server);
  porvane::testing::ReplyBreak reset;
  reset.fault = porvane::testing::ReplyFault::Reset;
  server.break_reply(reset);
  const Error e = error_of([&] { t->request(kUnknownCommand, {}); });
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  // A reset keeps the operating system's message with the errno in brackets, not a fixed text.
  EXPECT_EQ(e.display(), "Connection reset by peer (os error 104)");
}

// The cancel flag ends a wait in progress within a slice or two, long before the time-out.
TEST(Transport, CancelEndsAWaitInProgress) {
  struct Case {
    const char* name;
    bool in_handshake;
  };
  for (const Case c : {Case{"handshake", true}, Case{"request", false}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // Shared with the transport, which checks it while waiting; the canceller thread sets it after
    // 300 ms.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<TcpTransport> t;
    if (c.in_handshake) {
      server.set_handshake_fault(HandshakeFault::Silent);
    } else {
      // A 30 s time-out is far longer than the test, so only the flag can end the wait.
      t = TcpTransport::connect(TestServer::HOST, server.port(), std::nullopt, 30, cancel);
      // One byte every 5 s keeps the response from completing.
      server.set_trickle(std::chrono::seconds(5));
    }
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // set_at is written before the flag and read only after join, so reading it needs no lock.
      set_at = std::chrono::steady_clock::now();
      cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    try {
      if (c.in_handshake) {
        TcpTransport::connect(TestServer::HOST, server.port(), std::nullopt, 30, cancel);
      } else {
        t->request(kUnknownCommand, {});
      }
    } catch (const Cancelled&) {
      cancelled = true;
    }
    const auto end = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(cancelled);
    // The 250 ms lower bound shows that the call waited for the flag instead of failing at once;
    // under 1 s after the flag shows it was noticed promptly.
    EXPECT_GE(end - start, std::chrono::milliseconds(250)) << "it did wait until the flag was set";
    EXPECT_LT(end - set_at, std::chrono::seconds(1));
  }
}

// A server that sends a byte every 50 ms is never quiet for a whole slice; a cancel must end the
// wait all the same, long before the deadline of 60 s.
TEST(Transport, CancelEndsAWaitWhileBytesKeepComing) {
  TestServer server;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto t = TcpTransport::connect(TestServer::HOST, server.port(), std::nullopt, 60, cancel);
  // 4000 bytes at one per 50 ms, so the reply cannot complete within the test's 10 s bound.
  server.script_reply(TestServer::frame(0, Bytes(4000, 0x42)));  // about 200 s at this pace
  server.set_trickle(std::chrono::milliseconds(50));
  std::thread canceller([&] {
    // Cancels only once the server has the request, so the wait that ends is the one for the
    // response.
    server.wait_for_requests(1, 60000);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  bool cancelled = false;
  try {
    t->request(kUnknownCommand, {});
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const Error& e) {
    // Any other Error, a time-out included, means the flag was missed.
    ADD_FAILURE() << e.display();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Transport, BrokenHandshakeRepliesAreNoiseErrorsWithoutRetry) {
  // A short reply and a reply carrying a low-order key are protocol failures of kind Noise and,
  // unlike a dropped connection, are tried only once.
  for (HandshakeFault f : {HandshakeFault::Short, HandshakeFault::LowOrderKey}) {
    TestServer server;
    server.set_handshake_fault(f);
    const Error e = error_of([&] { dial(server); });
    EXPECT_EQ(e.kind(), Error::Kind::Noise) << e.display();
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(Transport, UnresolvableHostFailsAtOnce) {
  // The .invalid domain is reserved and never resolves, so the failure comes from name lookup and
  // is reported at once.
  const Error e = error_of([] { TcpTransport::connect("no-such-host.invalid", 1961, std::nullopt, 5); });
  EXPECT_EQ(e.kind(), Error::Kind::Unreachable);
  EXPECT_EQ(e.display().rfind("cannot reach no-such-host.invalid:1961: ", 0), 0u) << e.display();
}

TEST(Transport, ZeroTimeOutFailsBeforeConnecting) {
  TestServer server;
  // A zero time-out gives up before opening a socket, so the server records no connection.
  const Error e = error_of([&] { dial(server, 0); });
  EXPECT_EQ(e.kind(), Error::Kind::Unreachable);
  EXPECT_EQ(e.display(), "cannot reach 127.0.0.1:" + std::to_string(server.port()) + ": connection timed out");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(Transport, HugeTimeOutDoesNotOverflowTheDeadline) {
  TestServer server;
  // The largest seconds value must not wrap when it is added to the current time; the request then
  // completes normally.
  auto t = dial(server, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t->request(kUnknownCommand, {}).status, 1);
}

TEST(Transport, RefusedConnectIsNotRetried) {
  // A port that is bound but not listening refuses connections, and stays ours meanwhile.
  tcp::Socket held(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel pick a free port, which getsockname then reads back; without listen() a
  // connect to it is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  const auto start = std::chrono::steady_clock::now();
  // The refused connect must fail on its first attempt.
  const Error e = error_of([&] { TcpTransport::connect("127.0.0.1", port, std::nullopt, 5); });
  EXPECT_EQ(e.kind(), Error::Kind::Unreachable);
  EXPECT_EQ(e.display().rfind("cannot reach 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << e.display();
  // Another attempt would have paused 500 and 1500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Transport, DroppedHandshakesGiveTheRetryableKinds) {
  // One raw handshake per fault, without the retry loop and its pauses.
  struct Case {
    HandshakeFault fault;
    tcp::IoKind kind;
  };
  for (const Case c : {Case{HandshakeFault::Close, tcp::IoKind::UnexpectedEof},
                       Case{HandshakeFault::Reset, tcp::IoKind::ConnectionReset}}) {
    TestServer server;
    server.set_handshake_fault(c.fault);
    tcp::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    try {
      // Runs tcp::handshake on an already connected socket with a 5 s Wait, bypassing the retry
      // loop of connect.
      tcp::handshake(s, tcp::Wait::in(5));
      ADD_FAILURE() << "handshake succeeded";
    } catch (const tcp::IoError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // Both kinds are ones the retry loop repeats, which matches the three attempts counted for
      // Close above.
      EXPECT_TRUE(tcp::retryable(e.kind()));
    }
  }
}

TEST(Transport, ServerGoneMidConnectionIsAnErrorNotASignal) {
  TestServer server;
  auto t = dial(server);
  server.stop();
  // The first write may still succeed; the read fails. The next write meets a closed peer,
  // which must come back as an error rather than end the process.
  for (int i = 0; i < 3; ++i) {
    const Error e = error_of([&] { t->request(kUnknownCommand, Bytes(1000)); });
    EXPECT_EQ(e.kind(), Error::Kind::Io) << e.display();
  }
}

TEST(Transport, RequestAfterCloseFails) {
  TestServer server;
  auto t = dial(server);
  EXPECT_EQ(t->request(kUnknownCommand, {}).status, 1);
  t->close();
  t->close();  // a second shutdown is harmless
  const Error e = error_of([&] { t->request(kUnknownCommand, {}); });
  EXPECT_EQ(e.kind(), Error::Kind::Io) << e.display();
}

TEST(Transport, BindValuesNeedA32ByteHash) {
  const Key k{};
  // Only a hash of exactly 32 bytes is accepted; empty, shorter and longer hashes all fail with
  // the same text.
  EXPECT_NO_THROW(TransportBindValues::tcp(Bytes(32), k));
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const Error e = error_of([&] { TransportBindValues::tcp(Bytes(n), k); });
    EXPECT_EQ(e.display(), "handshake hash not 32 bytes");
  }
}

TEST(Transport, BodyReaderChecksBothEnds) {
  const Bytes body{0x01, 0x02, 0x03};
  BodyReader r(body);
  // Reads big-endian: bytes 01 02 give 0x0102.
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(error_of([&] { r.done(); }).display(), "trailing bytes in response");
  // A failed read leaves the position where it was, so the last byte is still there for u8, and
  // done() then succeeds.
  EXPECT_EQ(error_of([&] { r.u16(); }).display(), "truncated response from server");
  EXPECT_EQ(r.u8(), 3);
  EXPECT_NO_THROW(r.done());
}

TEST(Transport, RetryableKinds) {
  struct Case {
    int err;
    tcp::IoKind kind;
    bool retry;
  };
  // ECONNREFUSED maps to Other and is not retryable, which is why a refused connect fails on its
  // first attempt.
  const Case cases[] = {
      {ECONNRESET, tcp::IoKind::ConnectionReset, true}, {ECONNABORTED, tcp::IoKind::ConnectionAborted, true},
      {ENOTCONN, tcp::IoKind::NotConnected, true},      {EPIPE, tcp::IoKind::BrokenPipe, true},
      {EAGAIN, tcp::IoKind::WouldBlock, false},         {ETIMEDOUT, tcp::IoKind::TimedOut, false},
      {ECONNREFUSED, tcp::IoKind::Other, false},
  };
  for (const auto& c : cases) {
    const auto e = tcp::IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(tcp::retryable(e.kind()), c.retry) << c.err;
  }
  // These kinds have no errno in the table: an early end of stream is retried, bad input is not.
  EXPECT_TRUE(tcp::retryable(tcp::IoKind::UnexpectedEof));
  EXPECT_FALSE(tcp::retryable(tcp::IoKind::InvalidInput));
}
