// The loopback test server itself: its commands check what they should, so that later tests of
// the client can rely on its answers.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bytes_support.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "message.hpp"
#include "tcp.hpp"
#include "waiting.hpp"

using namespace porvane;
using porvane::testing::ServerEntry;
using porvane::testing::TestServer;

namespace {

using porvane::testing::key_of;

// Exercises the loopback test server command by command, so that later client tests can rely on
// its answers. Each test starts its own TestServer, so no state carries over between tests. It
// connects with dial, sends either raw command bytes through Transport::request or the client
// helpers, and then compares the returned statuses with what the server's accessors report
// (user_key, mailbox, tokens, requests and so on). Users must exist, through add_user or the
// register command, before the mail commands are used. FETCH and DELETE answer 4 on a connection
// until an AUTH on that same connection has succeeded.
Account make_account(std::uint8_t seed, std::uint32_t rotation = 0) { return Account::new_(key_of(seed), rotation); }

std::unique_ptr<TcpTransport> dial(const TestServer& s) {
  // Passing the server's static key means the transport expects to meet that key during the
  // handshake.
  return TcpTransport::connect(TestServer::HOST, s.port(), s.static_key(), 5);
}

Bytes sealed_to(const Key& recipient, const std::string& text, std::uint8_t sender_seed = 99) {
  const Account sender = make_account(sender_seed);
  // The sender defaults to seed 99, which differs from every recipient seed used below, so sender
  // and recipient are never the same account.
  return message::seal(sender.me(), recipient, to_bytes(text), 1700000000, true);
}

std::uint8_t status_of(Transport& t, std::uint8_t command, ByteView payload) {
  return t.request(command, payload).status;
}

// Runs f and returns the kind of the Error it throws. If f returns normally, the test is marked
// failed and Other is returned, so the caller's EXPECT_EQ also fails without aborting the test.
// Exceptions of other types are not caught.
Error::Kind error_of_kind(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return Error::Kind::Other;
}

Key id_of(ByteView envelope) { return message::message_id(envelope); }

// The entries of a FETCH after the cursor.
std::vector<client::FetchEntry> fetch(Transport& t, std::uint64_t time, const Key& id) {
  // The status goes through expect_ok before the body is parsed, so a refused FETCH never reaches
  // read_fetch_body.
  const Response r = t.request(client::command::FETCH, client::fetch_payload(time, id));
  error::expect_ok(r.status, client::op::FETCH);
  return client::read_fetch_body(r.body);
}

}  // namespace

TEST(TestServer, RegisterBindsTheNameToTheSignedKey) {
  TestServer server;
  const Account a = make_account(1);
  auto t = dial(server);
  // A signature bound to another server's key is refused.
  EXPECT_EQ(status_of(*t, 5, client::register_payload("alice", a.me(), key_of(3), std::nullopt, std::nullopt)), 5);
  EXPECT_FALSE(server.has_user("alice"));
  // bind().server_static is the key the transport met in the handshake, so the signature now names
  // this server and the register is accepted.
  EXPECT_EQ(status_of(*t, 5, client::register_payload("alice", a.me(), t->bind().server_static, std::nullopt,
                                                      std::nullopt)),
            0);
  EXPECT_EQ(server.user_key("alice"), a.me().key());
  // The same key again is fine; another key for a taken name is not.
  EXPECT_EQ(status_of(*t, 5, client::register_payload("alice", a.me(), server.static_key(), std::nullopt,
                                                      std::nullopt)),
            0);
  const Account b = make_account(2);
  EXPECT_EQ(status_of(*t, 5, client::register_payload("alice", b.me(), server.static_key(), std::nullopt,
                                                      std::nullopt)),
            9);
  // The refused attempt with b's key left the stored key untouched.
  EXPECT_EQ(server.user_key("alice"), a.me().key());
}

