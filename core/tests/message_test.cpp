/*
 * Tests sealing and opening in message: seal and seal_with_ephemeral encrypt a signed payload to
 * one recipient key, unseal tries a list of identities and returns body, sender and sent time, and
 * message_id hashes a whole envelope. craft builds envelopes with the same primitives so each of
 * unseal's checks can be reached on its own. The layout relied on is a 69-byte header (magic
 * "QUOP", version byte, recipient key, ephemeral key), then the encrypted payload and a 16-byte
 * tag; the payload is version, sender key, 64-bit time, 32-bit body length, body, signature and
 * optional zero padding.
 */
#include "message.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "account.hpp"
#include "crypto.hpp"
#include "error.hpp"

namespace porvane {
namespace {

// Reference clock; kMax and kMin let the time rows probe the int64 edges where adding the allowed
// lead would overflow.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Deterministic seed start, start+1, ...; different starts give unrelated accounts.
Key seq_seed(std::uint8_t start) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// Runs f and returns the display text of any Error it throws, also checking its kind is Other;
// "(no error)" means f returned normally. Exceptions of other types are not caught here.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    return e.display();
  }
  return "(no error)";
}

// Builds envelopes by hand with the same primitives, so the opener can be fed payloads that
// the sealer never makes.
struct Craft {
  std::uint8_t payload_version = 1;
  std::optional<std::uint32_t> length;  // the body length field, when it should lie
  std::int64_t at = kNow;
  bool bad_sig = false;
  Bytes tail;                          // bytes after the signature
  std::optional<std::size_t> cut_to;   // payload truncated to this size

  // Each builder returns a changed copy, so rows can chain them, as in
  // Craft{}.sent(kMax).bad_signature(); the defaults give an ordinary unpadded envelope.
  Craft version(std::uint8_t v) const { Craft c = *this; c.payload_version = v; return c; }
  Craft length_field(std::uint32_t l) const { Craft c = *this; c.length = l; return c; }
  Craft sent(std::int64_t t) const { Craft c = *this; c.at = t; return c; }
  Craft bad_signature() const { Craft c = *this; c.bad_sig = true; return c; }
  Craft trailing(Bytes b) const { Craft c = *this; c.tail = std::move(b); return c; }
  Craft cut(std::size_t n) const { Craft c = *this; c.cut_to = n; return c; }
};

// Mirrors the sealer: a random ephemeral X25519 secret is agreed with the recipient's Ed25519 key
// converted to X25519, and the AEAD key is HKDF over that shared secret with salt E followed by
// the recipient key.
Bytes craft(const Identity& sender, const Key& recipient, ByteView body, const Craft& c) {
  SecretKey e;
  crypto::random_bytes(e.data(), e.size());
  const Key E = crypto::x25519_public(e);
  Key shared = crypto::agree(e, crypto::ed25519_to_x25519(recipient));
  Bytes salt;
  append(salt, E);
  append(salt, recipient);
  const Key k = crypto::hkdf32(shared, salt, view("voviviza/1 seal"));

  // The payload header is 1 + 32 + 8 + 4 = 45 bytes; when length is set, the field lies about the
  // body size while the real body is still appended.
  Bytes payload;
  put_u8(payload, c.payload_version);
  append(payload, sender.key());
  put_u64(payload, static_cast<std::uint64_t>(c.at));
  put_u32(payload, c.length.value_or(static_cast<std::uint32_t>(body.size())));
  // msg copies payload while it holds only the 45-byte header, and the body is then appended to
  // both, so the signature covers the domain string, recipient, E, header (including a lying
  // length) and body.
  Bytes msg = to_bytes("voviviza/1 msg");
  append(msg, recipient);
  append(msg, E);
  append(msg, ByteView(payload));
  append(msg, body);
  append(payload, body);
  Sig sig = sender.sign(msg);
  // Flipping one bit after signing leaves everything else valid, so only signature verification
  // can fail.
  if (c.bad_sig) sig[10] ^= 1;
  append(payload, sig);
  // tail lands after the signature, and cut_to truncates the finished payload, signature included,
  // to build payloads that are too short.
  append(payload, c.tail);
  if (c.cut_to) payload.resize(*c.cut_to);

  // The header is 4 + 1 + 32 + 32 = 69 bytes and is passed as associated data, so changing any
  // header byte fails decryption unless an earlier check rejects it first.
  Bytes env = to_bytes("QUOP");
  put_u8(env, 1);
  append(env, recipient);
  append(env, E);
  const std::size_t head = env.size();
  // Room for the ciphertext plus the 16-byte tag.
  env.resize(head + payload.size() + 16);
  unsigned long long clen = 0;
  // The opener decrypts with this all-zero nonce, as CraftedEnvelopesThatOpen shows; the key
  // differs per call because each call draws a new ephemeral secret.
  const std::uint8_t nonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(env.data() + head, &clen, payload.data(), payload.size(),
                                            env.data(), head, nullptr, nonce, k.data());
  return env;
}

