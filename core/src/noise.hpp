#pragma once
// The Noise NX handshake as the client runs it ("Noise_NX_25519_ChaChaPoly_SHA256", initiator
// without a static key) and the transport ciphers it yields. Built on libsodium alone.
// Failures throw Error::Noise.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bytes.hpp"

namespace porvane::noise {

constexpr std::string_view PROTOCOL_NAME = "Noise_NX_25519_ChaChaPoly_SHA256";
constexpr std::string_view PROLOGUE = "voviviza/1";
constexpr std::size_t MAX_MESSAGE = 65535;
constexpr std::size_t TAG = 16;
constexpr std::size_t MAX_PLAINTEXT = MAX_MESSAGE - TAG;  // 65519
constexpr std::size_t DH_LEN = 32;
// The responder's reply: its ephemeral key, its encrypted static key, and at least a tag.
constexpr std::size_t MIN_REPLY = DH_LEN + DH_LEN + TAG + TAG;  // 96

// One direction of ChaCha20-Poly1305 with a 64-bit message counter.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) : key_(k), has_key_(true) {}
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }
  // Without a key both pass the plaintext through, as the handshake needs.
  Bytes encrypt_with_ad(ByteView ad, ByteView plaintext);
  Bytes decrypt_with_ad(ByteView ad, ByteView ciphertext);

 private:
  SecretKey key_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// Both directions after the handshake: the initiator sends with the first key of the split.
class TransportState {
 public:
  TransportState() = default;
  TransportState(CipherState send, CipherState receive) : send_(send), receive_(receive) {}
  // At most MAX_PLAINTEXT bytes; the result is 16 bytes longer.
  Bytes encrypt(ByteView plaintext);
  // Fails for a message shorter than its tag or one that does not authenticate.
  Bytes decrypt(ByteView message);
  const CipherState& sender() const { return send_; }
  const CipherState& receiver() const { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
};

// The NX initiator: write message 1 (-> e), read message 2 (<- e, ee, s, es), then split.
class Initiator {
 public:
  // A fresh random ephemeral key and the system's prologue.
  Initiator();
  // Fixed prologue and ephemeral secret, for checking against published vectors.
  Initiator(ByteView prologue, const SecretKey& ephemeral_secret);
  ~Initiator();
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  Bytes write_message_1(ByteView payload = {});
  // Returns the responder's payload.
  Bytes read_message_2(ByteView message);
  bool finished() const { return finished_; }
  const std::optional<Key>& remote_static() const { return remote_static_; }
  Key handshake_hash() const { return h_; }
  // Only once the handshake is finished.
  TransportState split();

 private:
  void mix_hash(ByteView data);
  void mix_key(ByteView input_key_material);
  Bytes encrypt_and_hash(ByteView plaintext);
  Bytes decrypt_and_hash(ByteView ciphertext);
  Key dh(const Key& remote_public);

  Key h_{};
  SecretKey ck_;
  CipherState cipher_;
  SecretKey e_secret_;
  Key e_public_{};
  std::optional<Key> remote_static_;
  bool wrote_1_ = false;
  bool finished_ = false;
};

// Noise's HKDF with two outputs over HMAC-SHA256.
void hkdf2(ByteView chaining_key, ByteView input_key_material, SecretKey& out1, SecretKey& out2);

}  // namespace porvane::noise
