/*
 * Plays the responder in a Noise NX handshake using libsodium. It keeps three pieces of state: a
 * running SHA-256 hash of everything sent, a chaining key advanced by HKDF at each Diffie-Hellman
 * result, and ChaCha20-Poly1305 ciphers with counter nonces. step_ forces the call order
 * read_message_1, then write_message_2, then any number of encrypt and decrypt calls; any other
 * order throws. After message 2 the chaining key is split into one transport key per direction.
 */
#include "noise_responder.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace porvane::testing {

namespace {

// Exactly 32 bytes long, so the constructor can copy it into the hash as it stands.
constexpr std::string_view kName = "Noise_NX_25519_ChaChaPoly_SHA256";

Key hmac32(const std::uint8_t key[32], ByteView data) {
  Key out{};
  crypto_auth_hmacsha256(out.data(), data.data(), data.size(), key);
  return out;
}

Key scalarmult(const SecretKey& secret, const Key& point) {
  Key out{};
  // libsodium returns nonzero when the result is all zeros, which happens with a low-order point,
  // so such a key throws here instead of yielding a zero secret.
  if (crypto_scalarmult_curve25519(out.data(), secret.data(), point.data()) != 0) {
    throw std::runtime_error("responder: low-order public key");
  }
  return out;
}

// (ck, k) from Noise's HKDF over HMAC-SHA256.
void derive(const SecretKey& chain, ByteView ikm, SecretKey& first, SecretKey& second) {
  // The chaining key is the HMAC key, which gives the pseudorandom key; first = HMAC(prk, 0x01)
  // and second = HMAC(prk, first || 0x02).
  const Key prk = hmac32(chain.data(), ikm);
  std::uint8_t block[33];
  block[0] = 1;
  first.get() = hmac32(prk.data(), ByteView(block, 1));
  std::memcpy(block, first.data(), 32);
  block[32] = 2;
  second.get() = hmac32(prk.data(), ByteView(block, 33));
  // The block holds a copy of the first output, so it is wiped before returning.
  sodium_memzero(block, sizeof block);
}

}  // namespace

Key x25519_base(const SecretKey& secret) {
  Key out{};
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

NxResponder::NxResponder(ByteView prologue, const SecretKey& static_secret)
    : NxResponder(prologue, static_secret, [] {
        SecretKey e;
        randombytes_buf(e.data(), e.size());
        return e;
      }()) {}

NxResponder::NxResponder(ByteView prologue, const SecretKey& static_secret, const SecretKey& ephemeral_secret)
    : static_secret_(static_secret), ephemeral_secret_(ephemeral_secret) {
  if (sodium_init() < 0) throw std::runtime_error("responder: libsodium");
  // A 32-byte name is the initial hash itself; no padding, no hashing.
  std::copy(kName.begin(), kName.end(), hash_.begin());
  chain_.get() = hash_;
  // The prologue goes into the hash before anything else; an initiator that used a different
  // prologue ends with a different hash and tags that fail.
  absorb(prologue);
  static_public_ = x25519_base(static_secret_);
}

void NxResponder::absorb(ByteView data) {
  // The new hash is SHA-256 of the old hash followed by the data.
  Bytes buf(hash_.begin(), hash_.end());
  buf.insert(buf.end(), data.begin(), data.end());
  crypto_hash_sha256(hash_.data(), buf.data(), buf.size());
}

void NxResponder::ratchet(const Key& dh_output) {
  SecretKey next_chain, key;
  derive(chain_, dh_output, next_chain, key);
  chain_ = next_chain;
  // Each DH result replaces the handshake key and restarts its nonce at 0.
  handshake_.key = key;
  handshake_.counter = 0;
  handshake_.keyed = true;
}

Bytes NxResponder::seal(Cipher& c, ByteView ad, ByteView plaintext) {
  // Before the first ratchet there is no key, so the data passes through unchanged, as Noise
  // requires.
  if (!c.keyed) return Bytes(plaintext.begin(), plaintext.end());
  std::uint8_t nonce[12] = {0};
  std::uint64_t n = c.counter++;
  // The nonce is four zero bytes followed by the counter in little-endian order; for example,
  // counter 1 gives byte 4 = 0x01 and every other byte zero.
  for (int i = 4; i < 12; ++i, n >>= 8) nonce[i] = static_cast<std::uint8_t>(n & 0xff);
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce, c.key.data());
  out.resize(len);
  return out;
}

Bytes NxResponder::open(Cipher& c, ByteView ad, ByteView ciphertext) {
  if (!c.keyed) return Bytes(ciphertext.begin(), ciphertext.end());
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    throw std::runtime_error("responder: message shorter than a tag");
  }
  std::uint8_t nonce[12] = {0};
  std::uint64_t n = c.counter;
  for (int i = 4; i < 12; ++i, n >>= 8) nonce[i] = static_cast<std::uint8_t>(n & 0xff);
  Bytes out(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce, c.key.data()) != 0) {
    throw std::runtime_error("responder: bad tag");
  }
  // The counter advances only after a valid tag, so a rejected message does not use up a nonce.
  ++c.counter;
  out.resize(len);
  return out;
}

Bytes NxResponder::read_message_1(ByteView message) {
  if (step_ != 0) throw std::runtime_error("responder: message 1 out of turn");
  if (message.size() < 32) throw std::runtime_error("responder: message 1 too short");
  std::memcpy(initiator_ephemeral_.data(), message.data(), 32);
  // The ephemeral key is hashed before the payload, in the same order the initiator hashes them.
  absorb(message.first(32));
  // No key yet: the payload travels in the clear and is hashed as it is.
  ByteView payload = message.subspan(32);
  absorb(payload);
  step_ = 1;
  return Bytes(payload.begin(), payload.end());
}

Bytes NxResponder::write_message_2(ByteView payload) {
  if (step_ != 1) throw std::runtime_error("responder: message 2 out of turn");
  const Key e_pub = x25519_base(ephemeral_secret_);
  Bytes out(e_pub.begin(), e_pub.end());
  absorb(e_pub);
  ratchet(scalarmult(ephemeral_secret_, initiator_ephemeral_));  // ee
  // The current hash is the associated data, which ties the encrypted static key to the whole
  // transcript so far.
  Bytes enc_static = seal(handshake_, hash_, presented_ ? *presented_ : static_public_);
  // The ciphertext, not the plaintext, goes into the hash, so the payload's associated data covers
  // it.
  absorb(enc_static);
  out.insert(out.end(), enc_static.begin(), enc_static.end());
  ratchet(presented_ ? Key{} : scalarmult(static_secret_, initiator_ephemeral_));  // es, from our side
  Bytes enc_payload = seal(handshake_, hash_, payload);
  absorb(enc_payload);
  out.insert(out.end(), enc_payload.begin(), enc_payload.end());

  SecretKey k1, k2;
  // The split uses empty input key material; the first key is the one the initiator sends with,
  // the second the one it receives with.
  derive(chain_, {}, k1, k2);
  from_initiator_ = Cipher{k1, 0, true};
  to_initiator_ = Cipher{k2, 0, true};
  step_ = 2;
  return out;
}

Bytes NxResponder::encrypt(ByteView plaintext) {
  if (step_ != 2) throw std::runtime_error("responder: handshake not finished");
  return seal(to_initiator_, {}, plaintext);
}

Bytes NxResponder::decrypt(ByteView message) {
  if (step_ != 2) throw std::runtime_error("responder: handshake not finished");
  return open(from_initiator_, {}, message);
}

}  // namespace porvane::testing
