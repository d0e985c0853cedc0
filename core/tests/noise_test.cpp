/*
 * Tests the Noise handshake client in noise: Initiator writes a bare ephemeral first message,
 * reads the responder's reply (ephemeral, encrypted static key, payload) and splits into a
 * TransportState with separate send and receive cipher states. NoiseVectorTest replays a loaded NX
 * vector through both Initiator and the test NxResponder; the other tests pair them over
 * noise::PROLOGUE to check limits, tampering and low-order keys. Each failure must surface as an
 * Error of kind Noise whose text starts with "noise error: ", and a failed read must leave the
 * initiator unfinished.
 */
#include "noise.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "error.hpp"
#include "noise_responder.hpp"
#include "noise_vector.hpp"

using namespace porvane;
using porvane::testing::NoiseVector;
using porvane::testing::NxResponder;
using porvane::testing::secret_of;

namespace {

class NoiseVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      vector_ = porvane::testing::load_nx_vector();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    // Two handshake messages and four transport messages are expected; any other count stops the
    // fixture.
    ASSERT_EQ(vector_->messages.size(), 6u);
  }
  const porvane::testing::NoiseMessage& msg(std::size_t i) const { return vector_->messages[i]; }
  std::optional<NoiseVector> vector_;
};

// Copies a Key into Bytes so it compares with the vector's byte fields.
Bytes B(const Key& k) { return Bytes(k.begin(), k.end()); }

SecretKey random_secret() {
  SecretKey s;
  // Fixed pattern 7*i+3, so every responder built with it has the same static key.
  for (std::size_t i = 0; i < 32; ++i) s.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return s;
}

void expect_noise_error(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Noise) << e.display();
    // rfind with position 0 checks only the prefix; a call that returns normally is reported as a
    // failure.
    EXPECT_EQ(e.display().rfind("noise error: ", 0), 0u) << e.display();
  }
}

// A finished initiator and responder over the system's prologue.
struct Pair {
  noise::Initiator initiator;
  NxResponder responder{view(noise::PROLOGUE), random_secret()};
  Bytes reply;
  Pair() {
    responder.read_message_1(initiator.write_message_1());
    // The initiator has not yet read reply, so each test can feed it as is or a changed copy.
    reply = responder.write_message_2({});
  }
};

}  // namespace

TEST_F(NoiseVectorTest, InitiatorReproducesTheVector) {
  const auto& v = *vector_;
  // The vector's fixed prologue and ephemeral make every output byte reproducible.
  noise::Initiator init(v.init_prologue, secret_of(v.init_ephemeral));
  EXPECT_EQ(init.write_message_1(msg(0).payload), msg(0).ciphertext);
  EXPECT_FALSE(init.finished());
  EXPECT_EQ(init.read_message_2(msg(1).ciphertext), msg(1).payload);
  ASSERT_TRUE(init.finished());
  EXPECT_EQ(B(init.handshake_hash()), v.handshake_hash);
  ASSERT_TRUE(init.remote_static());
  // The learned remote static must equal the public key of the vector's responder secret.
  EXPECT_EQ(*init.remote_static(), porvane::testing::x25519_base(secret_of(v.resp_static)));

  // After split, the initiator sends messages 2 and 4 and receives 3 and 5, with both counters
  // starting at zero.
  noise::TransportState t = init.split();
  EXPECT_EQ(t.encrypt(msg(2).payload), msg(2).ciphertext);
  EXPECT_EQ(t.decrypt(msg(3).ciphertext), msg(3).payload);
  EXPECT_EQ(t.encrypt(msg(4).payload), msg(4).ciphertext);
  EXPECT_EQ(t.decrypt(msg(5).ciphertext), msg(5).payload);
}

TEST_F(NoiseVectorTest, ResponderReproducesTheVector) {
  const auto& v = *vector_;
  NxResponder resp(v.resp_prologue, secret_of(v.resp_static), secret_of(v.resp_ephemeral));
  EXPECT_EQ(resp.read_message_1(msg(0).ciphertext), msg(0).payload);
  EXPECT_EQ(resp.write_message_2(msg(1).payload), msg(1).ciphertext);
  EXPECT_EQ(B(resp.handshake_hash()), v.handshake_hash);
  EXPECT_EQ(resp.decrypt(msg(2).ciphertext), msg(2).payload);
  EXPECT_EQ(resp.encrypt(msg(3).payload), msg(3).ciphertext);
  EXPECT_EQ(resp.decrypt(msg(4).ciphertext), msg(4).payload);
  EXPECT_EQ(resp.encrypt(msg(5).payload), msg(5).ciphertext);
}

TEST_F(NoiseVectorTest, TamperedReplyIsANoiseError) {
  const auto& v = *vector_;
  // Flip a byte in the encrypted static key, then one in the encrypted payload.
  for (std::size_t at : {40u, 100u}) {
    noise::Initiator init(v.init_prologue, secret_of(v.init_ephemeral));
    init.write_message_1(msg(0).payload);
    Bytes bad = msg(1).ciphertext;
    bad[at] ^= 1;
    expect_noise_error([&] { init.read_message_2(bad); });
    EXPECT_FALSE(init.finished());
  }
}

