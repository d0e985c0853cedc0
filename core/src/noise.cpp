/*
 * Runs the initiator side of the Noise NX handshake and builds the ChaCha20-Poly1305 ciphers it
 * leaves behind. Initiator keeps a running hash h_ and a chaining key ck_. mix_hash folds each
 * sent or received key and ciphertext into h_, and mix_key derives a new ck_ and a new CipherState
 * from each Diffie-Hellman result through hkdf2. Calls must come in order: write_message_1, then
 * read_message_2, then split, and each checks the step flags. split turns the final ck_ into a
 * TransportState whose send and receive CipherStates keep their own counters.
 */
#include "noise.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "error.hpp"

namespace porvane::noise {

namespace {

void ensure_sodium() {
  // Called on every use; sodium_init returns without redoing work once the library is set up.
  if (sodium_init() < 0) throw Error::Noise("crypto library failed to initialise");
}

// 4 zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  // Example: counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Computes HMAC-SHA256 over the concatenated parts under key; the state holds key material and is
// wiped afterwards.
void hmac(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// The last counter value is reserved by the protocol.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02); out2 depends on
// out1, so the order is fixed.
void hkdf2(ByteView chaining_key, ByteView input_key_material, SecretKey& out1, SecretKey& out2) {
  SecretKey temp;
  hmac(chaining_key, {input_key_material}, temp.data());
  const std::uint8_t one = 0x01, two = 0x02;
  hmac(temp, {ByteView(&one, 1)}, out1.data());
  hmac(temp, {ByteView(out1), ByteView(&two, 1)}, out2.data());
}

Bytes CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Without a key the counter does not advance.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  // The value 2^64 - 1 is never used as a nonce.
  if (n_ == kMaxNonce) throw Error::Noise("message counter exhausted");
  Bytes out(plaintext.size() + TAG);
  unsigned long long out_len = 0;
  const auto nonce = nonce_bytes(n_);
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                                ad.data(), ad.size(), nullptr, nonce.data(),
                                                key_.data()) != 0) {
    throw Error::Noise("encryption failed");
  }
  out.resize(static_cast<std::size_t>(out_len));
  // The counter advances only after a successful call, so each nonce is used once per key.
  ++n_;
  return out;
}

Bytes CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  // Checked before the size subtraction below, which would otherwise wrap.
  if (ciphertext.size() < TAG) throw Error::Noise("message shorter than its authentication tag");
  if (n_ == kMaxNonce) throw Error::Noise("message counter exhausted");
  Bytes out(ciphertext.size() - TAG);
  unsigned long long out_len = 0;
  const auto nonce = nonce_bytes(n_);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                key_.data()) != 0) {
    throw Error::Noise("decryption failed: message not authentic");
  }
  out.resize(static_cast<std::size_t>(out_len));
  // A failed decryption leaves the counter unchanged, so the next message is still expected at the
  // same nonce.
  ++n_;
  return out;
}

Bytes TransportState::encrypt(ByteView plaintext) {
  // 65519 bytes plus the 16-byte tag gives at most 65535.
  if (plaintext.size() > MAX_PLAINTEXT) throw Error::Noise("message longer than the protocol allows");
  return send_.encrypt_with_ad({}, plaintext);
}

Bytes TransportState::decrypt(ByteView message) {
  if (message.size() > MAX_MESSAGE) throw Error::Noise("message longer than the protocol allows");
  if (message.size() < TAG) throw Error::Noise("message shorter than its authentication tag");
  return receive_.decrypt_with_ad({}, message);
}

namespace {
SecretKey random_ephemeral() {
  ensure_sodium();
  SecretKey e;
  randombytes_buf(e.data(), e.size());
  return e;
}
}  // namespace

Initiator::Initiator() : Initiator(view(PROLOGUE), random_ephemeral()) {}

Initiator::Initiator(ByteView prologue, const SecretKey& ephemeral_secret) {
  ensure_sodium();
  // The protocol name is exactly 32 bytes long, so it is the initial hash as it stands.
  static_assert(PROTOCOL_NAME.size() == 32);
  // ck starts equal to h; the prologue is then hashed into h only.
  std::memcpy(h_.data(), PROTOCOL_NAME.data(), 32);
  ck_.get() = h_;
  mix_hash(prologue);
  e_secret_ = ephemeral_secret;
  if (crypto_scalarmult_curve25519_base(e_public_.data(), e_secret_.data()) != 0) {
    throw Error::Noise("cannot derive the ephemeral public key");
  }
}

