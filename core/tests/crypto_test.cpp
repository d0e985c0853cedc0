/*
 * Exercises the crypto helpers against fixed test vectors and against libsodium: lower-case
 * unpadded base32 and its tolerant decoder, the grouped fingerprint, SHA-256 over parts,
 * HMAC-SHA256, HKDF-SHA256 with its length limits, the Ed25519 to X25519 public key conversion,
 * and X25519 agreement. The conversion tests use libsodium as an oracle and mark where the two
 * differ: small-order and mixed-order points convert here although libsodium refuses them, and
 * agree() then rejects an all-zero output. Malformed input is expected to throw Error of kind
 * Other, while HKDF length misuse throws Fatal.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bytes_support.hpp"
#include "error.hpp"

namespace porvane {
namespace {

using testing::unhex_or_die;
using testing::key_hex;
using testing::key_of;
using testing::random_key;

// The text of the Error a call throws, or nothing.
template <typename F>
std::optional<std::string> error_text(F&& f) {
  // Runs f and returns the display text of a thrown Error, also checking that its kind is Other;
  // other exception types propagate, and no throw gives nullopt.
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    return e.display();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- base32

TEST(Base32Test, Rfc4648VectorsInLowerCaseWithoutPadding) {
  // Encoded text is lower case and carries no '=' padding.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},         {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(crypto::b32(view(plain)), encoded);
    EXPECT_EQ(to_string(crypto::unb32(encoded)), plain);
  }
}

TEST(Base32Test, KeysEncodeToFiftyTwoCharacters) {
  // 32 bytes encode to (8 * 32 + 4) / 5 = 52 characters; the last one holds 4 padding bits, so the
  // all-0xff key ends in a different symbol.
  EXPECT_EQ(crypto::b32(key_of(0)), std::string(52, 'a'));
  EXPECT_EQ(crypto::b32(key_of(0xff)), std::string(51, '7') + "q");
  EXPECT_EQ(crypto::b32(Bytes{}), "");
}

TEST(Base32Test, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 41; ++n) {
    SCOPED_TRACE(n);
    Bytes b(n);
    // Random contents for each length from 0 to 41, covering every remainder of the 5-byte groups
    // several times.
    crypto::random_bytes(b.data(), b.size());
    const std::string t = crypto::b32(b);
    // The length is the number of 5-bit symbols needed, rounded up: 3 bytes give (24 + 4) / 5 = 5.
    EXPECT_EQ(t.size(), (8 * n + 4) / 5);
    EXPECT_EQ(crypto::unb32(t), b);
  }
}

TEST(Base32Test, TolerantDecoderCleansTypedText) {
  const Key k = random_key();
  const std::string lower = crypto::b32(k);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Either case is accepted, and whitespace around the text, including the Unicode spaces and
  // separators shown, plus trailing '=' padding of any length, is ignored.
  const std::vector<std::string> forms = {
      lower,
      upper,
      " \t" + upper + "===\n",
      "\xC2\xA0\xE3\x80\x80" + upper + "=\xE2\x80\xA8",  // U+00A0, U+3000 ... U+2028
      "\xC2\x85" + lower + "========",                   // U+0085
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    const Bytes b = crypto::unb32(f);
    EXPECT_EQ(Bytes(k.begin(), k.end()), b);
  }
}

TEST(Base32Test, DecoderEdgeCases) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;  // or the fault, below
    std::string fault;
  };
  // Valid lengths modulo 8 are 0, 2, 4, 5 and 7; other lengths fail at the offset of the
  // incomplete last group, so 9 characters report 8. In "ab" the 'b' sets bits beyond the one
  // decoded byte. Inner '=', whitespace and characters outside the alphabet (0, 1, 8, non-ASCII)
  // fail at their own offset.
  const std::vector<Case> cases = {
      {"", Bytes{}, ""},
      {"   ", Bytes{}, ""},
      {"\xE3\x80\x80\t", Bytes{}, ""},
      {"===", Bytes{}, ""},
      {"aa", Bytes{0}, ""},
      {"AA=", Bytes{0}, ""},
      {"ab", std::nullopt, "non-zero trailing bits at 1"},
      {"mzxw6ytbop", std::nullopt, "non-zero trailing bits at 9"},
      {"a", std::nullopt, "invalid length at 0"},
      {"aaa", std::nullopt, "invalid length at 0"},
      {"aaaaaa", std::nullopt, "invalid length at 0"},
      {"aaaaaaaaa", std::nullopt, "invalid length at 8"},
      {"aaaa=aaa", std::nullopt, "invalid symbol at 4"},
      {"aaaa0aaa", std::nullopt, "invalid symbol at 4"},
      {"aaaa1aaa", std::nullopt, "invalid symbol at 4"},
      {"aaaa8", std::nullopt, "invalid symbol at 4"},
      {"a a", std::nullopt, "invalid symbol at 1"},
      {"a\xC3\xA9", std::nullopt, "invalid symbol at 1"},
      {"=a", std::nullopt, "invalid symbol at 0"},
      {"a\xE2\x80\x8B", std::nullopt, "invalid symbol at 1"},  // zero-width space is not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(crypto::unb32(c.text), *c.bytes);
    } else {
      EXPECT_EQ(error_text([&] { crypto::unb32(c.text); }), "undecodable base32: " + c.fault);
    }
  }
}

// ---------------------------------------------------------------- fingerprint and hashes

TEST(FingerprintTest, FiveGroupsOfFour) {
  EXPECT_EQ(crypto::fingerprint(key_of(0)), "aaaa aaaa aaaa aaaa aaaa");
  const Key k = key_hex("22e8c96fdfbb12d14477369370ef0f6a6a06562f3c51791509da09b86563d6b2");
  // Twenty base32 characters in five space-separated groups give 20 + 4 = 24 characters for any
  // key.
  EXPECT_EQ(crypto::fingerprint(k), "elum s367 xmjn crdx g2jx");
  EXPECT_EQ(crypto::fingerprint(random_key()).size(), 24u);
}

TEST(HashTest, Sha256OfPartsIsSha256OfTheirConcatenation) {
  EXPECT_EQ(hex(crypto::sha256({view("abc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Parts are hashed in sequence, so splitting the input anywhere, or adding empty parts, leaves
  // the digest unchanged.
  EXPECT_EQ(crypto::sha256({view("voviviza/1 "), view(""), view("id"), view("xyz")}),
            crypto::sha256({view("voviviza/1 idxyz")}));
}

TEST(HashTest, HmacSha256Rfc4231) {
  struct Case {
    Bytes key;
    std::string message;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex(crypto::hmac_sha256(c.key, view(c.message))), c.mac);
  }
  // An empty key is padded like 32 zero bytes.
  EXPECT_EQ(crypto::hmac_sha256({}, view("m")), crypto::hmac_sha256(key_of(0), view("m")));
}

TEST(HkdfTest, Rfc5869Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  // Builds the inclusive byte run from..to, so range(0x00, 0x0c) is 13 bytes.
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  const std::vector<Case> cases = {
      {"case 1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(crypto::hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm);
  }
}

TEST(HkdfTest, EmptySaltEqualsThirtyTwoZeroBytesAndLengthsArePrefixes) {
  const Bytes ikm = to_bytes("input key material");
  const Bytes info = to_bytes("voviviza/1 accept");
  EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, info, 32), crypto::hkdf_sha256(ikm, key_of(0), info, 32));
  // 255 blocks of 32 bytes, 8160, is the largest output HKDF-SHA256 allows.
  const Bytes full = crypto::hkdf_sha256(ikm, {}, info, 255 * 32);
  EXPECT_EQ(full.size(), 8160u);
  // Each shorter output must equal the start of the longest, so the requested length never changes
  // earlier bytes.
  for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 100u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, info, n), Bytes(full.begin(), full.begin() + n));
  }
  // hkdf32 must give the same bytes as a 32-byte hkdf_sha256 call.
  const Key k = crypto::hkdf32(ikm, {}, info);
  EXPECT_EQ(Bytes(k.begin(), k.end()), Bytes(full.begin(), full.begin() + 32));
  // Zero and anything above 8160, including the largest size_t, throw Fatal rather than Error.
  EXPECT_THROW(crypto::hkdf_sha256(ikm, {}, info, 0), Fatal);
  EXPECT_THROW(crypto::hkdf_sha256(ikm, {}, info, 8161), Fatal);
  EXPECT_THROW(crypto::hkdf_sha256(ikm, {}, info, static_cast<std::size_t>(-1)), Fatal);
}

// ---------------------------------------------------------------- Ed25519 to X25519

TEST(ConversionTest, MatchesLibsodiumOnRandomKeys) {
  // 2000 random keypairs, each compared with libsodium's conversion of the same public key.
  for (int i = 0; i < 2000; ++i) {
    Key pk;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk.data(), sk);
    Key expected;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(expected.data(), pk.data()), 0);
    ASSERT_EQ(crypto::ed25519_to_x25519(pk), expected) << hex(pk);
    // The X25519 public value of the Ed25519 scalar is the same u.
    Key x_secret;
    // Converts the Ed25519 secret to its X25519 scalar with libsodium; x25519_public of that
    // scalar must give the converted public key.
    crypto_sign_ed25519_sk_to_curve25519(x_secret.data(), sk);
    ASSERT_EQ(crypto::x25519_public(SecretKey(x_secret)), expected);
  }
}

// Encodings of the eight points of small order (and the sign-flipped forms of those whose x is
// not zero); libsodium's own conversion refuses every one of them.
const std::vector<std::string> kSmallOrder = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral, u = 0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2, u = 0
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4, u = 1
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

// Every listed encoding converts here though libsodium refuses it, and the resulting u then fails
// in agree() with the all-zero refusal, so such keys are rejected at agreement rather than at
// conversion.
TEST(ConversionTest, SmallOrderPointsConvertAndAgreementRefusesThem) {
  const SecretKey secret(random_key());
  for (const auto& h : kSmallOrder) {
    SCOPED_TRACE(h);
    const Key pk = key_hex(h);
    Key sodium_u;
    EXPECT_NE(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), pk.data()), 0);
    Key u{};
    ASSERT_NO_THROW(u = crypto::ed25519_to_x25519(pk));
    EXPECT_EQ(error_text([&] { crypto::agree(secret, u); }), "rejected all-zero key agreement output");
  }
  EXPECT_EQ(crypto::ed25519_to_x25519(key_hex(kSmallOrder[0])), key_of(0));
  EXPECT_EQ(crypto::ed25519_to_x25519(key_hex(kSmallOrder[1])), key_of(0));
  Key one{};
  one[0] = 1;
  EXPECT_EQ(crypto::ed25519_to_x25519(key_hex(kSmallOrder[2])), one);
}

TEST(ConversionTest, MixedOrderPointsConvertToTheSameAgreement) {
  // A clamped secret is a multiple of 8, so adding a point of order 8 to a key cannot change
  // the agreement: the conversion of the sum must meet the conversion of the key.
  for (int i = 0; i < 50; ++i) {
    Key pk;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk.data(), sk);
    Key mixed;
    // Adds the order-8 point kSmallOrder[4] to a fresh public key with libsodium.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), key_hex(kSmallOrder[4]).data()), 0);
    Key sodium_u;
    // libsodium refuses the mixed-order sum, while the conversion here accepts it and must give
    // the same agreement as the plain key.
    EXPECT_NE(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), mixed.data()), 0);
    const SecretKey secret(random_key());
    EXPECT_EQ(crypto::agree(secret, crypto::ed25519_to_x25519(mixed)),
              crypto::agree(secret, crypto::ed25519_to_x25519(pk)));
  }
}

TEST(ConversionTest, NonPointsAndNonCanonicalEncodingsAreRefused) {
  const std::vector<std::string> refused = {
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2 is on no point
      "0700000000000000000000000000000000000000000000000000000000000000",  // y = 7 neither
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with sign bit
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // x = 0 with sign bit
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
  };
  for (const auto& h : refused) {
    SCOPED_TRACE(h);
    // Each encoding gets the same text, whether no point has that y or the encoding is not
    // canonical.
    EXPECT_EQ(error_text([&] { crypto::ed25519_to_x25519(key_hex(h)); }), "not a valid Ed25519 public key");
  }
}

TEST(ConversionTest, DecodesExactlyWhatLibsodiumDecodesAsACurvePoint) {
  // crypto_core_ed25519_add refuses operands that are not on the curve but makes no subgroup
  // test, so it decides decodability independently of our field arithmetic.
  int points = 0;
  for (int i = 0; i < 1000; ++i) {
    Key b = random_key();
    b[31] &= 0x7f;  // keep y canonical with overwhelming odds; sign 0 needs no x != 0 check
    Key sum;
    // Doubling b with libsodium succeeds only for an on-curve encoding; the conversion must
    // succeed in exactly those cases.
    const bool on_curve = crypto_core_ed25519_add(sum.data(), b.data(), b.data()) == 0;
    bool converted = true;
    try {
      crypto::ed25519_to_x25519(b);
    } catch (const Error&) {
      converted = false;
    }
    EXPECT_EQ(converted, on_curve) << hex(b);
    points += on_curve;
  }
  // About half of all y values belong to a point.
  EXPECT_GT(points, 350);
  // Bounds of 350 and 650 out of 1000 leave wide room around the expected 500, so only a strongly
  // skewed decoder fails.
  EXPECT_LT(points, 650);
}

// ---------------------------------------------------------------- X25519

TEST(AgreeTest, Rfc7748Vector) {
  // Fixed vector: scalar, peer u value and expected shared output.
  const SecretKey scalar(key_hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  const Key u = key_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(hex(crypto::agree(scalar, u)), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(AgreeTest, BothSidesMeet) {
  const SecretKey a(random_key()), b(random_key());
  // Each side combines its own secret with the other's public value, and both must reach the same
  // 32 bytes.
  EXPECT_EQ(crypto::agree(a, crypto::x25519_public(b)), crypto::agree(b, crypto::x25519_public(a)));
}

TEST(AgreeTest, LowOrderPublicValuesGiveTheAllZeroRefusal) {
  const std::vector<std::string> low = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
  };
  const SecretKey secret(random_key());
  for (const auto& h : low) {
    SCOPED_TRACE(h);
    // Each value yields an all-zero output for any clamped secret, and agree() refuses it with the
    // same text as in the conversion tests.
    EXPECT_EQ(error_text([&] { crypto::agree(secret, key_hex(h)); }), "rejected all-zero key agreement output");
  }
}

}  // namespace
}  // namespace porvane
