/*
 * Builds deterministic keys and ciphertexts for the fuzz targets and the corpus generator, plus
 * the check helpers that end a run. Every fixed key is the SHA-256 of a label, so repeated runs
 * give the same account, identities and envelope keys. Envelopes go through a cached Wrapping per
 * recipient: its header and AEAD key are derived once from the fixed ephemeral secret, and
 * envelope_around and payload_inside share them to encrypt and decrypt. Failed checks print to
 * stderr and abort, and temp_dir makes one directory per process and removes it at exit.
 */
#include "common.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cerrno>

#include "crypto.hpp"
#include "export.hpp"

namespace porvane::fuzz {

namespace {

// HKDF info string mixed into every envelope key; changing it changes every wrapping key.
constexpr std::string_view kSealInfo = "voviviza/1 seal";
// Header length: four magic bytes, one version byte, the 32-byte recipient key and the 32-byte
// ephemeral public key, 4+1+32+32 = 69.
constexpr std::size_t kHeader = 69;

Key fixed(std::string_view label) { return crypto::sha256({view(label)}); }

// Envelope key and header for one recipient and the fixed ephemeral secret.
struct Wrapping {
  Bytes header;
  SecretKey key;
  // Derives the key by X25519 between the ephemeral secret and the recipient's Ed25519 key
  // converted to X25519, then HKDF with salt E followed by the recipient key; the header repeats
  // both keys after magic and version.
  explicit Wrapping(const Identity& to) {
    const SecretKey e = ephemeral();
    const Key E = crypto::x25519_public(e);
    const Key shared = crypto::agree(e, crypto::ed25519_to_x25519(to.key()));
    Bytes salt(E.begin(), E.end());
    append(salt, to.key());
    key = SecretKey(crypto::hkdf32(shared, salt, view(kSealInfo)));
    append(header, std::string_view("QUOP"));
    put_u8(header, 1);
    append(header, to.key());
    append(header, E);
  }
};

const Wrapping& wrapping(const Identity& to) {
  // One per identity of the fixed account (the only recipients used).
  static const Wrapping w0(account().identities[0]), w1(account().identities[1]),
      w2(account().identities[2]);
  // The recipient key sits at offset 5 of each header, right after magic and version, so matching
  // there picks the wrapping.
  for (const Wrapping* w : {&w0, &w1, &w2})
    if (std::equal(to.key().begin(), to.key().end(), w->header.begin() + 5)) return *w;
  fail("envelope_around", "not an identity of the fixed account");
}

// All-zero nonce used by both encryption and decryption; the two must agree.
const std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};

}  // namespace

SecretKey ephemeral() { return SecretKey(fixed("porvane fuzz ephemeral")); }

SecretKey server_static() { return SecretKey(fixed("porvane fuzz server")); }

const Key& root_seed() {
  static const Key k = fixed("porvane fuzz root seed");
  return k;
}

const Account& account() {
  static const Account a = Account::new_(root_seed(), 2);
  return a;
}

const Identity& stranger() {
  static const Identity id = Identity::from_seed(fixed("porvane fuzz stranger"));
  return id;
}

Bytes envelope_around(const Identity& to, ByteView payload) {
  const Wrapping& w = wrapping(to);
  Bytes env(w.header);
  // Room for header, ciphertext and the 16-byte tag: a 10-byte payload gives 69+10+16 = 95 bytes;
  // the header is authenticated as associated data.
  env.resize(kHeader + payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(env.data() + kHeader, &clen, payload.data(), payload.size(),
                                            w.header.data(), kHeader, nullptr, kZeroNonce, w.key.data());
  return env;
}

Bytes payload_inside(const Identity& to, ByteView envelope) {
  const Wrapping& w = wrapping(to);
  // Requires at least a header and a tag and exactly this recipient's header, so only envelopes
  // made with the fixed ephemeral secret pass.
  check(envelope.size() >= kHeader + 16 && std::equal(w.header.begin(), w.header.end(), envelope.begin()),
        "payload_inside", "not wrapped with the fixed ephemeral key");
  // Plaintext size is the envelope minus header and tag: 95 bytes give 10.
  Bytes payload(envelope.size() - kHeader - 16);
  unsigned long long mlen = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(payload.data(), &mlen, nullptr, envelope.data() + kHeader,
                                                           envelope.size() - kHeader, envelope.data(), kHeader,
                                                           kZeroNonce, w.key.data());
  check(rc == 0, "payload_inside", "does not decrypt");
  return payload;
}

std::string container_around(std::string_view bundle_text) {
  const export_::Sealed s = export_::seal(export_::export_key(root_seed()), view(bundle_text));
  export_::Container c;
  // exported_at in milliseconds of the fixed NOW.
  c.exported_at = NOW * 1000;
  c.nonce = export_::base64(s.nonce);
  c.ciphertext = export_::base64(s.ciphertext);
  return export_::write_container(c);
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n== fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "== %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  // Aborting instead of returning makes libFuzzer treat the input as a crash and keep it.
  std::abort();
}

void unexpected(const Error& e, std::string_view where) {
  fail(std::string(where) + ": unexpected error", e.display());
}

const std::filesystem::path& temp_dir() {
  // Never destroyed, so that the exit handler can still read it.
  static const std::filesystem::path* dir = [] {
    // mkdtemp replaces the trailing XXXXXX in place, so the string must stay writable.
    std::string t = (std::filesystem::temp_directory_path() / "porvane-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) fail("temp_dir", std::strerror(errno));
    auto* p = new std::filesystem::path(t);
    // The exit handler calls temp_dir() again and gets the pointer already built; remove_all with
    // an error_code does not throw during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(temp_dir(), ec);
    });
    return p;
  }();
  return *dir;
}

}  // namespace porvane::fuzz
