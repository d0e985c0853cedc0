#pragma once
// The published Noise NX test vector, kept in the project's test data.
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace porvane::testing {

struct NoiseMessage {
  Bytes payload;
  Bytes ciphertext;
};

struct NoiseVector {
  Bytes init_prologue;
  Bytes init_ephemeral;
  Bytes resp_prologue;
  Bytes resp_static;
  Bytes resp_ephemeral;
  Bytes handshake_hash;
  std::vector<NoiseMessage> messages;
};

// The "Noise_NX_25519_ChaChaPoly_SHA256" entry; throws std::runtime_error saying what is wrong
// when the file is missing or holds no such entry, which fails the test.
NoiseVector load_nx_vector();

// The first 32 bytes as a fixed-size secret or key.
SecretKey secret_of(const Bytes& b);

}  // namespace porvane::testing
