/*
 * Drives the client command functions against an in-memory transport and checks the exact bytes
 * they send and how they parse server bodies. FakeTransport records each command and payload and
 * answers from a queue of prepared responses, so each test must queue a reply with reply() before
 * every call that needs one, in call order. Payload layouts are checked by offset: one length byte
 * before names and invites, 32-byte keys, 64-byte signatures and big-endian counts. Response
 * parsers are fed truncated and overlong bodies to fix which error text each case gives, and
 * status codes are checked against the operation texts that prefix refusal errors.
 */
#include "client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "bytes_support.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "store.hpp"

using namespace porvane;

namespace {

// A connection that records what is sent and plays back prepared responses.
struct FakeTransport : Transport {
  // Bind values returned by bind(); the constructor fills them with fixed ramps so tests can
  // recompute signatures over handshake_hash.
  TransportBindValues values;
  // Every request in order, as command byte and copied payload; tests count these to show that
  // refused inputs never reached the transport.
  std::vector<std::pair<std::uint8_t, Bytes>> sent;
  // Responses handed out first in, first out, one per request.
  std::deque<Response> replies;

  // Fills handshake_hash with 0xa0..0xbf and server_static with 0x10..0x2f, two distinct 32-byte
  // values.
  FakeTransport() {
    for (std::size_t i = 0; i < 32; ++i) {
      values.handshake_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
      values.server_static[i] = static_cast<std::uint8_t>(0x10 + i);
    }
  }
  // Queues one response; the body defaults to empty, which read_count_body turns into 0.
  void reply(std::uint8_t status, Bytes body = {}) { replies.push_back({std::move(body), status}); }
  // Records the payload before checking the queue, so a request with no prepared reply still
  // appears in sent and then fails with an Io error.
  Response request(std::uint8_t command, ByteView payload) override {
    sent.emplace_back(command, Bytes(payload.begin(), payload.end()));
    if (replies.empty()) throw Error::Io("no reply prepared");
    Response r = replies.front();
    replies.pop_front();
    return r;
  }
  const TransportBindValues& bind() const override { return values; }
  bool pinned() const override { return true; }
  void close() override {}
};

using porvane::testing::key_of;

// Builds an account from key_of(seed); the tests rely on a non-zero rotation making me() differ
// from identities[0].
Account make_account(std::uint8_t seed = 7, std::uint32_t rotation = 0) { return Account::new_(key_of(seed), rotation); }

using porvane::testing::error_of;

// Concatenates byte views in order; used to build expected payloads and signed messages.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

// Builds a resolve response: the 32-byte key, a count byte, then each certificate's bytes; the
// count is written as given so tests can make it disagree with the certificates supplied.
Bytes resolve_body(const Key& key, std::uint8_t count, const std::vector<RotationCert>& certs) {
  Bytes b(key.begin(), key.end());
  b.push_back(count);
  for (const auto& c : certs) append(b, c.to_bytes());
  return b;
}

}  // namespace

// ---- AUTH ---------------------------------------------------------------------------------------

TEST(Commands, AuthWithoutReplaceSendsNoTokens) {
  FakeTransport t;
  t.reply(0, {0x01, 0x02});
  const Account a = make_account();
  // The reply body 0x01 0x02 is read as a big-endian count, 0x0102 = 258.
  EXPECT_EQ(client::authenticate(t, "alice", a, false, {}), 258);
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].first, client::command::AUTH);
  const Bytes& p = t.sent[0].second;
  // Layout: name length byte, 5 name bytes, 32-byte key, 64-byte signature, replace flag, 2-byte
  // token count; so the key starts at 6, the signature at 38 and the flag at 102.
  ASSERT_EQ(p.size(), 1u + 5 + 32 + 64 + 1 + 2);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(to_string(ByteView(p).subspan(1, 5)), "alice");
  EXPECT_TRUE(std::equal(a.me().key().begin(), a.me().key().end(), p.begin() + 6));
  // The signature covers the "voviviza/1 auth" text followed by the transport's handshake hash,
  // tying it to this connection.
  const Bytes signed_part = cat({view("voviviza/1 auth"), t.values.handshake_hash});
  EXPECT_TRUE(account::verify_sig(a.me().key(), ByteView(p).subspan(38, 64), signed_part));
  EXPECT_EQ(p[102], 0);  // replace
  // Bytes 103 and 104 are the big-endian token count, zero when replace is false.
  EXPECT_EQ(p[103], 0);
  EXPECT_EQ(p[104], 0);
}