TEST(TestServer, InviteCodeWhenRequired) {
  TestServer::Options o;
  o.invite_code = "let-me-in";
  TestServer server(o);
  const Account a = make_account(1);
  auto t = dial(server);
  auto reg = [&](std::optional<std::string_view> invite) {
    return status_of(*t, 5, client::register_payload("a", a.me(), server.static_key(), invite, std::nullopt));
  };
  // A missing invite and a wrong invite both get 9, the same status as a name taken by another
  // key.
  EXPECT_EQ(reg(std::nullopt), 9);
  EXPECT_EQ(reg(std::string_view("wrong")), 9);
  EXPECT_EQ(reg(std::string_view("let-me-in")), 0);
}

TEST(TestServer, AuthChecksUserKeyAndConnectionBinding) {
  TestServer server;
  const Account a = make_account(1);
  server.add_user("alice", a.me().key());
  auto t = dial(server);
  auto other = dial(server);

  // An unknown name and a known name with the wrong key fail with different error kinds.
  EXPECT_EQ(error_of_kind([&] { client::authenticate(*t, "bob", a, false, {}); }), Error::Kind::UnknownUser);
  EXPECT_EQ(error_of_kind([&] { client::authenticate(*t, "alice", make_account(2), false, {}); }),
            Error::Kind::AuthFailed);
  // A signature over another connection's handshake hash does not authenticate this one.
  Bytes replayed = client::auth_payload("alice", a.me(), other->bind().handshake_hash, false, {});
  EXPECT_EQ(status_of(*t, 0, replayed), 5);
  // Nothing is fetched before a successful AUTH.
  EXPECT_EQ(status_of(*t, 3, client::fetch_payload(0, Key{})), 4);
  EXPECT_EQ(status_of(*t, 4, client::delete_payload({})), 4);

  const Key tokens[] = {key_of(7), key_of(8)};
  EXPECT_EQ(client::authenticate(*t, "alice", a, true, tokens), 2);
  EXPECT_EQ(server.tokens("alice"), std::vector<Key>(std::begin(tokens), std::end(tokens)));
  EXPECT_EQ(fetch(*t, 0, Key{}).size(), 0u);
  // Without the replace flag the server keeps its set.
  EXPECT_EQ(client::authenticate(*other, "alice", a, false, {}), 2);
  EXPECT_EQ(server.tokens("alice").size(), 2u);
}

TEST(TestServer, SendFilesIntoTheTierTheTokenEarns) {
  TestServer server;
  const Account a = make_account(1);
  server.add_user("alice", a.me().key());
  const Key token = key_of(0x42);
  server.set_tokens("alice", {token});
  auto t = dial(server);

  const Bytes e1 = sealed_to(a.me().key(), "with a good token");
  const Bytes e2 = sealed_to(a.me().key(), "with no token");
  const Bytes e3 = sealed_to(a.me().key(), "with a wrong token");
  // The MAC is derived from the token and the envelope's message id. On success the response body
  // echoes that 32-byte id.
  const Response r1 = t->request(2, client::send_payload(client::send_mac(token, id_of(e1)), e1));
  EXPECT_EQ(r1.status, 0);
  const Key id1 = id_of(e1);
  EXPECT_EQ(r1.body, Bytes(id1.begin(), id1.end()));
  EXPECT_EQ(status_of(*t, 2, client::send_payload(std::nullopt, e2)), 0);
  EXPECT_EQ(status_of(*t, 2, client::send_payload(client::send_mac(key_of(1), id_of(e3)), e3)), 0);

  const auto box = server.mailbox("alice");
  ASSERT_EQ(box.size(), 3u);
  for (const auto& e : box) {
    // Only e1 carries a MAC made with the stored token, so it alone lands in tier 0. The
    // unauthenticated send and the one with the wrong token both land in tier 1.
    const std::uint8_t expect = e.envelope == e1 ? 0 : 1;
    EXPECT_EQ(e.tier, expect);
    EXPECT_EQ(e.id, id_of(e.envelope));
  }

  // Unknown recipient, not an envelope, a MAC length other than 0 or 32, too large to fetch back.
  EXPECT_EQ(status_of(*t, 2, client::send_payload(std::nullopt, sealed_to(make_account(5).me().key(), "x"))), 3);
  EXPECT_EQ(status_of(*t, 2, client::send_payload(std::nullopt, to_bytes("not an envelope"))), 1);
  Bytes odd_mac = client::send_payload(std::nullopt, e2);
  // The leading byte of the send payload carries the MAC length (see the comment above). Setting
  // it to 5 makes the payload malformed, so the server answers 1.
  odd_mac[0] = 5;
  EXPECT_EQ(status_of(*t, 2, odd_mac), 1);
  Bytes huge = e2;
  huge.resize(1048528);
  EXPECT_EQ(status_of(*t, 2, client::send_payload(std::nullopt, huge)), 7);
  // None of the four refused sends changed the mailbox.
  EXPECT_EQ(server.mailbox("alice").size(), 3u);
}

