/*
 * Derives every identity of an account from one root seed, signs and checks rotation certificates,
 * and makes accept tokens. Account::new_ runs each rotation index through account::identity_seed
 * and Identity::from_seed, and keeps the identities in order so that me() is the newest one. A
 * RotationCert is built by signing account::rotate_message with both the old and the new identity,
 * and verify() rebuilds the same message and checks it. Derived seeds are zeroed once each
 * identity has been made from them.
 */
#include "account.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto.hpp"
#include "error.hpp"

namespace porvane {

namespace {
// The three labels keep the identity derivation, the accept-token derivation and the rotation
// message apart, so that one output can't stand in for another.
constexpr std::string_view kIdentityInfo = "voviviza/1 identity";
constexpr std::string_view kAcceptInfo = "voviviza/1 accept";
constexpr std::string_view kRotateLabel = "voviviza/1 rotate";
}  // namespace

Identity Identity::from_seed(const Key& identity_seed) {
  crypto::ensure_sodium();
  Identity id;
  // libsodium's secret key is seed || public key, so it holds the identity seed; the X25519
  // secret it derives is the clamped first half of SHA-512(seed), the Ed25519 scalar itself.
  crypto_sign_ed25519_seed_keypair(id.public_key_.data(), id.signing_key_.data(), identity_seed.data());
  crypto_sign_ed25519_sk_to_curve25519(id.agreement_key_.data(), id.signing_key_.data());
  return id;
}

Sig Identity::sign(ByteView message) const {
  Sig sig;
  // Any nonzero return from libsodium is treated as fatal, not as a signature the caller could
  // still use.
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), signing_key_.data()) != 0)
    throw Fatal("signature operation failed");
  return sig;
}

// Rotation r yields r + 1 identities, with indices 0..r. For example, rotation 2 gives identities
// 0, 1 and 2, and me() is index 2. With CHAIN_LIMIT 16 there are at most 17 identities.
Account Account::new_(const Key& root_seed, std::uint32_t rotation) {
  if (rotation > CHAIN_LIMIT) throw Error::ChainLimit(rotation);
  Account a;
  a.seed = SecretKey(root_seed);
  a.rotations = rotation;
  a.identities.reserve(rotation + 1);
  for (std::uint32_t i = 0; i <= rotation; ++i) {
    Key seed = account::identity_seed(root_seed, i);
    a.identities.push_back(Identity::from_seed(seed));
    secure_zero(seed);
  }
  return a;
}

const Identity& Account::me() const {
  // new_ always pushes at least one identity, so only an Account made some other way can reach
  // this throw.
  if (identities.empty()) throw Fatal("at least one key");
  return identities.back();
}

Key Account::token_for(const Key& correspondent) const {
  // Only the root seed and the correspondent's key go in, so the token survives rotations.
  Key token_key = crypto::hkdf32(seed, {}, view(kAcceptInfo));
  const Key token = crypto::hmac_sha256(token_key, correspondent);
  secure_zero(token_key);
  return token;
}

// Both identities sign the same bytes, which bind the user, both keys and the time. A holder of
// only one of the two keys can't produce a certificate that verify() accepts.
RotationCert RotationCert::build(const Identity& old_id, const Identity& new_id, std::string_view user,
                                 std::uint64_t at) {
  RotationCert c;
  c.old_key = old_id.key();
  c.new_key = new_id.key();
  c.at = at;
  const Bytes msg = account::rotate_message(user, c.old_key, c.new_key, be64(at));
  c.old_sig = old_id.sign(msg);
  c.new_sig = new_id.sign(msg);
  return c;
}

RotationCert RotationCert::from_bytes(ByteView bytes) {
  // The size is checked first, so the reads below can't run short. The 200 bytes are 32 + 32 + 8 +
  // 64 + 64.
  if (bytes.size() != SIZE) throw Error::Other("rotation certificate is not 200 bytes");
  Reader r(bytes, "rotation certificate is not 200 bytes");
  RotationCert c;
  c.old_key = r.key();
  c.new_key = r.key();
  c.at = r.u64();
  c.old_sig = r.sig();
  c.new_sig = r.sig();
  return c;
}

// The field order matches from_bytes exactly, so to_bytes and from_bytes round-trip.
Bytes RotationCert::to_bytes() const {
  Bytes out;
  out.reserve(SIZE);
  append(out, old_key);
  append(out, new_key);
  put_u64(out, at);
  append(out, old_sig);
  append(out, new_sig);
  return out;
}

// The certificate doesn't carry the user name, so the caller must pass the same name that was used
// in build. Any other name changes the message and fails both checks.
bool RotationCert::verify(std::string_view user) const {
  const Bytes msg = account::rotate_message(user, old_key, new_key, be64(at));
  return account::verify_sig(old_key, old_sig, msg) && account::verify_sig(new_key, new_sig, msg);
}

namespace account {

Key identity_seed(const Key& root_seed, std::uint32_t index) {
  // The info is the label followed by the big-endian index. Index 1, for example, appends 00 00 00
  // 01, which gives each rotation a distinct seed.
  Bytes info = to_bytes(kIdentityInfo);
  append(info, be32(index));
  return crypto::hkdf32(root_seed, {}, info);
}

Bytes rotate_message(std::string_view user, const Key& old_key, const Key& new_key,
                     const std::array<std::uint8_t, 8>& at_be) {
  Bytes m;
  m.reserve(kRotateLabel.size() + user.size() + 32 + 32 + 8);
  append(m, kRotateLabel);
  append(m, user);
  append(m, old_key);
  append(m, new_key);
  append(m, at_be);
  return m;
}

bool verify_sig(ByteView key, ByteView sig, ByteView message) {
  // Keys and signatures of the wrong length return false before libsodium reads its fixed-size
  // buffers.
  if (key.size() != crypto_sign_ed25519_PUBLICKEYBYTES || sig.size() != crypto_sign_ed25519_BYTES) return false;
  crypto::ensure_sodium();
  // libsodium 1.0.18 verifies strictly: S below the group order, R and A not of small order,
  // A canonical and on the curve.
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

// Tries indices 0 to CHAIN_LIMIT, which is 17 candidates. Each seed is rebuilt and zeroed before
// the comparison result is used, and nullopt is returned if no key matches.
std::optional<std::uint32_t> find_rotation_index(const Key& root_seed, const Key& key) {
  for (std::uint32_t i = 0; i <= CHAIN_LIMIT; ++i) {
    Key seed = identity_seed(root_seed, i);
    const bool found = Identity::from_seed(seed).key() == key;
    secure_zero(seed);
    if (found) return i;
  }
  return std::nullopt;
}

}  // namespace account
}  // namespace porvane
