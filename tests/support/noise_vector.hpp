#pragma once
// The published Noise NX test vector, read from the shared data folder at test time.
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

// The "Noise_NX_25519_ChaChaPoly_SHA256" entry, or nothing when the shared folder or the file is
// absent (`why` then says what was missing, for the skip message).
std::optional<NoiseVector> load_nx_vector(std::string& why);

// The first 32 bytes as a fixed-size secret or key.
SecretKey secret_of(const Bytes& b);

}  // namespace porvane::testing
