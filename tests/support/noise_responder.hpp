#pragma once
// The responder's side of Noise NX (25519, ChaChaPoly, SHA256) for the test server. Written apart
// from the client's initiator on purpose, so that one mistake cannot hide in both.
// Failures throw std::runtime_error.
#include <array>
#include <cstdint>
#include <optional>

#include "bytes.hpp"

namespace porvane::testing {

class NxResponder {
 public:
  NxResponder(ByteView prologue, const SecretKey& static_secret, const SecretKey& ephemeral_secret);
  // A fresh random ephemeral key.
  NxResponder(ByteView prologue, const SecretKey& static_secret);

  // Message 1 (-> e): returns the initiator's payload (sent in the clear).
  Bytes read_message_1(ByteView message);
  // Message 2 (<- e, ee, s, es) carrying `payload`; afterwards the transport keys are ready.
  Bytes write_message_2(ByteView payload);

  // Presents `key` as the static key instead of our own; having no secret for it, the responder
  // takes 32 zero bytes as the es result. For testing how an initiator meets a low-order key.
  void present_static(const Key& key) { presented_ = key; }

  const Key& handshake_hash() const { return hash_; }
  const Key& static_public() const { return static_public_; }

  // Transport messages: the initiator sends with the first split key, we with the second.
  Bytes encrypt(ByteView plaintext);
  Bytes decrypt(ByteView message);  // throws on a bad tag

 private:
  struct Cipher {
    SecretKey key;
    std::uint64_t counter = 0;
    bool keyed = false;
  };
  void absorb(ByteView data);
  void ratchet(const Key& dh_output);
  static Bytes seal(Cipher& c, ByteView ad, ByteView plaintext);
  static Bytes open(Cipher& c, ByteView ad, ByteView ciphertext);

  Key hash_{};
  SecretKey chain_;
  Cipher handshake_;
  Cipher to_initiator_;
  Cipher from_initiator_;
  SecretKey static_secret_;
  Key static_public_{};
  SecretKey ephemeral_secret_;
  Key initiator_ephemeral_{};
  std::optional<Key> presented_;
  int step_ = 0;
};

// X25519 public value of a secret.
Key x25519_base(const SecretKey& secret);

}  // namespace porvane::testing