TEST(Commands, AuthSignsWithTheCurrentRotation) {
  FakeTransport t;
  t.reply(0);
  const Account a = make_account(7, 3);
  client::authenticate(t, "u", a, false, {});
  const Bytes& p = t.sent[0].second;
  // With the one-byte name "u" the key starts at offset 2, and it must be the key of the current
  // rotation.
  EXPECT_TRUE(std::equal(a.me().key().begin(), a.me().key().end(), p.begin() + 2));
  EXPECT_NE(a.me().key(), a.identities[0].key());
}

TEST(Commands, AuthWithTokensFromTheStore) {
  porvane::testing::TempDir dir;
  auto store = Store::open(dir / "porvane.db");
  const Account a = make_account();
  store->accept("b@h", key_of(2));
  store->accept("c@h", key_of(3));
  store->accept("d@h", key_of(4));
  // c@h is accepted and then blocked, and is expected to be left out of the uploaded tokens below.
  store->block("c@h");
  store->accept("e@h", key_of(5));
  FakeTransport t;
  t.reply(0, {0x00, 0x03, 0xff});
  // This overload takes the store instead of an explicit flag and token list; the body 00 03 ff
  // reads as count 3 and the extra byte is ignored.
  EXPECT_EQ(client::authenticate(t, "alice", a, *store), 3);
  const Bytes& p = t.sent[0].second;
  const std::size_t at = 1 + 5 + 32 + 64;
  // For the five-byte name the replace flag sits at 102; after it come the count and three 32-byte
  // tokens.
  ASSERT_EQ(p.size(), at + 1 + 2 + 3 * 32);
  EXPECT_EQ(p[at], 1);
  EXPECT_EQ(p[at + 1], 0);
  EXPECT_EQ(p[at + 2], 3);
  // Tokens come from token_for per accepted contact and are expected in the order b, d, e in which
  // those were accepted.
  const Key expect[] = {a.token_for(key_of(2)), a.token_for(key_of(4)), a.token_for(key_of(5))};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::equal(expect[i].begin(), expect[i].end(), p.begin() + at + 3 + 32 * i)) << i;
  }

  // With replacement turned off nothing is uploaded.
  store->set_sync_ok(false);
  t.reply(0);
  client::authenticate(t, "alice", a, *store);
  // Only the flag and a zero count remain, at + 3 bytes.
  EXPECT_EQ(t.sent[1].second.size(), at + 3);
  EXPECT_EQ(t.sent[1].second[at], 0);
}

TEST(Commands, CountBodies) {
  struct Case {
    Bytes body;
    std::uint16_t value;
  };
  // Bodies shorter than two bytes read as 0, and bytes after the first two are ignored, so 0xff
  // 0xff gives 65535 whatever follows.
  const Case cases[] = {{{}, 0}, {{0x09}, 0}, {{0x01, 0x02}, 258}, {{0xff, 0xff, 0x00, 0x01}, 65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(client::read_count_body(c.body), c.value);
    FakeTransport t;
    t.reply(0, c.body);
    // authenticate and delete_ids both return the count parsed from the reply body.
    EXPECT_EQ(client::authenticate(t, "u", make_account(), false, {}), c.value);
    t.reply(0, c.body);
    EXPECT_EQ(client::delete_ids(t, {}), c.value);
  }
}

TEST(Commands, UserNameLengthLimit) {
  // 255 is the largest value of the one-byte length prefix; 256 cannot be encoded.
  const std::string max(255, 'u'), over(256, 'u');
  FakeTransport t;
  t.reply(0);
  client::authenticate(t, max, make_account(), false, {});
  EXPECT_EQ(t.sent[0].second[0], 255);
  t.reply(0, resolve_body(key_of(1), 0, {}));
  client::resolve(t, max);
  // A resolve payload is just the length byte followed by the name.
  EXPECT_EQ(t.sent[1].second, cat({Bytes{255}, view(max)}));

  for (auto run : std::vector<std::function<void()>>{
           [&] { client::authenticate(t, over, make_account(), false, {}); },
           [&] { client::resolve(t, over); },
           [&] { client::register_payload(over, make_account().me(), key_of(1), std::nullopt, std::nullopt); },
       }) {
    // Each over-long name fails with the same text while the payload is built.
    EXPECT_EQ(error_of(run).display(), "field longer than one length byte");
  }
  EXPECT_EQ(t.sent.size(), 2u);  // nothing more went out
}

// ---- RESOLVE ------------------------------------------------------------------------------------

TEST(Commands, ResolveBodies) {
  // Rotation 2 gives three identities, so two certificates chain identity 0 to 1 and 1 to 2.
  const Account a = make_account(1, 2);
  const RotationCert c1 = RotationCert::build(a.identities[0], a.identities[1], "bob", 100);
  const RotationCert c2 = RotationCert::build(a.identities[1], a.identities[2], "bob", 200);
  const Key k = a.me().key();

  const auto none = client::read_resolve_body(resolve_body(k, 0, {}));
  EXPECT_EQ(none.key, k);
  EXPECT_TRUE(none.certs.empty());
  const auto two = client::read_resolve_body(resolve_body(k, 2, {c1, c2}));
  ASSERT_EQ(two.certs.size(), 2u);
  EXPECT_EQ(two.certs[0].to_bytes(), c1.to_bytes());
  EXPECT_EQ(two.certs[1].to_bytes(), c2.to_bytes());

  struct Bad {
    Bytes body;
    const char* text;
  };
  Bytes trailing = resolve_body(k, 0, {});
  trailing.push_back(0);
  Bytes cut = resolve_body(k, 1, {c1});
  cut.pop_back();
  // The count byte decides how many certificates are read: declaring more than are present is
  // truncation, declaring fewer leaves trailing bytes.
  const Bad bad[] = {
      {{}, "truncated response from server"},
      {Bytes(k.begin(), k.end()), "truncated response from server"},  // 32 bytes: no count
      {trailing, "trailing bytes in response"},                        // 34 bytes with count 0
      {resolve_body(k, 2, {c1}), "truncated response from server"},
      {cut, "truncated response from server"},
      {resolve_body(k, 1, {c1, c2}), "trailing bytes in response"},
  };
  for (const auto& b : bad) {
    // Traced by body size, since the bodies themselves are binary.
    SCOPED_TRACE(b.body.size());
    EXPECT_EQ(error_of([&] { client::read_resolve_body(b.body); }).display(), b.text);
  }
}

TEST(Commands, ResolveSendsTheUserAndReadsTheAnswer) {
  FakeTransport t;
  t.reply(0, resolve_body(key_of(9), 0, {}));
  const auto r = client::resolve(t, "bob");
  EXPECT_EQ(r.key, key_of(9));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].first, client::command::RESOLVE);
  // The payload is the length 3 followed by "bob".
  EXPECT_EQ(t.sent[0].second, cat({Bytes{3}, view("bob")}));
}