Initiator::~Initiator() { secure_zero(h_); }

void Initiator::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void Initiator::mix_key(ByteView input_key_material) {
  SecretKey new_ck, temp_k;
  hkdf2(ck_, input_key_material, new_ck, temp_k);
  ck_ = new_ck;
  // Each new key restarts the handshake cipher at nonce 0.
  cipher_ = CipherState(temp_k.get());
}

Bytes Initiator::encrypt_and_hash(ByteView plaintext) {
  Bytes c = cipher_.encrypt_with_ad(h_, plaintext);
  mix_hash(c);
  return c;
}

Bytes Initiator::decrypt_and_hash(ByteView ciphertext) {
  Bytes p = cipher_.decrypt_with_ad(h_, ciphertext);
  // The ciphertext, not the plaintext, is hashed, so both sides hash identical bytes.
  mix_hash(ciphertext);
  return p;
}

Key Initiator::dh(const Key& remote_public) {
  Key out{};
  // libsodium refuses a low-order peer key (all-zero result): such a key proves nothing.
  if (crypto_scalarmult_curve25519(out.data(), e_secret_.data(), remote_public.data()) != 0) {
    throw Error::Noise("key agreement with a low-order public key");
  }
  return out;
}

Bytes Initiator::write_message_1(ByteView payload) {
  if (wrote_1_) throw Error::Noise("handshake message written out of turn");
  // Message 1 is the 32-byte ephemeral key followed by the payload. cipher_ has no key yet, so the
  // payload goes out as plaintext, though it is still hashed.
  if (DH_LEN + payload.size() > MAX_MESSAGE) throw Error::Noise("handshake payload too long");
  wrote_1_ = true;
  Bytes msg(e_public_.begin(), e_public_.end());
  mix_hash(e_public_);
  append(msg, encrypt_and_hash(payload));
  return msg;
}

Bytes Initiator::read_message_2(ByteView message) {
  // A throw past this point leaves h_ and ck_ already mixed with the rejected message.
  if (!wrote_1_ || finished_) throw Error::Noise("handshake message read out of turn");
  if (message.size() < MIN_REPLY) throw Error::Noise("handshake reply too short");
  if (message.size() > MAX_MESSAGE) throw Error::Noise("handshake reply too long");
  Key re{};
  // Layout: responder ephemeral key at 0..31, its encrypted static key at 32..79 (32 bytes plus
  // tag), encrypted payload from 80. MIN_REPLY ensures the payload part holds at least its tag.
  std::memcpy(re.data(), message.data(), DH_LEN);
  mix_hash(re);
  {
    Key shared = dh(re);  // ee
    mix_key(shared);
    secure_zero(shared);
  }
  Bytes s = decrypt_and_hash(message.subspan(DH_LEN, DH_LEN + TAG));
  Key rs{};
  std::memcpy(rs.data(), s.data(), DH_LEN);
  {
    // es uses the initiator's ephemeral secret with the responder's static key, and the payload
    // below is decrypted under the key this yields.
    Key shared = dh(rs);  // es
    mix_key(shared);
    secure_zero(shared);
  }
  Bytes payload = decrypt_and_hash(message.subspan(DH_LEN + DH_LEN + TAG));
  remote_static_ = rs;
  finished_ = true;
  // The ephemeral secret is wiped once both agreements are done; write_message_1 cannot run again
  // because wrote_1_ is set.
  secure_zero(e_secret_.get());
  return payload;
}

TransportState Initiator::split() {
  if (!finished_) throw Error::Noise("handshake not finished");
  SecretKey k1, k2;
  // Uses empty input key material; k1 is this side's sending key and k2 its receiving key.
  hkdf2(ck_, {}, k1, k2);
  return TransportState(CipherState(k1.get()), CipherState(k2.get()));
}

}  // namespace porvane::noise