TEST(TestServer, MailToAnEarlierKeyStillArrives) {
  TestServer server;
  // A rotation count of 1 gives two identities. a.me() is the newest one, as the rotation test
  // below also shows.
  const Account a = make_account(1, 1);
  server.add_user("alice", a.identities[0].key());
  auto t = dial(server);
  const RotationCert cert = RotationCert::build(a.identities[0], a.identities[1], "alice", 1000);
  ASSERT_EQ(status_of(*t, 5, client::register_payload("alice", a.identities[1], server.static_key(), std::nullopt,
                                                      cert)),
            0);
  // The recipient key is identities[0], which is no longer alice's current key. The mail is still
  // delivered because the server keeps the rotation chain.
  EXPECT_EQ(status_of(*t, 2, client::send_payload(std::nullopt, sealed_to(a.identities[0].key(), "old"))), 0);
  EXPECT_EQ(server.mailbox("alice").size(), 1u);
}

TEST(TestServer, FetchHandsOutBatchesAfterTheCursor) {
  TestServer server;
  server.set_batch_size(2);
  const Account a = make_account(1);
  server.add_user("alice", a.me().key());
  std::vector<Key> ids;
  for (int i = 0; i < 5; ++i) {
    // Two share a time stamp: the id orders them.
    ids.push_back(server.inject("alice", sealed_to(a.me().key(), "m" + std::to_string(i)),
                                static_cast<std::uint8_t>(i == 3 ? 3 : 0), 100 + (i < 2 ? 0 : i)));
  }
  auto t = dial(server);
  client::authenticate(*t, "alice", a, false, {});

  std::vector<client::FetchEntry> all;
  std::uint64_t time = 0;
  Key id{};
  std::vector<std::size_t> sizes;
  // The loop is capped at five rounds, so a server that ignored the cursor could not keep the test
  // looping forever.
  for (int round = 0; round < 5; ++round) {
    const auto batch = fetch(*t, time, id);
    sizes.push_back(batch.size());
    if (batch.empty()) break;
    for (const auto& e : batch) all.push_back(e);
    time = batch.back().time;
    id = batch.back().id;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Entries are strictly ordered by (time, id). This is how the two entries stamped 100 come out
    // in a fixed order.
    EXPECT_LT(std::tie(all[i - 1].time, all[i - 1].id), std::tie(all[i].time, all[i].id));
  }
  EXPECT_EQ(all[0].time, 100u);
  EXPECT_EQ(all[1].time, 100u);
  // After sorting, index 3 is the entry stamped 103, which is the one injected with tier 3.
  EXPECT_EQ(all[3].tier, 3);
  for (const auto& e : all) EXPECT_EQ(e.id, id_of(e.envelope));
  // Fetching leaves the mail where it is.
  EXPECT_EQ(server.mailbox("alice").size(), 5u);
}