TEST(Commands, RefusalsCarryTheOperationText) {
  FakeTransport t;
  t.reply(3, {1, 2, 3});  // the body of a refusal is not read
  // Status 3 maps to the UnknownUser kind; the message joins the operation text, "failed:", the
  // status text and the code in parentheses.
  Error e = error_of([&] { client::resolve(t, "bob"); });
  EXPECT_EQ(e.kind(), Error::Kind::UnknownUser);
  EXPECT_EQ(e.display(), "resolving bob failed: unknown user (3)");
  t.reply(5);
  EXPECT_EQ(error_of([&] { client::authenticate(t, "a", make_account(), false, {}); }).display(),
            "authentication failed: auth failed (5)");
  t.reply(200);
  // A status with no known text is reported by its number.
  EXPECT_EQ(error_of([&] { client::delete_ids(t, {}); }).display(), "acknowledging failed: unknown status 200");
}

// ---- DELETE -------------------------------------------------------------------------------------

TEST(Commands, DeletePayloads) {
  // An empty id list is just a zero two-byte count.
  EXPECT_EQ(client::delete_payload({}), (Bytes{0, 0}));
  const Key ids[] = {key_of(1), key_of(2)};
  // The big-endian count comes first, then each 32-byte id in order.
  EXPECT_EQ(client::delete_payload(ids), cat({Bytes{0, 2}, ids[0], ids[1]}));
  FakeTransport t;
  t.reply(0, {0, 1});
  EXPECT_EQ(client::delete_ids(t, ids), 1);
  EXPECT_EQ(t.sent[0].first, client::command::DELETE);
  // The count field has 16 bits; a longer list is refused instead of wrapping.
  const std::vector<Key> many(65536);
  // 65535 is the largest count that fits, giving 2 + 65535 * 32 bytes.
  EXPECT_EQ(client::delete_payload(std::vector<Key>(65535)).size(), 2u + 65535 * 32);
  // A list of 65536 is refused with Kind::Other, and sent still holds only the first request.
  EXPECT_EQ(error_of([&] { client::delete_ids(t, many); }).kind(), Error::Kind::Other);
  EXPECT_EQ(t.sent.size(), 1u);
}

// ---- SEND and FETCH payloads ----------------------------------------------------------------------