class MessageTest : public ::testing::Test {
 protected:
  // Bob's account is at rotation 3, so it holds several identities and mail sealed to an older one
  // can be tested.
  Account alice = Account::new_(seq_seed(0x00), 0);
  Account bob = Account::new_(seq_seed(0x40), 3);
  const Key& bob_key() const { return bob.me().key(); }
};

// Values computed independently of this code: root seed 00..1f, sender rotation 0, recipient
// rotation 1, ephemeral secret 32 x 0x42.
TEST_F(MessageTest, KnownAnswer) {
  const Account acct = Account::new_(seq_seed(0x00), 1);
  ASSERT_EQ(hex(acct.identities[1].key()),
            "dd2c08c15caa76550cbef8b821fb08f73b5542367392fd3077a968558c4d260a");
  SecretKey e;
  std::memset(e.data(), 0x42, e.size());
  const std::string body = "---\nSubject: hi\n---\nhello";
  const Bytes env = message::seal_with_ephemeral(acct.identities[0], acct.identities[1].key(), view(body),
                                                 1700000000, true, e);
  // The body is 25 bytes and padded: 69-byte header + 1024-byte payload + 16-byte tag = 1109.
  EXPECT_EQ(env.size(), 1109u);
  EXPECT_EQ(hex(message::message_id(env)),
            "8be660237b23467ab5a768963ff10811265d7bb8af1e56f69756ebc627cabd03");
  const Opened o = message::unseal(acct.identities, env, 1700000000);
  EXPECT_EQ(to_string(o.body), body);
  EXPECT_EQ(o.sender, acct.identities[0].key());
  EXPECT_EQ(o.at, 1700000000);
}

TEST_F(MessageTest, EnvelopeSizes) {
  struct Row { std::size_t body; bool pad; std::size_t envelope; };
  // Unpadded size is 194 + body (69 header, 109 payload overhead, 16 tag). Padded, these rows
  // round the payload up to a multiple of 1024: 915 + 109 = 1024 fits one block (1109), 916 needs
  // two (2133), 1940 needs three (3157).
  const Row rows[] = {
      {0, true, 1109},    {1, true, 1109},    {915, true, 1109}, {916, true, 2133},
      {1939, true, 2133}, {1940, true, 3157}, {0, false, 194},   {1, false, 195},
      {916, false, 1110}, {5000, false, 5194},
  };
  for (const auto& r : rows) {
    Bytes body(r.body);
    // Varying bytes, so a misplaced or truncated body would not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes env = message::seal(alice.me(), bob_key(), body, kNow, r.pad);
    EXPECT_EQ(env.size(), r.envelope) << r.body << (r.pad ? " padded" : "");
    const Opened o = message::unseal(bob.identities, env, kNow);
    EXPECT_EQ(o.body, body);
    EXPECT_EQ(o.sender, alice.me().key());
    EXPECT_EQ(o.at, kNow);
  }
}

