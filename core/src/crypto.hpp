#pragma once
// Encodings and primitives the protocol is composed of. All pure; only unb32,
// ed25519_to_x25519 and agree can fail (Error::Other).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace porvane::crypto {

// Lowercase RFC 4648 base32 without padding.
std::string b32(ByteView bytes);
// Tolerant decode of typed or received text: trims Unicode white space, folds ASCII capitals,
// drops trailing '=', then decodes strictly. Does not check the length of the result.
Bytes unb32(std::string_view text);
// unb32 of a key or token: nothing unless it decodes to exactly 32 bytes.
std::optional<Key> unb32_key(std::string_view text);

// First 20 base32 characters of the key in five groups of four.
std::string fingerprint(const Key& key);

Key sha256(std::initializer_list<ByteView> parts);
Key hmac_sha256(ByteView key, ByteView message);
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// The 32-byte form, for the callers that all ask for 32 bytes.
Key hkdf32(ByteView ikm, ByteView salt, ByteView info);

// Montgomery u-coordinate of an Ed25519 public key; no small-order test.
Key ed25519_to_x25519(const Key& ed_public);
// X25519; refuses an all-zero result.
Key agree(const SecretKey& secret, const Key& public_value);
// X25519 public value of a secret (secret times the base point).
Key x25519_public(const SecretKey& secret);

// Initialises libsodium once (thread-safe); every function here calls it. Code that calls
// libsodium directly may call it first; it throws Fatal if the library cannot start.
void ensure_sodium();

// Fills with the operating system's secure random source.
void random_bytes(void* p, std::size_t n);

}  // namespace porvane::crypto
