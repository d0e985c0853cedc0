#pragma once
// Identities derived from the root seed, rotation certificates and accept tokens.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bytes.hpp"

namespace porvane {

constexpr std::uint32_t CHAIN_LIMIT = 16;

class Identity {
 public:
  static Identity from_seed(const Key& identity_seed);
  // The 32-byte Ed25519 public key: what the system calls the identity's key.
  const Key& key() const { return public_key_; }
  // The clamped X25519 secret (the Ed25519 secret scalar).
  const SecretKey& agreement_key() const { return agreement_key_; }
  Sig sign(ByteView message) const;

 private:
  Key public_key_{};
  Secret<64> signing_key_;  // libsodium's seed||public form
  SecretKey agreement_key_;
};

struct Account {
  std::vector<Identity> identities;  // index i is rotation i
  SecretKey seed;
  std::uint32_t rotations = 0;

  // `new` in the protocol; throws Error::ChainLimit above CHAIN_LIMIT.
  static Account new_(const Key& root_seed, std::uint32_t rotation);
  const Identity& me() const;
  Key token_for(const Key& correspondent) const;
};

struct RotationCert {
  Key old_key{};
  Key new_key{};
  std::uint64_t at = 0;
  Sig old_sig{};
  Sig new_sig{};

  static constexpr std::size_t SIZE = 200;
  static RotationCert build(const Identity& old_id, const Identity& new_id, std::string_view user,
                            std::uint64_t at);
  // Throws Error::Other("...") when the bytes are not exactly 200 long.
  static RotationCert from_bytes(ByteView bytes);
  Bytes to_bytes() const;
  bool verify(std::string_view user) const;
};

namespace account {

Key identity_seed(const Key& root_seed, std::uint32_t index);
Bytes rotate_message(std::string_view user, const Key& old_key, const Key& new_key,
                     const std::array<std::uint8_t, 8>& at_be);
bool verify_sig(ByteView key, ByteView sig, ByteView message);
std::optional<std::uint32_t> find_rotation_index(const Key& root_seed, const Key& key);

}  // namespace account
}  // namespace porvane