TEST(TestServer, FetchBodiesStayWithinOneFrame) {
  TestServer server;
  const Account a = make_account(1);
  server.add_user("alice", a.me().key());
  // Three entries of 400,000 bytes: at most two fit into one response.
  for (std::uint8_t i = 0; i < 3; ++i) server.inject_entry("alice", ServerEntry{key_of(i), 1, 0, Bytes(400000, i)});
  auto t = dial(server);
  client::authenticate(*t, "alice", a, false, {});
  const auto first = fetch(*t, 0, Key{});
  ASSERT_EQ(first.size(), 2u);
  // Resuming from the last entry of the first batch returns only the third entry.
  EXPECT_EQ(fetch(*t, first.back().time, first.back().id).size(), 1u);
}

TEST(TestServer, DeleteRemovesOnlyTheCallersMail) {
  TestServer server;
  const Account a = make_account(1), b = make_account(2);
  server.add_user("alice", a.me().key());
  server.add_user("bob", b.me().key());
  const Key x = server.inject("alice", sealed_to(a.me().key(), "x"));
  const Key y = server.inject("alice", sealed_to(a.me().key(), "y"));
  const Key z = server.inject("bob", sealed_to(b.me().key(), "z"));
  auto t = dial(server);
  client::authenticate(*t, "alice", a, false, {});
  const Key gone[] = {x, z, key_of(9)};
  // Only x is removed: z belongs to bob and key_of(9) matches nothing. The return value counts
  // just the removed id.
  EXPECT_EQ(client::delete_ids(*t, gone), 1);
  EXPECT_EQ(server.deleted("alice"), std::vector<Key>{x});
  ASSERT_EQ(server.mailbox("alice").size(), 1u);
  EXPECT_EQ(server.mailbox("alice")[0].id, y);
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

TEST(TestServer, RotationAppendsACertificateAndChangesTheKey) {
  TestServer server;
  const Account a = make_account(1, 2);
  server.add_user("alice", a.identities[0].key());
  auto t = dial(server);
  auto rotate = [&](std::size_t from, std::size_t to, std::string_view user = "alice") {
    const RotationCert cert = RotationCert::build(a.identities[from], a.identities[to], user, 1000 + to);
    return status_of(*t, 5, client::register_payload("alice", a.identities[to], server.static_key(), std::nullopt,
                                                     cert));
  };
  EXPECT_EQ(rotate(1, 2), 5);                  // does not start at the current key
  EXPECT_EQ(rotate(0, 1, "mallory"), 5);       // certificate signed for another name
  // Rotating from 0 to 1 succeeds. After that, the 1-to-2 certificate that was refused earlier
  // becomes valid, because the chain now starts at the current key.
  EXPECT_EQ(rotate(0, 1), 0);
  EXPECT_EQ(rotate(1, 2), 0);
  EXPECT_EQ(server.user_key("alice"), a.me().key());

  // resolve returns the current key plus the whole chain of certificates, oldest first.
  const auto resolved = client::resolve(*t, "alice");
  EXPECT_EQ(resolved.key, a.me().key());
  ASSERT_EQ(resolved.certs.size(), 2u);
  EXPECT_EQ(resolved.certs[0].old_key, a.identities[0].key());
  EXPECT_EQ(resolved.certs[1].new_key, a.identities[2].key());
  EXPECT_TRUE(resolved.certs[1].verify("alice"));

  // Only the current key authenticates now.
  EXPECT_EQ(error_of_kind([&] { client::authenticate(*t, "alice", make_account(1, 1), false, {}); }),
            Error::Kind::AuthFailed);
  EXPECT_EQ(client::authenticate(*t, "alice", a, false, {}), 0);
}

TEST(TestServer, RotationOfAnUnknownUser) {
  TestServer server;
  const Account a = make_account(1, 1);
  auto t = dial(server);
  const RotationCert cert = RotationCert::build(a.identities[0], a.identities[1], "nobody", 1);
  EXPECT_EQ(status_of(*t, 5, client::register_payload("nobody", a.me(), server.static_key(), std::nullopt, cert)), 3);
}

TEST(TestServer, ResolveOfAnUnknownUser) {
  TestServer server;
  auto t = dial(server);
  try {
    client::resolve(*t, "ghost");
    FAIL();
  } catch (const Error& e) {
    // The error text combines the operation, the failure and the numeric status.
    EXPECT_EQ(e.display(), "resolving ghost failed: unknown user (3)");
  }
}

TEST(TestServer, ForcedStatusAppliesToOneCommandOrAll) {
  TestServer server;
  server.add_user("bob", key_of(1));
  server.force_status(8, client::command::RESOLVE);
  auto t = dial(server);
  EXPECT_EQ(status_of(*t, 1, client::resolve_payload("bob")), 8);
  EXPECT_EQ(status_of(*t, 4, client::delete_payload({})), 4);  // others run for real
  // Without a command, the forced status applies to every command, including DELETE, which
  // answered normally a moment ago.
  server.force_status(255);
  EXPECT_EQ(status_of(*t, 4, client::delete_payload({})), 255);
  // nullopt clears the forcing, and RESOLVE runs for real again.
  server.force_status(std::nullopt);
  EXPECT_EQ(status_of(*t, 1, client::resolve_payload("bob")), 0);
}

TEST(TestServer, RecordsEveryRequestAndConnection) {
  TestServer server;
  auto t1 = dial(server);
  auto t2 = dial(server);
  t1->request(1, client::resolve_payload("x"));
  t2->request(4, client::delete_payload({}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Connections are numbered from 1 in the order they are accepted.
  EXPECT_EQ(seen[0].connection, 1u);
  EXPECT_EQ(seen[0].command, 1);
  EXPECT_EQ(seen[1].connection, 2u);
  // An empty delete list is sent as two zero bytes.
  EXPECT_EQ(seen[1].payload, (Bytes{0, 0}));
  EXPECT_EQ(server.connections(), 2u);
}

TEST(TestServer, FixedStaticKeyAndStopWithAPendingConnection) {
  TestServer::Options o;
  SecretKey secret;
  secret.get().fill(0x21);
  o.static_secret = secret;
  TestServer a(o), b(o);
  // The same static secret yields the same public static key, while each server still binds its
  // own port.
  EXPECT_EQ(a.static_key(), b.static_key());
  EXPECT_NE(a.port(), b.port());

  {
    auto t = dial(a);
    EXPECT_EQ(t->bind().server_static, a.static_key());
  }
  // A connection that never speaks must not keep stop() waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(b.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Waiting until the server has counted the connection ensures that stop() actually faces a
  // pending connection, rather than racing the accept.
  ASSERT_TRUE(wait_until([&] { return b.connections() == 1; }));
  b.stop();
  b.stop();  // idempotent
  ::close(fd);
}

// A garbage answer is one message of random bytes of the length asked for, none included, that
// no key opens.
TEST(TestServer, GarbageAnswersOfAnyLength) {
  // Lengths 0 and 15 fail before decryption is tried, because they are shorter than the tag. The
  // 64-byte reply fails authentication instead.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "noise error: message shorter than its authentication tag"},
      {15, "noise error: message shorter than its authentication tag"},
      {64, "noise error: decryption failed: message not authentic"},
  };
  for (const auto& [length, failure] : cases) {
    TestServer server;
    // Each case uses a fresh server, so every break_reply applies to exactly one reply, and
    // broken_replies reads 1 afterwards.
    server.break_reply({porvane::testing::ReplyFault::Garbage, std::nullopt, 0, length});
    auto t = dial(server);
    try {
      t->request(client::command::RESOLVE, client::resolve_payload("x"));
      ADD_FAILURE() << "no error for " << length << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), failure) << length << " bytes";
    }
    EXPECT_EQ(server.broken_replies(), 1u);
  }
}