TEST(Commands, SendPayloads) {
  const Bytes envelope = to_bytes("QUOP\x01 and the rest");
  // Without a MAC the payload starts with a zero length byte and the envelope follows unchanged.
  EXPECT_EQ(client::send_payload(std::nullopt, envelope), cat({Bytes{0}, envelope}));
  const Key id = key_of(0x33), token = key_of(0x44);
  const Key mac = client::send_mac(token, id);
  // The MAC is HMAC-SHA256 keyed by the token over the "voviviza/1 mac" text followed by the
  // message id.
  EXPECT_EQ(mac, crypto::hmac_sha256(token, cat({view("voviviza/1 mac"), id})));
  // With a MAC the length byte is 32.
  EXPECT_EQ(client::send_payload(mac, envelope), cat({Bytes{32}, mac, envelope}));
}

TEST(Commands, FetchPayload) {
  const Bytes p = client::fetch_payload(0x0102030405060708ull, key_of(0xcc));
  // The 64-bit value is written big-endian, most significant byte first, then the 32-byte key, 40
  // bytes in all.
  EXPECT_EQ(p, cat({Bytes{1, 2, 3, 4, 5, 6, 7, 8}, key_of(0xcc)}));
  EXPECT_EQ(client::fetch_payload(0, Key{}), Bytes(40, 0));
}

namespace {
// Encodes one fetch entry: 32-byte id, 64-bit time, tier byte, 32-bit envelope length, then the
// envelope, a fixed 45 bytes plus the envelope.
Bytes entry(std::uint8_t fill, std::uint64_t time, std::uint8_t tier, const Bytes& env) {
  Bytes b;
  append(b, key_of(fill));
  put_u64(b, time);
  put_u8(b, tier);
  put_u32(b, static_cast<std::uint32_t>(env.size()));
  append(b, env);
  return b;
}
}  // namespace

