// Sessions and pins, key trust and rotation chains, registration, recall and rotation.
#include <gtest/gtest.h>

#include <algorithm>

#include "client.hpp"
#include "parties.hpp"

namespace porvane::testing {
namespace {

using client::Trust;

// ---- walk_chain ----------------------------------------------------------------------------------

Identity random_identity() { return Identity::from_seed(random_key()); }

// Table-driven check of walk_chain. Going by the cases, a chain must start with a certificate from
// the known key, link each step, carry valid signatures for the given user, end exactly at the
// offered key and use at most 16 links; certificates that do not join the chain are passed over.
TEST(WalkChain, Table) {
  const std::string user = "alice";
  std::vector<Identity> ids;
  // 18 identities give 17 links, ids[0] to ids[17], so one table can cover both sides of the
  // 16-link limit.
  for (int i = 0; i < 18; ++i) ids.push_back(random_identity());
  const Identity &A = ids[0], &B = ids[1], &C = ids[2], &D = ids[3];
  const Identity X = random_identity(), Y = random_identity();
  // Every certificate is signed for "alice" with the same fixed argument, so only the user field
  // of a case can make a user mismatch.
  const auto cert = [&](const Identity& from, const Identity& to) { return RotationCert::build(from, to, user, 1000); };
  RotationCert forged = cert(B, C);
  // Flipping one bit of the new signature keeps the B to C keys intact, so only signature checking
  // can reject this certificate.
  forged.new_sig[5] ^= 1;
  std::vector<RotationCert> junk(40);  // never looked at when the keys are equal
  std::vector<RotationCert> long_chain, full_chain;
  // long_chain has 17 certificates ending at ids[17]; full_chain keeps the first 16, which end at
  // ids[16].
  for (int i = 0; i < 17; ++i) long_chain.push_back(cert(ids[i], ids[i + 1]));
  full_chain.assign(long_chain.begin(), long_chain.begin() + 16);

  struct Case {
    const char* name;
    Key known, offered;
    std::vector<RotationCert> certs;
    std::string user;
    bool expect;
  };
  // Traced example: in "chain runs past the offered key", the walk reaches C and then finds C to
  // D, and the case expects false. Stopping at the first match with the offered key would give
  // true instead.
  const std::vector<Case> cases = {
      {"equal keys, no certificates", A.key(), A.key(), {}, user, true},
      {"equal keys, 40 certificates", C.key(), C.key(), junk, user, true},
      {"different keys, no certificates", A.key(), C.key(), {}, user, false},
      {"unrelated certificate skipped", A.key(), C.key(), {cert(X, Y), cert(A, B), cert(B, C)}, user, true},
      {"chain runs past the offered key", A.key(), C.key(), {cert(A, B), cert(B, C), cert(C, D)}, user, false},
      {"broken chain", A.key(), C.key(), {cert(A, B), cert(D, C)}, user, false},
      {"bad signature", A.key(), C.key(), {cert(A, B), forged}, user, false},
      {"no certificate from the known key", A.key(), C.key(), {cert(B, C)}, user, false},
      {"16 certificates", ids[0].key(), ids[16].key(), full_chain, user, true},
      {"17 certificates", ids[0].key(), ids[17].key(), long_chain, user, false},
      {"signed for another user", A.key(), C.key(), {cert(A, B), cert(B, C)}, "bob", false},
  };
  // The case name is streamed into the failure message because the loop would otherwise report
  // every failure at the same line.
  for (const Case& c : cases) {
    EXPECT_EQ(client::walk_chain(c.user, c.known, c.offered, c.certs), c.expect) << c.name;
  }
}

// ---- connect and pins ---------------------------------------------------------------------------

class Sessions : public TwoParties {};

// Crosses the require flag of connect with three pin states. A differing pin fails whatever
// require says. A missing pin fails only when required. A session reports the server's key only
// when it connected without any pin.
TEST_F(Sessions, PinRules) {
  enum class PinState { None, Equal, Differs };
  struct Case {
    bool require;
    PinState pin;
    // nullopt means connect is expected to return a session.
    std::optional<Error::Kind> error;
    // Whether Session::server_key is set: only the unpinned, not-required case expects it.
    bool server_key;
  };
  const Case cases[] = {
      {true, PinState::None, Error::Kind::NoPinnedKey, false},
      {false, PinState::None, std::nullopt, true},
      {true, PinState::Equal, std::nullopt, false},
      {false, PinState::Equal, std::nullopt, false},
      {true, PinState::Differs, Error::Kind::PinMismatch, false},
      {false, PinState::Differs, Error::Kind::PinMismatch, false},
  };
  for (const Case& c : cases) {
    // The trace tags any failure with the case, since all six cases share these lines.
    SCOPED_TRACE(::testing::Message() << "require " << c.require << " pin " << static_cast<int>(c.pin));
    // A fresh Party in each case keeps pins from one case out of the next.
    Party p;
    if (c.pin == PinState::Equal) pin(p);
    const Key wrong = random_key();
    if (c.pin == PinState::Differs) p.store->pin_server(TestServer::HOST, server.port(), wrong);
    // The connection count is taken before the attempt, so the no-pin refusal can be shown to
    // happen before any dial.
    const std::size_t before = server.connections();
    if (c.error) {
      const Error e = error_of([&] { client::connect(*p.store, alice.address, c.require, kTimeout); });
      EXPECT_EQ(e.kind(), *c.error);
      EXPECT_EQ(e.host, TestServer::HOST);
      EXPECT_EQ(e.port, server.port());
      if (c.pin == PinState::None) {
        EXPECT_EQ(server.connections(), before) << "no connection without a pin";
      }
      if (c.pin == PinState::Differs) {
        // A mismatch reports both sides: the stored pin and the key the server presented.
        EXPECT_EQ(e.pinned, wrong);
        EXPECT_EQ(e.presented, server.static_key());
      }
      // Failing cases end here; the session checks below apply only to successful connects.
      continue;
    }
    client::Session s = client::connect(*p.store, alice.address, c.require, kTimeout);
    ASSERT_TRUE(s.transport);
    // The transport counts as pinned only when a stored pin matched; an unpinned connect succeeds
    // but is not marked pinned.
    EXPECT_EQ(s.transport->pinned(), c.pin == PinState::Equal);
    EXPECT_EQ(s.server_key.has_value(), c.server_key);
    if (s.server_key) {
      EXPECT_EQ(*s.server_key, server.static_key());
    }
    s.close();
  }
}

// The address names mail.test but dials the test host. Pin lookup and pin errors use the logical
// name, so a pin for the dialled host alone does not satisfy it.
TEST_F(Sessions, DialOverrideKeepsTheLogicalHostForPins) {
  const Address logical = Address::parse("alice@mail.test:" + std::to_string(server.port())).with_dial(TestServer::HOST);
  Party p;
  Error e = error_of([&] { client::connect(*p.store, logical, true, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::NoPinnedKey);
  EXPECT_EQ(e.host, "mail.test");

  p.store->pin_server("mail.test", server.port(), random_key());
  // require is false here, yet a pin that is present and wrong still gives PinMismatch.
  e = error_of([&] { client::connect(*p.store, logical, false, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::PinMismatch);
  EXPECT_EQ(e.host, "mail.test");

  p.store->pin_server("mail.test", server.port(), server.static_key());
  client::Session s = client::connect(*p.store, logical, true, kTimeout);
  // With a matching pin, no server key is handed back, as in the Equal rows of PinRules.
  EXPECT_FALSE(s.server_key);
  EXPECT_TRUE(s.transport->pinned());
  s.close();

  // A pin filed under the dialled host does not count for the logical one, nor the reverse.
  Party q;
  pin(q);
  // q's pin, filed under the dialled host, is not found for mail.test, so a required pin is still
  // missing.
  e = error_of([&] { client::connect(*q.store, logical, true, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::NoPinnedKey);
}

// Unlike pin errors, a failed dial names the host actually dialled, not the logical one.
TEST_F(Sessions, UnreachableNamesTheDialledHost) {
  std::uint16_t closed = 0;
  {
    TestServer gone;
    closed = gone.port();
  }
  const Address logical = Address::parse("alice@mail.test:" + std::to_string(closed)).with_dial(TestServer::HOST);
  Party p;
  const Error e = error_of([&] { client::connect(*p.store, logical, false, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::Unreachable);
  EXPECT_EQ(e.host, TestServer::HOST);
}

// An RNS-scheme address is rejected with a readable message, and the server sees no connection.
TEST_F(Sessions, RnsAddressesAreRefusedBeforeAnyNetworkActivity) {
  Address rns;
  rns.user = "alice";
  rns.host = "0123456789abcdef0123456789abcdef";
  rns.port = 0;
  rns.scheme = Scheme::Rns;
  // Pinning first makes sure the refusal comes from the scheme and not from a missing pin.
  pin(alice);
  const Error e = error_of([&] { client::connect(*alice.store, rns, false, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_NE(e.display().find("quop+rns://"), std::string::npos);
  EXPECT_NE(e.display().find("not supported"), std::string::npos);
  EXPECT_EQ(server.connections(), 0u);
}

// ---- push_tokens ---------------------------------------------------------------------------------

TEST_F(Sessions, PushTokens) {
  // With no registered account, push_tokens returns nullopt and does not connect.
  EXPECT_EQ(client::push_tokens(*alice.store, alice.account(), std::nullopt, kTimeout), std::nullopt);
  EXPECT_EQ(server.connections(), 0u) << "no account, no connection";

  join(alice);
  const Key k1 = random_identity().key(), k2 = random_identity().key();
  alice.store->accept("carol@example.org", k1);
  alice.store->accept("dave@example.org", k2);
  // One token is sent for each accepted contact; the returned count is the test server's reply.
  const auto n = client::push_tokens(*alice.store, alice.account(), std::nullopt, kTimeout);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2) << "the test server answers its token count";
  const Account a = alice.account();
  // The server keeps the tokens in no set order, so both lists are sorted before comparing.
  std::vector<Key> expect{a.token_for(k1), a.token_for(k2)}, got = server.tokens("alice");
  std::sort(expect.begin(), expect.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expect);

  // Removing the pin makes push_tokens fail with NoPinnedKey, so it needs a pin.
  alice.store->unpin_server(TestServer::HOST, server.port());
  EXPECT_EQ(error_of([&] { client::push_tokens(*alice.store, alice.account(), std::nullopt, kTimeout); }).kind(),
            Error::Kind::NoPinnedKey);
}

// ---- trust_key ------------------------------------------------------------------------------------

TEST_F(Sessions, TrustOnFirstUseAndUnpinned) {
  // For a contact seen for the first time, trust_key returns FirstUse over a pinned session and
  // Unpinned over an unpinned one. In both cases the key is saved as not verified.
  join(bob);
  for (const bool pinned : {true, false}) {
    Party p;
    if (pinned) pin(p);
    // require is false so the unpinned pass can still connect.
    client::Session s = client::connect(*p.store, bob.address, false, kTimeout);
    const client::Trusted t = client::trust_key(*p.store, *s.transport, bob.address);
    s.close();
    EXPECT_EQ(t.key, bob.key());
    EXPECT_EQ(t.trust, pinned ? Trust::FirstUse : Trust::Unpinned);
    EXPECT_EQ(p.store->contact(bob.short_()), (store::ContactKey{bob.key(), false}));
  }
}

TEST_F(Sessions, TrustKnownRotatedAndChanged) {
  join(bob);
  const Account old_bob = bob.account();
  pin(alice);
  // Each call opens its own required-pin session and closes it once trust_key returns.
  const auto trust = [&] {
    client::Session s = client::connect(*alice.store, bob.address, true, kTimeout);
    const client::Trusted t = client::trust_key(*alice.store, *s.transport, bob.address);
    s.close();
    return t;
  };
  // The stored key matches the server's key and is marked verified, so the result is Known and no
  // history is written.
  alice.store->save_contact(bob.short_(), old_bob.me().key(), true);
  EXPECT_EQ(trust().trust, Trust::Known);
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());

  // A stranger's key without a chain from it.
  const Key stranger = random_identity().key();
  // A stored key that has no certificate chain to the offered key gives KeyChanged. The error
  // carries both keys, and the stored contact and history are left as they were.
  alice.store->save_contact(bob.short_(), stranger, false);
  const Error e = error_of(trust);
  EXPECT_EQ(e.kind(), Error::Kind::KeyChanged);
  EXPECT_EQ(e.who, bob.short_());
  EXPECT_EQ(e.known, stranger);
  EXPECT_EQ(e.offered, bob.key());
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{stranger, false})) << "nothing written";
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());

  // Bob rotates: the server's chain leads from the stored key to the new one.
  alice.store->save_contact(bob.short_(), old_bob.me().key(), true);
  // Rotation leaves a certificate on the server that links the old key, stored above, to Bob's new
  // key.
  const client::Rotation r = client::rotate(*bob.store, old_bob, std::nullopt, kTimeout);
  const client::Trusted t = trust();
  EXPECT_EQ(t.trust, Trust::Rotated);
  EXPECT_EQ(t.key, r.key);
  // On Rotated, the contact moves to the new key and keeps its verified flag. The old key goes
  // into history with an end time.
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{r.key, true})) << "verified flag kept";
  const auto history = alice.store->history(bob.short_());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].key, old_bob.me().key());
  EXPECT_GT(history[0].until, 1'000'000'000'000) << "milliseconds";
}

// trust_key must refuse keys that cannot be converted for sealing, and must not store them as
// contacts.
TEST_F(Sessions, KeysThatCannotBeSealedToAreNotSaved) {
  Key non_point{};
  for (;;) {  // about half of all y coordinates have no point
    non_point = random_key();
    try {
      // The loop keeps drawing random keys until conversion throws, which gives a key with no
      // point.
      crypto::ed25519_to_x25519(non_point);
    } catch (const Error&) {
      break;
    }
  }
  Key identity_point{};
  identity_point[0] = 1;  // small order
  for (const Key& bad : {non_point, identity_point}) {
    // The test server binds each bad key to the user "mallory" and then serves it to a fresh,
    // pinned party.
    server.add_user("mallory", bad);
    Party p;
    pin(p);
    const Address mallory = at("mallory");
    client::Session s = client::connect(*p.store, mallory, false, kTimeout);
    EXPECT_THROW(client::trust_key(*p.store, *s.transport, mallory), Error);
    EXPECT_FALSE(p.store->contact(mallory.short_())) << "a key no envelope can be sealed to is not kept";
  }
}

// ---- register_ ------------------------------------------------------------------------------------

TEST_F(Sessions, RegisterWithoutInvite) {
  // Without a pin, register_ fails with NoPinnedKey before any connection.
  const Error e = error_of([&] { client::register_(*alice.store, alice.address, alice.account(), std::nullopt, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::NoPinnedKey);
  EXPECT_EQ(server.connections(), 0u);

  join(alice);
  EXPECT_EQ(server.user_key("alice"), alice.key());
  EXPECT_EQ(alice.store->account(), alice.address);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].command, client::command::REGISTER);
  const Bytes& p = reqs[0].payload;
  // The size is fixed because no invite or certificate follows its length byte; the last two bytes
  // are those two zero lengths.
  ASSERT_EQ(p.size(), 1 + 5 + 32 + 64 + 1 + 1u);
  EXPECT_EQ(p[p.size() - 2], 0) << "invite length";
  EXPECT_EQ(p[p.size() - 1], 0) << "certificate length";
}

TEST_F(Sessions, RefusedRegistrationStoresNoAccount) {
  pin(alice);
  // The server is forced to answer REGISTER with status 6. The error text combines the status
  // description with its code, and no account is stored.
  server.force_status(6, client::command::REGISTER);
  const Error e = error_of([&] { client::register_(*alice.store, alice.address, alice.account(), std::nullopt, kTimeout); });
  EXPECT_EQ(e.display(), "registering " + alice.short_() + " failed: quota exceeded (6)");
  EXPECT_FALSE(alice.store->account());
}

// The server of this fixture requires an invite of exactly 255 'i' characters.
class InviteOnly : public TwoParties {
 protected:
  InviteOnly() : TwoParties(options()) {}
  static TestServer::Options options() {
    TestServer::Options o;
    o.invite_code = std::string(255, 'i');
    return o;
  }
};

TEST_F(InviteOnly, RegisterWithInvite) {
  pin(alice);
  // A wrong invite reaches the server and is refused with NotPermitted.
  const Error wrong = error_of([&] { client::register_(*alice.store, alice.address, alice.account(), "nope", kTimeout); });
  EXPECT_EQ(wrong.kind(), Error::Kind::NotPermitted);
  EXPECT_FALSE(alice.store->account());

  // A 256-byte invite does not fit one length byte, so it fails on the client; REGISTER stays at
  // the one request from the wrong invite.
  const Error longer = error_of(
      [&] { client::register_(*alice.store, alice.address, alice.account(), std::string(256, 'i'), kTimeout); });
  EXPECT_EQ(longer.display(), "field longer than one length byte");
  EXPECT_EQ(count(client::command::REGISTER), 1u) << "the overlong invite is not sent";
  EXPECT_FALSE(alice.store->account());

  client::register_(*alice.store, alice.address, alice.account(), std::string(255, 'i'), kTimeout);
  EXPECT_EQ(alice.store->account(), alice.address);
  EXPECT_EQ(server.user_key("alice"), alice.key());
}

// ---- restore ---------------------------------------------------------------------------------------

TEST_F(Sessions, RestoreFindsTheRotationIndex) {
  // The server holds the key at rotation index 3 of Alice's seed. restore finds that index,
  // records the account and the index, clears the cursor, turns token-set replacement off and pins
  // nothing.
  const Account third = Account::new_(alice.seed, 3);
  server.add_user("alice", third.me().key());
  // A cursor is set beforehand so its reset by restore can be seen.
  alice.store->set_cursor(77, random_key());
  EXPECT_EQ(client::restore(*alice.store, alice.seed, alice.address, kTimeout), 3u);
  EXPECT_EQ(alice.store->account(), alice.address);
  EXPECT_EQ(alice.store->rotations(), 3u);
  EXPECT_EQ(alice.store->cursor(), store::Cursor{});
  EXPECT_FALSE(alice.store->token_set(third).replace) << "token-set replacement off after a recall";
  EXPECT_TRUE(alice.store->pins().empty()) << "recalling pins nothing";
}

TEST_F(Sessions, RestoreRefusesAForeignKey) {
  server.add_user("alice", random_identity().key());
  // Within 16 rotations, no index of the seed yields the server's key, so nothing is saved.
  const Error e = error_of([&] { client::restore(*alice.store, alice.seed, alice.address, kTimeout); });
  EXPECT_EQ(e.display(), "the key bound to " + alice.short_() + " is not derived from this master within 16 rotations");
  EXPECT_FALSE(alice.store->account());
  EXPECT_EQ(alice.store->rotations(), 0u);

  const Error unknown = error_of([&] { client::restore(*bob.store, bob.seed, bob.address, kTimeout); });
  // An unknown user fails at the resolve step with the server's status 3.
  EXPECT_EQ(unknown.display(), "resolving bob failed: unknown user (3)");
}

// ---- rotate ----------------------------------------------------------------------------------------

TEST_F(Sessions, RotateRegistersTheNextIdentity) {
  join(alice);
  const Account before = alice.account();
  // rotate derives the identity at index 1 from the seed, registers it with a certificate from the
  // old key and raises the stored index to 1.
  const client::Rotation r = client::rotate(*alice.store, before, std::nullopt, kTimeout);
  EXPECT_EQ(r.key, Account::new_(alice.seed, 1).me().key());
  EXPECT_EQ(r.cert.old_key, before.me().key());
  EXPECT_EQ(r.cert.new_key, r.key);
  EXPECT_TRUE(r.cert.verify("alice"));
  EXPECT_EQ(alice.store->rotations(), 1u);
  EXPECT_EQ(server.user_key("alice"), r.key);

  // RESOLVE now shows the certificate, and it leads from the old key to the new one.
  client::Session s = client::connect(*alice.store, alice.address, true, kTimeout);
  // RESOLVE returns the new key with the stored certificate, which walk_chain accepts from the old
  // key.
  const client::Resolved resolved = client::resolve(*s.transport, "alice");
  s.close();
  EXPECT_EQ(resolved.key, r.key);
  ASSERT_EQ(resolved.certs.size(), 1u);
  EXPECT_EQ(resolved.certs[0].to_bytes(), r.cert.to_bytes());
  EXPECT_TRUE(client::walk_chain("alice", before.me().key(), r.key, resolved.certs));

  // The server accepts the new identity's AUTH.
  EXPECT_TRUE(client::push_tokens(*alice.store, alice.account(), std::nullopt, kTimeout));
}

TEST_F(Sessions, RefusedRotationKeepsTheIndex) {
  join(alice);
  // A refused rotation (status 9) leaves the stored index at 0, so a retry derives the same
  // index-1 identity.
  server.force_status(9, client::command::REGISTER);
  const Error e = error_of([&] { client::rotate(*alice.store, alice.account(), std::nullopt, kTimeout); });
  EXPECT_EQ(e.display(), "rotating failed: not permitted (9)");
  EXPECT_EQ(alice.store->rotations(), 0u);
  // nullopt lifts the forced status so the retry reaches the normal server.
  server.force_status(std::nullopt);
  EXPECT_EQ(client::rotate(*alice.store, alice.account(), std::nullopt, kTimeout).key,
            Account::new_(alice.seed, 1).me().key())
      << "the same next identity again";
}

// rotate needs a registered account and refuses to go past index 16. The refusal reports index 17
// and does not connect.
TEST_F(Sessions, RotateLimits) {
  EXPECT_EQ(error_of([&] { client::rotate(*alice.store, alice.account(), std::nullopt, kTimeout); }).kind(),
            Error::Kind::NotRegistered);
  pin(alice);
  // set_account marks Alice as registered without any server round trip.
  alice.store->set_account(alice.address);
  const Error e = error_of([&] { client::rotate(*alice.store, Account::new_(alice.seed, 16), std::nullopt, kTimeout); });
  EXPECT_EQ(e.kind(), Error::Kind::ChainLimit);
  EXPECT_EQ(e.index, 17u);
  EXPECT_EQ(server.connections(), 0u);

  // From 15 to 16 still works.
  server.add_user("alice", Account::new_(alice.seed, 15).me().key());
  // Stored index 15 matches the index-15 key the server holds, and rotating from it to index 16 is
  // still allowed.
  alice.store->set_rotations(15);
  EXPECT_EQ(client::rotate(*alice.store, alice.account(), std::nullopt, kTimeout).key,
            Account::new_(alice.seed, 16).me().key());
  EXPECT_EQ(alice.store->rotations(), 16u);
}

}  // namespace
}  // namespace porvane::testing