TEST_F(MessageTest, PaddingIsZeroBytes) {
  // Decrypt a padded envelope by hand: the bytes after the signature are zero.
  SecretKey e;
  std::memset(e.data(), 0x17, e.size());
  const Bytes body = to_bytes("hello");
  const Bytes env = message::seal_with_ephemeral(alice.me(), bob_key(), body, kNow, true, e);
  // Bob's agreement key with the ephemeral public key recomputes the seal key the same way craft
  // derives it.
  Key shared = crypto::agree(bob.me().agreement_key(), crypto::x25519_public(e));
  Bytes salt;
  append(salt, crypto::x25519_public(e));
  append(salt, bob_key());
  const Key k = crypto::hkdf32(shared, salt, view("voviviza/1 seal"));
  // Payload size is the envelope minus the 69-byte header and the 16-byte tag.
  Bytes payload(env.size() - 69 - 16);
  unsigned long long mlen = 0;
  const std::uint8_t nonce[12] = {};
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(payload.data(), &mlen, nullptr, env.data() + 69,
                                                      env.size() - 69, env.data(), 69, nonce, k.data()),
            0);
  ASSERT_EQ(payload.size(), 1024u);
  EXPECT_EQ(payload[0], 1);
  // Bytes 41 to 44 follow version (1), sender key (32) and time (8) and hold the body length
  // big-endian.
  EXPECT_EQ(Bytes(payload.begin() + 41, payload.begin() + 45), (Bytes{0, 0, 0, 5}));
  // Padding begins after the 109-byte overhead plus the body, at offset 114 for "hello".
  for (std::size_t i = 109 + body.size(); i < payload.size(); ++i) ASSERT_EQ(payload[i], 0) << i;
}

TEST_F(MessageTest, OpensMailSealedToAnEarlierRotation) {
  const Bytes env = message::seal(alice.me(), bob.identities[0].key(), view("old key"), kNow, true);
  ASSERT_EQ(bob.rotations, 3u);
  const Opened o = message::unseal(bob.identities, env, kNow);
  EXPECT_EQ(to_string(o.body), "old key");
  EXPECT_EQ(o.sender, alice.me().key());
  // A fresh account of the same seed at rotation 0 opens it too; one that never had the key does not.
  EXPECT_NO_THROW(message::unseal(Account::new_(seq_seed(0x40), 0).identities, env, kNow));
  const Bytes env2 = message::seal(alice.me(), bob.identities[2].key(), view("x"), kNow, false);
  EXPECT_NE(error_of([&] { message::unseal(Account::new_(seq_seed(0x40), 1).identities, env2, kNow); }),
            "(no error)");
}

TEST_F(MessageTest, SentTimeLimits) {
  struct Row { std::int64_t at, now; bool opens; };
  // A sent time may lead now by at most 86400 seconds, and any earlier time down to kMin opens.
  // Rows such as {kMax, kMax} and {kMin, kNow} require the comparison to hold where now + 86400 or
  // at - now would overflow int64.
  const Row rows[] = {
      {kNow + 86400, kNow, true},       {kNow + 86401, kNow, false},
      {-1, kNow, true},                 {kMin, kNow, true},
      {kMax, kNow, false},              {kMax, kMax, true},
      {kMax, kMax - 86400, true},       {kMax, kMax - 86401, false},
      {kMin, kMin, true},               {kMin + 86400, kMin, true},
      {kMin + 86401, kMin, false},      {0, -86400, true},
      {1, -86400, false},
  };
  for (const auto& r : rows) {
    const Bytes env = message::seal(alice.me(), bob_key(), view("t"), r.at, false);
    const std::string err = error_of([&] {
      const Opened o = message::unseal(bob.identities, env, r.now);
      // Checked inside the lambda, so a failed open never reaches this comparison.
      EXPECT_EQ(o.at, r.at);
    });
    EXPECT_EQ(err, r.opens ? "(no error)" : "payload is dated in the future") << r.at << " at " << r.now;
  }
}