TEST(Noise, InitiatorAndResponderAgreeOverTheSystemPrologue) {
  Pair p;
  EXPECT_EQ(p.reply.size(), noise::MIN_REPLY);  // empty payload: e, encrypted s, bare tag
  EXPECT_TRUE(p.initiator.read_message_2(p.reply).empty());
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
  EXPECT_EQ(*p.initiator.remote_static(), p.responder.static_public());
  noise::TransportState t = p.initiator.split();
  const Bytes hello = to_bytes("hello server");
  EXPECT_EQ(p.responder.decrypt(t.encrypt(hello)), hello);
  EXPECT_EQ(t.decrypt(p.responder.encrypt(to_bytes("hi"))), to_bytes("hi"));
  // One message each way leaves both counters at 1.
  EXPECT_EQ(t.sender().nonce(), 1u);
  EXPECT_EQ(t.receiver().nonce(), 1u);
}

TEST(Noise, FirstMessageIsTheBareEphemeralKey) {
  noise::Initiator init;
  EXPECT_EQ(init.write_message_1().size(), 32u);
  expect_noise_error([&] { init.write_message_1(); });  // only once
}

TEST(Noise, ReplyPayloadIsAcceptedAndReturned) {
  noise::Initiator init;
  NxResponder resp(view(noise::PROLOGUE), random_secret());
  resp.read_message_1(init.write_message_1());
  const Bytes reply = resp.write_message_2(to_bytes("server says hi"));
  EXPECT_EQ(init.read_message_2(reply), to_bytes("server says hi"));
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
}

TEST(Noise, ShortOrHostileRepliesAreErrors) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& good)> make;
  };
  const Case cases[] = {
      {"empty", [](const Bytes&) { return Bytes{}; }},
      {"one byte", [](const Bytes&) { return Bytes{1}; }},
      {"95 bytes", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 95); }},
      {"low-order ephemeral", [](const Bytes& g) {
         Bytes b = g;
         // An all-zero ephemeral is a low-order point and must be refused even though the rest of
         // the reply is intact.
         std::fill(b.begin(), b.begin() + 32, 0);
         return b;
       }},
      {"tampered tag", [](const Bytes& g) {
         Bytes b = g;
         b.back() ^= 0x80;
         return b;
       }},
      {"over the message limit", [](const Bytes& g) {
         Bytes b = g;
         b.resize(noise::MAX_MESSAGE + 1);
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const Bytes bad = c.make(p.reply);
    expect_noise_error([&] { p.initiator.read_message_2(bad); });
    EXPECT_FALSE(p.initiator.finished());
    // split after a failed read must also fail, so no transport keys come out of a broken
    // handshake.
    expect_noise_error([&] { p.initiator.split(); });
  }
}

TEST(Noise, LowOrderStaticKeyIsRefused) {
  // A server that presents a low-order static key proves nothing; the es agreement must fail.
  for (Key presented : {Key{}, [] {
         Key k{};
         k[0] = 1;  // the point of order 4 with u = 1
         return k;
       }()}) {
    noise::Initiator init;
    NxResponder resp(view(noise::PROLOGUE), random_secret());
    resp.present_static(presented);
    resp.read_message_1(init.write_message_1());
    const Bytes reply = resp.write_message_2({});
    expect_noise_error([&] { init.read_message_2(reply); });
    EXPECT_FALSE(init.finished());
  }
}

TEST(Noise, TransportMessagesShorterThanTheTagAreErrors) {
  Pair p;
  p.initiator.read_message_2(p.reply);
  noise::TransportState t = p.initiator.split();
  // Anything shorter than the 16-byte tag cannot authenticate.
  for (std::size_t n : {0u, 1u, 15u}) {
    SCOPED_TRACE(n);
    expect_noise_error([&] { t.decrypt(Bytes(n, 0)); });
  }
  // A 16-byte message is an empty plaintext when it authenticates.
  EXPECT_TRUE(t.decrypt(p.responder.encrypt({})).empty());
  // A forged 16-byte message does not.
  expect_noise_error([&] { t.decrypt(Bytes(16, 0)); });
}

TEST(Noise, TransportPlaintextLimit) {
  Pair p;
  p.initiator.read_message_2(p.reply);
  noise::TransportState t = p.initiator.split();
  const Bytes max(noise::MAX_PLAINTEXT, 0xab);
  const Bytes ct = t.encrypt(max);
  // Ciphertext is plaintext plus the 16-byte tag, so MAX_PLAINTEXT fills MAX_MESSAGE exactly and
  // one byte more is refused.
  EXPECT_EQ(ct.size(), noise::MAX_MESSAGE);
  EXPECT_EQ(p.responder.decrypt(ct), max);
  expect_noise_error([&] { t.encrypt(Bytes(noise::MAX_PLAINTEXT + 1, 0)); });
}

TEST(Noise, CountersAdvanceOnlyOnSuccess) {
  Pair p;
  p.initiator.read_message_2(p.reply);
  noise::TransportState t = p.initiator.split();
  // A forged 20-byte message fails authentication, and the receive nonce must stay 0 so the
  // genuine next message still decrypts.
  expect_noise_error([&] { t.decrypt(Bytes(20, 0)); });
  EXPECT_EQ(t.receiver().nonce(), 0u);
  EXPECT_EQ(t.decrypt(p.responder.encrypt(to_bytes("x"))), to_bytes("x"));
  EXPECT_EQ(t.receiver().nonce(), 1u);
}
