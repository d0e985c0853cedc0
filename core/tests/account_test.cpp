/*
 * Tests the account layer against fixed answers and properties: identities derived from a root
 * seed by index, deterministic signing and strict verification, accept tokens, and signed rotation
 * certificates. A counting seed makes every derived value reproducible, so the hex constants pin
 * the derivation exactly. identity_at is the shared path from root to per-index seed to Identity,
 * and most tests compare Account output against it. Rotation tests build a certificate from two
 * consecutive identities, serialize it to its fixed wire size, and check that the user name and
 * every byte are covered by the signatures.
 */
#include "account.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "bytes_support.hpp"
#include "error.hpp"

namespace porvane {
namespace {

using testing::unhex_or_die;
using testing::key_hex;
using testing::key_of;

// The root seed of the known answers: bytes 00 01 02 ... 1f.
Key counting_seed() {
  Key k;
  // Every hex constant in the known-answer tests depends on this exact byte pattern; changing it
  // invalidates all of them.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

Identity identity_at(const Key& root, std::uint32_t i) {
  // Each index picks its own seed from the root (the info layout is checked in
  // IdentitySeedInfoEndsWithTheBigEndianIndex), and the identity is built from that seed alone.
  return Identity::from_seed(account::identity_seed(root, i));
}

TEST(IdentityTest, Rfc8032TestOne) {
  // A fixed external vector: seed, public key and the signature of an empty message, checking that
  // Identity matches standard Ed25519 output.
  const Identity id = Identity::from_seed(key_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hex(id.key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // {} is an empty message, so signing needs no payload.
  const Sig sig = id.sign({});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
            "f5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(account::verify_sig(id.key(), sig, {}));
}

TEST(IdentityTest, KnownAnswersFromTheCountingSeed) {
  const Key root = counting_seed();
  const Key seed0 = account::identity_seed(root, 0);
  // The seed for index 0 is pinned separately from the key, so a failure shows whether derivation
  // or key generation changed.
  EXPECT_EQ(hex(seed0), "71a64ca89234d495643dcdf5c0b9b22b2e2e21a5257c25a560f53db7d3797192");
  const Identity id = Identity::from_seed(seed0);
  EXPECT_EQ(hex(id.key()), "22e8c96fdfbb12d14477369370ef0f6a6a06562f3c51791509da09b86563d6b2");
  EXPECT_EQ(crypto::b32(id.key()), "elums367xmjncrdxg2jxb3ypnjvamvrphrixsfij3ie3qzld22za");
  // The fingerprint is the first 20 base32 characters in groups of four: elums367xmjncrdxg2jx
  // becomes elum s367 xmjn crdx g2jx.
  EXPECT_EQ(crypto::fingerprint(id.key()), "elum s367 xmjn crdx g2jx");
  // The agreement key is a secret X25519 scalar; the next line pins a different value, the public
  // key converted to Montgomery form.
  EXPECT_EQ(hex(id.agreement_key().get()), "0839c211951034b8274025b5b95a87a6da34d820e57a21a540f15d710008965e");
  EXPECT_EQ(hex(crypto::ed25519_to_x25519(id.key())),
            "5ff17f01d4f7e6abd7cd42028f4144290953abdaf1930a06fd27218fefa69647");
  // Index 1 is the first rotation and 16 the last one the chain limit allows.
  EXPECT_EQ(hex(identity_at(root, 1).key()), "dd2c08c15caa76550cbef8b821fb08f73b5542367392fd3077a968558c4d260a");
  EXPECT_EQ(hex(identity_at(root, 16).key()), "57617d4c12e928567ae337406114a43cfcb27d32114ba14300084f9ac685be57");
}

TEST(IdentityTest, AgreementKeyIsTheClampedEd25519Scalar) {
  const Key seed = key_of(7);
  const Identity id = Identity::from_seed(seed);
  // Recomputes the scalar by hand: SHA-512 of the seed, clear the low 3 bits of byte 0, clear the
  // top bit and set the next bit of byte 31; only the first 32 bytes form the scalar.
  Bytes h(64);
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 63;
  h[31] |= 64;
  EXPECT_EQ(Bytes(id.agreement_key().get().begin(), id.agreement_key().get().end()), Bytes(h.begin(), h.begin() + 32));
}

TEST(IdentityTest, AgreementMeetsFromEitherSide) {
  const Key root = counting_seed();
  for (std::uint32_t i : {0u, 1u, 16u}) {
    SCOPED_TRACE(i);
    const Identity id = identity_at(root, i);
    // The public half of the agreement key equals the signing key converted to X25519, so a peer
    // can derive it from the signing key alone.
    EXPECT_EQ(crypto::x25519_public(id.agreement_key()), crypto::ed25519_to_x25519(id.key()));
    const SecretKey ephemeral(key_of(0x42));
    // Diffie-Hellman from both sides: ephemeral secret with the identity's converted public key,
    // and agreement secret with the ephemeral public key, must give the same shared value.
    EXPECT_EQ(crypto::agree(ephemeral, crypto::ed25519_to_x25519(id.key())),
              crypto::agree(id.agreement_key(), crypto::x25519_public(ephemeral)));
  }
}

TEST(IdentityTest, SignaturesAreDeterministicAndVerify) {
  const Identity id = Identity::from_seed(key_of(9));
  const Bytes msg = to_bytes("hello");
  // Two signatures of the same message are identical, so signing draws no randomness.
  EXPECT_EQ(id.sign(msg), id.sign(msg));
  EXPECT_TRUE(account::verify_sig(id.key(), id.sign(msg), msg));
  // Changing one letter ('o' to 'O') must make verification fail.
  EXPECT_FALSE(account::verify_sig(id.key(), id.sign(msg), to_bytes("hellO")));
}

TEST(AccountTest, IdentitySeedInfoEndsWithTheBigEndianIndex) {
  const Key root = counting_seed();
  // The info is the 19-byte label followed by the index as four big-endian bytes: 19 + 4 = 23,
  // here 00 00 00 01 for index 1.
  Bytes info = to_bytes("voviviza/1 identity");
  for (std::uint8_t b : {0, 0, 0, 1}) info.push_back(b);
  EXPECT_EQ(info.size(), 23u);
  // The root is the key material and the salt is empty.
  EXPECT_EQ(account::identity_seed(root, 1), crypto::hkdf32(root, {}, info));
  std::set<Key> seeds;
  // Indices 0 through CHAIN_LIMIT give CHAIN_LIMIT + 1 seeds; 0x01000000 has the bytes of 1 in
  // reverse order and would collide with index 1 under a little-endian layout, so CHAIN_LIMIT + 2
  // distinct seeds rule that out.
  for (std::uint32_t i = 0; i <= CHAIN_LIMIT; ++i) seeds.insert(account::identity_seed(root, i));
  seeds.insert(account::identity_seed(root, 0x01000000));
  EXPECT_EQ(seeds.size(), CHAIN_LIMIT + 2);
}

TEST(AccountTest, NewDerivesEveryRotationUpToTheChainLimit) {
  const Key root = counting_seed();
  struct Case {
    std::uint32_t index;
    std::size_t identities;
  };
  // Index n yields n + 1 identities, 0 through n: index 3 gives 4, index 16 gives 17.
  for (const Case c : {Case{0, 1}, Case{3, 4}, Case{16, 17}}) {
    SCOPED_TRACE(c.index);
    const Account a = Account::new_(root, c.index);
    EXPECT_EQ(a.identities.size(), c.identities);
    EXPECT_EQ(a.rotations, c.index);
    // The account keeps the root seed itself, not a derived one.
    EXPECT_EQ(a.seed.get(), root);
    // me() is the identity at the rotation index, the newest one.
    EXPECT_EQ(a.me().key(), identity_at(root, c.index).key());
    for (std::uint32_t i = 0; i <= c.index; ++i) EXPECT_EQ(a.identities[i].key(), identity_at(root, i).key());
  }
}

TEST(AccountTest, NewRefusesIndicesAboveTheChainLimit) {
  // 17 is the first index above the limit; the largest uint32 is refused the same way.
  for (std::uint32_t index : {17u, 100u, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(index);
    try {
      Account::new_(counting_seed(), index);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::ChainLimit);
      // The error carries the offending index, and its display text names both the index and the
      // limit.
      EXPECT_EQ(e.index, index);
      EXPECT_EQ(e.display(), "rotation index " + std::to_string(index) + " exceeds the chain limit of 16");
    }
  }
}

TEST(AccountTest, MeOfAnEmptyAccountIsFatal) {
  // A default account holds no identities, so me() has nothing to return and throws Fatal, not
  // Error.
  Account a;
  try {
    a.me();
    ADD_FAILURE() << "no error";
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "at least one key");
  }
}

TEST(AccountTest, AcceptTokensKnownAnswer) {
  const Key root = counting_seed();
  // Pins the intermediate accept key, derived from the root under its own label, apart from the
  // identity labels.
  EXPECT_EQ(hex(crypto::hkdf32(root, {}, view("voviviza/1 accept"))),
            "21834721bb7c9fa4d3b4576a48de2e4ff6ffa50fc4f766de126a112cfedbfa28");
  const Key token = Account::new_(root, 0).token_for(key_of(0x11));
  EXPECT_EQ(hex(token), "8fff28d33faadbc5da76af389ff40112d4c9a317febac30021b4424a61ed0936");
  EXPECT_EQ(crypto::b32(token), "r77sruz7vln4lwtwv44j75abclkmtiyx725mgabbwrbeuypnbe3a");
}

TEST(AccountTest, AcceptTokensSurviveRotationAndDependOnTheKey) {
  const Key root = counting_seed();
  const Key bob = key_of(0x11), carol = key_of(0x12);
  // Tokens come from the root, not the current identity: index 5 or 16 leaves them unchanged,
  // while another peer key or another root changes them.
  const Key t0 = Account::new_(root, 0).token_for(bob);
  EXPECT_EQ(Account::new_(root, 5).token_for(bob), t0);
  EXPECT_EQ(Account::new_(root, 16).token_for(bob), t0);
  EXPECT_NE(Account::new_(root, 0).token_for(carol), t0);
  EXPECT_NE(Account::new_(key_of(1), 0).token_for(bob), t0);
}

TEST(RotationTest, RotateMessageLayoutAndKnownAnswer) {
  const Key root = counting_seed();
  const Identity old_id = identity_at(root, 0), new_id = identity_at(root, 1);
  // be64 gives the timestamp as eight big-endian bytes.
  const Bytes m = account::rotate_message("alice", old_id.key(), new_id.key(), be64(1700000000));
  // Layout: 17-byte label, user name, old key (32), new key (32), time (8); 17 + 5 + 32 + 32 + 8 =
  // 94.
  ASSERT_EQ(m.size(), 94u);
  EXPECT_EQ(to_string(ByteView(m).first(22)), "voviviza/1 rotatealice");
  EXPECT_EQ(Bytes(m.begin() + 22, m.begin() + 54), Bytes(old_id.key().begin(), old_id.key().end()));
  EXPECT_EQ(Bytes(m.begin() + 54, m.begin() + 86), Bytes(new_id.key().begin(), new_id.key().end()));
  EXPECT_EQ(hex(ByteView(m).last(8)), "000000006553f100");
  EXPECT_EQ(hex(crypto::sha256({m})), "965fb0dfcf47757bd56b7022f9db70f2186d2dff0311c25f45cea0d956b91459");
  // An empty user gives 89 bytes, five fewer than alice, so the name is written with no length
  // prefix.
  EXPECT_EQ(account::rotate_message("", old_id.key(), new_id.key(), be64(0)).size(), 89u);
}

TEST(RotationTest, CertificateKnownAnswerAndRoundTrip) {
  const Key root = counting_seed();
  const RotationCert c = RotationCert::build(identity_at(root, 0), identity_at(root, 1), "alice", 1700000000);
  const Bytes wire = c.to_bytes();
  // SIZE is the fixed wire length; from_bytes refuses anything but 200 bytes, as tested below.
  ASSERT_EQ(wire.size(), RotationCert::SIZE);
  // The hash pins all 200 bytes of the wire form without spelling them out.
  EXPECT_EQ(hex(crypto::sha256({wire})), "4cb405a9572a8bc92489c82af868442a9a9e8ff3c42e2ebf908af12052c28409");
  EXPECT_EQ(c.at, 1700000000u);
  EXPECT_TRUE(c.verify("alice"));
  // Parsing the wire form must give back the same bytes, both keys, the time and a passing
  // verification.
  const RotationCert back = RotationCert::from_bytes(wire);
  EXPECT_EQ(back.to_bytes(), wire);
  EXPECT_EQ(back.old_key, identity_at(root, 0).key());
  EXPECT_EQ(back.new_key, identity_at(root, 1).key());
  EXPECT_EQ(back.at, 1700000000u);
  EXPECT_TRUE(back.verify("alice"));
}

TEST(RotationTest, CertificateIsBoundToTheUserName) {
  const Key root = counting_seed();
  const RotationCert c = RotationCert::build(identity_at(root, 2), identity_at(root, 3), "alice", 1);
  // A prefix, a longer name, a case change and the empty name all fail, so the exact name is
  // covered by the signatures.
  for (const char* other : {"bob", "alic", "alicee", "Alice", ""}) EXPECT_FALSE(c.verify(other)) << other;
}

TEST(RotationTest, ChangingAnyByteBreaksTheCertificate) {
  const Key root = counting_seed();
  const Bytes wire = RotationCert::build(identity_at(root, 0), identity_at(root, 1), "alice", 1700000000).to_bytes();
  // Flipping the low bit of any one byte, keys and time included, must break verification;
  // from_bytes takes any 200 bytes, so the failure comes from verify.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    Bytes changed = wire;
    changed[i] ^= 0x01;
    EXPECT_FALSE(RotationCert::from_bytes(changed).verify("alice")) << "byte " << i;
  }
}

TEST(RotationTest, CertificateNeedsBothSignatures) {
  const Key root = counting_seed();
  const Identity a = identity_at(root, 0), b = identity_at(root, 1), stranger = Identity::from_seed(key_of(5));
  RotationCert c = RotationCert::build(a, b, "alice", 7);
  // A new-key signature made over a different new key is swapped in; a valid old signature alone
  // must not suffice.
  c.new_sig = RotationCert::build(a, stranger, "alice", 7).new_sig;
  EXPECT_FALSE(c.verify("alice"));
  c = RotationCert::build(a, b, "alice", 7);
  // The reverse: the old signature comes from a stranger.
  c.old_sig = RotationCert::build(stranger, b, "alice", 7).old_sig;
  EXPECT_FALSE(c.verify("alice"));
}

TEST(RotationTest, FromBytesRefusesOtherLengths) {
  // Lengths near and far from 200; the message names the expected size.
  for (std::size_t n : {0u, 199u, 201u, 400u}) {
    SCOPED_TRACE(n);
    const Bytes b(n, 0);
    try {
      RotationCert::from_bytes(b);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(e.display(), "rotation certificate is not 200 bytes");
    }
  }
}

// Adds the group order L to the scalar half of a signature (little-endian, no overflow).
Sig add_group_order(Sig s) {
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // The carry moves byte by byte from the low end; the larger S still satisfies the verification
  // equation, so only a range check on S can refuse it.
  for (int i = 0; i < 32; ++i) {
    carry += s[32 + i] + L[i];
    s[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return s;
}

TEST(VerifyTest, LengthsEncodingsAndStrictness) {
  const Identity id = Identity::from_seed(key_of(3));
  const Bytes msg = to_bytes("abc");
  const Sig good = id.sign(msg);
  const Key& key = id.key();
  // Keys and signatures one byte short or long must fail on length rather than being read or
  // truncated.
  const Bytes key31(key.begin(), key.end() - 1);
  Bytes key33(key.begin(), key.end());
  key33.push_back(0);
  Bytes sig65(good.begin(), good.end());
  sig65.push_back(0);
  const Bytes sig63(good.begin(), good.end() - 1);

  // Byte 0 = 1 and the rest zero encodes the neutral point; with S = 0, such a signature would
  // hold for any message unless small-order points are refused.
  Bytes identity_sig(64, 0);
  identity_sig[0] = 1;
  Key identity_key{};
  identity_key[0] = 1;
  // A key and signature whose R has small order; strict verification refuses the pair.
  const Bytes small_r_sig = unhex_or_die(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "7ff25e229991f5bda4584a0479d823350068b8e738dd85a2f18d136eec691405");
  const Key small_r_key = key_hex("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  // A 32-byte value that decodes to no curve point.
  Key not_a_point{};
  not_a_point[0] = 2;

  struct Case {
    const char* name;
    ByteView key, sig, msg;
    bool ok;
  };
  const Sig big_s = add_group_order(good);
  const std::vector<Case> cases = {
      {"valid", key, good, msg, true},
      {"31-byte key", key31, good, msg, false},
      {"33-byte key", key33, good, msg, false},
      {"63-byte signature", key, sig63, msg, false},
      {"65-byte signature", key, sig65, msg, false},
      {"other message", key, good, view("abd"), false},
      {"key is not a point", not_a_point, good, msg, false},
      {"identity key and identity R, S = 0", identity_key, identity_sig, msg, false},
      {"small-order R", small_r_key, small_r_sig, view("abc"), false},
      {"S not reduced", key, big_s, msg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account::verify_sig(c.key, c.sig, c.msg), c.ok);
  }
}

TEST(FindRotationTest, FindsEachIndexAndNothingForAStranger) {
  const Key root = counting_seed();
  // The search covers indices 0 through the chain limit, so index 17 of the same root gives
  // nothing, like a stranger's key.
  for (std::uint32_t i : {0u, 1u, 16u}) EXPECT_EQ(account::find_rotation_index(root, identity_at(root, i).key()), i);
  EXPECT_EQ(account::find_rotation_index(root, identity_at(key_of(1), 0).key()), std::nullopt);
  EXPECT_EQ(account::find_rotation_index(root, identity_at(root, 17).key()), std::nullopt);
}

}  // namespace
}  // namespace porvane