TEST(Commands, FetchBodies) {
  const Bytes e1 = to_bytes("first envelope"), e2 = to_bytes("second");
  // A two-byte big-endian entry count precedes the entries.
  const Bytes two = cat({Bytes{0, 2}, entry(1, 10, 0, e1), entry(2, 11, 3, e2)});
  const auto entries = client::read_fetch_body(two);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, key_of(1));
  EXPECT_EQ(entries[0].time, 10u);
  EXPECT_EQ(entries[0].envelope, e1);
  EXPECT_EQ(entries[1].tier, 3);
  EXPECT_EQ(entries[1].envelope, e2);

  // Count 0 ends the mailbox whatever follows.
  EXPECT_TRUE(client::read_fetch_body(Bytes{0, 0, 9, 9, 9}).empty());
  // A single byte cannot hold the two-byte count.
  EXPECT_EQ(error_of([] { client::read_fetch_body(Bytes{0}); }).display(), "truncated response from server");

  // Cut inside each field of the last entry, and one byte too many.
  const std::size_t first_end = 2 + 45 + e1.size();
  // The cuts land inside the id (+10), inside the time (+33), right after the tier byte (+41),
  // inside the length (+44) and inside the last envelope.
  for (std::size_t cut : {first_end + 10, first_end + 33, first_end + 41, first_end + 44, two.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes shorter(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(error_of([&] { client::read_fetch_body(shorter); }).display(), "truncated response from server");
  }
  Bytes longer = two;
  longer.push_back(0);
  EXPECT_EQ(error_of([&] { client::read_fetch_body(longer); }).display(), "trailing bytes in response");

  // A huge envelope length is checked against the body, not trusted.
  Bytes lying = cat({Bytes{0, 1}, key_of(1), Bytes(8, 0), Bytes{0}, Bytes{0xff, 0xff, 0xff, 0xff}});
  // The length field claims 0xffffffff envelope bytes but none follow, so the reader reports
  // truncation.
  EXPECT_EQ(error_of([&] { client::read_fetch_body(lying); }).display(), "truncated response from server");
}

TEST(Commands, FetchReaderGoesEntryByEntry) {
  // The body declares two entries but carries one complete entry and two stray bytes.
  const Bytes body = cat({Bytes{0, 2}, entry(1, 1, 0, to_bytes("a")), Bytes{0xde, 0xad}});
  // count() gives the declared number and each next() decodes one entry, so a bad later entry only
  // fails on the call that reaches it.
  client::FetchReader r(body);
  EXPECT_EQ(r.count(), 2);
  EXPECT_EQ(r.next().id, key_of(1));  // the first entry is usable before the second fails
  EXPECT_EQ(error_of([&] { r.next(); }).display(), "truncated response from server");
}

// ---- REGISTER -----------------------------------------------------------------------------------

TEST(Commands, RegisterPayloads) {
  const Account a = make_account(4, 1);
  const Key server = key_of(0x55);
  const Bytes p = client::register_payload("carol", a.me(), server, std::string_view("inv"), std::nullopt);
  // Layout: name length, name, key, signature, invite length, invite, then a certificate length
  // byte; here 1 + 5 + 32 + 64 + 1 + 3 + 1 = 107.
  ASSERT_EQ(p.size(), 1u + 5 + 32 + 64 + 1 + 3 + 1);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(to_string(ByteView(p).subspan(1, 5)), "carol");
  EXPECT_TRUE(std::equal(a.me().key().begin(), a.me().key().end(), p.begin() + 6));
  // The signature covers the "voviviza/1 register" text, the server key, the name and the new key,
  // tying the registration to that server.
  const Bytes signed_part = cat({view("voviviza/1 register"), server, view("carol"), a.me().key()});
  EXPECT_TRUE(account::verify_sig(a.me().key(), ByteView(p).subspan(38, 64), signed_part));
  EXPECT_EQ(p[102], 3);
  EXPECT_EQ(to_string(ByteView(p).subspan(103, 3)), "inv");
  // With no rotation the certificate length byte at 106 is zero.
  EXPECT_EQ(p[106], 0);

  // No invite at all is a zero length.
  const Bytes plain = client::register_payload("carol", a.me(), server, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.size(), 1u + 5 + 32 + 64 + 1 + 1);

  // A rotation binds the new key and carries the certificate.
  const RotationCert cert = RotationCert::build(a.identities[0], a.identities[1], "carol", 1234);
  // A rotation sends identities[1] as the key together with the certificate from identity 0 to 1.
  const Bytes rot = client::register_payload("carol", a.identities[1], server, std::nullopt, cert);
  // The certificate fills 200 bytes after its length byte.
  ASSERT_EQ(rot.size(), 1u + 5 + 32 + 64 + 1 + 1 + 200);
  EXPECT_EQ(rot[102], 0);
  EXPECT_EQ(rot[103], 200);
  EXPECT_EQ(Bytes(rot.begin() + 104, rot.end()), cert.to_bytes());

  // Invite limit.
  EXPECT_EQ(client::register_payload("c", a.me(), server, std::string(255, 'i'), std::nullopt)[1 + 1 + 96], 255);
  EXPECT_EQ(error_of([&] { client::register_payload("c", a.me(), server, std::string(256, 'i'), std::nullopt); })
                .display(),
            "field longer than one length byte");
}

// ---- status codes -------------------------------------------------------------------------------

TEST(Commands, EveryStatusCodeHasItsText) {
  // Index s - 1 holds the text for status s.
  const char* words[] = {"malformed (1)",     "bad version (2)",    "unknown user (3)", "auth required (4)",
                         "auth failed (5)",   "quota exceeded (6)", "too large (7)",    "rate limited (8)",
                         "not permitted (9)", "internal error (10)"};
  // Status 0 is success and throws nothing.
  EXPECT_NO_THROW(error::expect_ok(0, "fetching"));
  for (int s = 1; s <= 255; ++s) {
    const Error e = error_of([&] { error::expect_ok(static_cast<std::uint8_t>(s), client::op::FETCH); });
    if (s <= 10) {
      // For codes 1 to 10 the Error::Kind value equals the status minus one, so the enum order
      // must follow the status numbering.
      EXPECT_EQ(static_cast<int>(e.kind()), s - 1);
      EXPECT_EQ(e.display(), std::string("fetching failed: ") + words[s - 1]);
    } else {
      // Every code from 11 to 255 shares UnknownStatus and shows its number.
      EXPECT_EQ(e.kind(), Error::Kind::UnknownStatus);
      EXPECT_EQ(e.display(), "fetching failed: unknown status " + std::to_string(s));
    }
  }
}

TEST(Commands, OperationTexts) {
  EXPECT_EQ(client::op::AUTH, "authentication");
  EXPECT_EQ(client::op::FETCH, "fetching");
  EXPECT_EQ(client::op::ACKNOWLEDGE, "acknowledging");
  EXPECT_EQ(client::op::ROTATE, "rotating");
  EXPECT_EQ(client::op::resolving("bob"), "resolving bob");
  // The target text is inserted as given, host and port included.
  EXPECT_EQ(client::op::sending_to("bob@host:1962"), "sending to bob@host:1962");
  EXPECT_EQ(client::op::registering("me@host"), "registering me@host");
  // The text built by registering() becomes the prefix of the refusal message.
  const Error e = error_of([] { error::expect_ok(6, client::op::registering("me@host")); });
  EXPECT_EQ(e.display(), "registering me@host failed: quota exceeded (6)");
}