TEST_F(MessageTest, CheckOrder) {
  // Each row breaks one thing and expects the first check that sees it to report. Pairs such as
  // bad magic on a too-short envelope, or a far-future time with a bad signature, fix the order:
  // size, magic, envelope version, recipient, key agreement, decryption, payload version and size,
  // body length, signature, then time.
  const Bytes good = message::seal(alice.me(), bob_key(), view("body"), kNow, true);
  ASSERT_EQ(good.size(), 1109u);
  const Account stranger = Account::new_(seq_seed(0x80), 0);
  const Key foreign = stranger.me().key();
  const std::string foreign_text =
      "addressed to " + crypto::b32(foreign).substr(0, 16) + "\xE2\x80\xA6, not one of our keys";
  Key flipped_recipient = bob_key();
  flipped_recipient[3] ^= 0x20;

  auto edit = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  struct Row { const char* what; Bytes env; std::string error; };
  // 84 bytes is one under the 85-byte minimum of header plus tag; 85 passes the size check and
  // fails at decryption. A 108-byte payload is one under the 109-byte overhead and is reported as
  // an unsupported payload version. A length of 4 for "abc" needs 45 + 4 + 64 = 113 bytes of a
  // 112-byte payload, while a length of 2 stays in bounds and is caught only by the signature.
  const std::vector<Row> rows = {
      {"84 bytes", edit([](Bytes& b) { b.resize(84); }), "envelope too short"},
      {"84 bytes, bad magic", edit([](Bytes& b) { b.resize(84); b[0] = 'X'; }), "envelope too short"},
      {"empty", Bytes{}, "envelope too short"},
      {"85 bytes", edit([](Bytes& b) { b.resize(85); }), "decryption failed: wrong key or corrupt envelope"},
      {"magic", edit([](Bytes& b) { b[2] ^= 1; }), "not a Vovi Viza envelope"},
      {"magic and version", edit([](Bytes& b) { b[3] = 'p'; b[4] = 2; }), "not a Vovi Viza envelope"},
      {"version 2", edit([](Bytes& b) { b[4] = 2; }), "unsupported envelope version 2"},
      {"version 0 and foreign key", edit([&](Bytes& b) { b[4] = 0; std::copy(foreign.begin(), foreign.end(), b.begin() + 5); }),
       "unsupported envelope version 0"},
      {"foreign key", edit([&](Bytes& b) { std::copy(foreign.begin(), foreign.end(), b.begin() + 5); }), foreign_text},
      {"recipient byte",
       edit([&](Bytes& b) { std::copy(flipped_recipient.begin(), flipped_recipient.end(), b.begin() + 5); }),
       "addressed to " + crypto::b32(flipped_recipient).substr(0, 16) + "\xE2\x80\xA6, not one of our keys"},
      {"zero ephemeral key", edit([](Bytes& b) { std::fill(b.begin() + 37, b.begin() + 69, 0); }),
       "rejected all-zero key agreement output"},
      {"ephemeral key byte", edit([](Bytes& b) { b[40] ^= 0x10; }), "decryption failed: wrong key or corrupt envelope"},
      {"ciphertext byte", edit([](Bytes& b) { b[100] ^= 1; }), "decryption failed: wrong key or corrupt envelope"},
      {"padding ciphertext byte", edit([](Bytes& b) { b[1000] ^= 1; }), "decryption failed: wrong key or corrupt envelope"},
      {"tag byte", edit([](Bytes& b) { b.back() ^= 0x80; }), "decryption failed: wrong key or corrupt envelope"},
      {"cut short", edit([](Bytes& b) { b.pop_back(); }), "decryption failed: wrong key or corrupt envelope"},
      {"payload version 2", craft(alice.me(), bob_key(), view("x"), Craft{}.version(2)), "unsupported payload version"},
      {"payload of 108 bytes", craft(alice.me(), bob_key(), {}, Craft{}.cut(108)), "unsupported payload version"},
      {"empty payload", craft(alice.me(), bob_key(), {}, Craft{}.cut(0)), "unsupported payload version"},
      {"length 0xFFFFFFFF", craft(alice.me(), bob_key(), view("abc"), Craft{}.length_field(0xFFFFFFFFu)),
       "payload body length exceeds the payload"},
      {"length one past the end", craft(alice.me(), bob_key(), view("abc"), Craft{}.length_field(4)),
       "payload body length exceeds the payload"},
      {"length 0x80000000", craft(alice.me(), bob_key(), view("abc"), Craft{}.length_field(0x80000000u)),
       "payload body length exceeds the payload"},
      {"bad signature", craft(alice.me(), bob_key(), view("abc"), Craft{}.bad_signature()), "signature does not verify"},
      {"length short of the body", craft(alice.me(), bob_key(), view("abc"), Craft{}.length_field(2)), "signature does not verify"},
      {"future", craft(alice.me(), bob_key(), view("abc"), Craft{}.sent(kNow + 86401)), "payload is dated in the future"},
      {"future, bad signature", craft(alice.me(), bob_key(), view("abc"), Craft{}.sent(kMax).bad_signature()),
       "signature does not verify"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(error_of([&] { message::unseal(bob.identities, r.env, kNow); }), r.error) << r.what;
}

TEST_F(MessageTest, CraftedEnvelopesThatOpen) {
  struct Row { const char* what; Bytes body; Craft c; };
  const std::vector<Row> rows = {
      {"length fills the payload exactly", to_bytes("abc"), {}},
      {"junk after the signature", to_bytes("abc"), Craft{}.trailing(Bytes(500, 0xEE))},
      {"empty body", {}, {}},
  };
  for (const auto& r : rows) {
    const Bytes env = craft(alice.me(), bob_key(), r.body, r.c);
    const Opened o = message::unseal(bob.identities, env, kNow);
    EXPECT_EQ(o.body, r.body) << r.what;
    EXPECT_EQ(o.sender, alice.me().key()) << r.what;
  }
}

TEST_F(MessageTest, SealRefusesBadRecipientKeys) {
  Key not_a_point{};
  not_a_point[0] = 2;  // y = 2 is not on the curve
  EXPECT_EQ(error_of([&] { message::seal(alice.me(), not_a_point, view("x"), kNow, true); }),
            "not a valid Ed25519 public key");
  Key identity_point{};
  identity_point[0] = 1;  // a point, but of small order
  EXPECT_EQ(error_of([&] { message::seal(alice.me(), identity_point, view("x"), kNow, true); }),
            "rejected all-zero key agreement output");
}

TEST_F(MessageTest, MessageIds) {
  // Each seal draws a new ephemeral key, so identical inputs give different envelopes and ids.
  const Bytes a = message::seal(alice.me(), bob_key(), view("same"), kNow, true);
  const Bytes b = message::seal(alice.me(), bob_key(), view("same"), kNow, true);
  EXPECT_NE(a, b);
  EXPECT_NE(message::message_id(a), message::message_id(b));
  const Bytes received = a;  // what the receiver holds is the same bytes
  EXPECT_EQ(message::message_id(received), message::message_id(a));
  // The id is SHA-256 over the domain string and the whole envelope, so sender and receiver
  // compute the same id from the same bytes.
  EXPECT_EQ(message::message_id(a), crypto::sha256({view("voviviza/1 id"), a}));
  // Sealing is otherwise deterministic for one ephemeral secret.
  SecretKey e;
  std::memset(e.data(), 9, e.size());
  EXPECT_EQ(message::seal_with_ephemeral(alice.me(), bob_key(), view("same"), kNow, true, e),
            message::seal_with_ephemeral(alice.me(), bob_key(), view("same"), kNow, true, e));
}

TEST_F(MessageTest, FirstMatchingIdentityIsUsed) {
  // The same identity listed twice, and other keys before it: still opens.
  std::vector<Identity> ids = {alice.me(), bob.identities[1], bob.identities[1]};
  const Bytes env = message::seal(alice.me(), bob.identities[1].key(), view("x"), kNow, true);
  EXPECT_EQ(to_string(message::unseal(ids, env, kNow).body), "x");
  // With no identities the recipient check is the one that fails.
  EXPECT_EQ(error_of([&] { message::unseal({}, env, kNow); }).substr(0, 13), "addressed to ");
}

}  // namespace
}  // namespace porvane
