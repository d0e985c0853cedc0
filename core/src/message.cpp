/*
 * Seals a message body for one recipient key, opens such envelopes, and reads and writes the
 * header block that can come before a message text. seal draws a random ephemeral X25519 secret
 * and passes it to seal_with_ephemeral. That function derives a one-use key from the secret and
 * the recipient, and signs the payload head and body together with both envelope keys. It then
 * encrypts payload and signature behind a 69-byte plaintext header, which is bound in as
 * associated data. unseal reverses each step and also rejects payloads dated more than a day after
 * its now. A body written by build_frontmatter with no headers comes back whole from
 * parse_frontmatter.
 */
#include "message.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto.hpp"
#include "error.hpp"
#include "text.hpp"

namespace porvane {

namespace {

constexpr std::string_view kMagic = "QUOP";
constexpr std::string_view kSealInfo = "voviviza/1 seal";
constexpr std::string_view kMsgLabel = "voviviza/1 msg";
constexpr std::string_view kIdLabel = "voviviza/1 id";

// Offsets: magic at 0..3, version at 4, recipient Ed25519 key at 5..36, ephemeral X25519 public
// key at 37..68, so 4 + 1 + 32 + 32 = 69.
constexpr std::size_t kHeader = 69;       // magic, version, recipient key, ephemeral key
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
// Payload offsets: version at 0, sender key at 1..32, sent time at 33..40 and body length at
// 41..44, both big-endian, so 1 + 32 + 8 + 4 = 45. The body follows, then the 64-byte signature,
// then zero padding.
constexpr std::size_t kPayloadHead = 45;  // version, sender key, sent time, body length
constexpr std::size_t kSigLen = 64;
constexpr std::size_t kPadBlock = 1024;
constexpr std::int64_t kFutureSlack = 86400;

static_assert(kTag == 16);

void ensure_sodium() {
  // The function-local static runs sodium_init once; a failed result stays stored, so every later
  // call throws as well.
  static const int rc = sodium_init();
  if (rc < 0) throw Fatal("libsodium initialisation failed");
}

// One fixed nonce serves every envelope, so each envelope key must encrypt exactly one payload.
// That holds as long as an ephemeral secret is never reused with the same recipient.
const std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};

// Both sides reach the same key. The sealer passes its ephemeral secret and the recipient's X25519
// key; the opener passes its agreement key and the ephemeral public key. The salt (ephemeral
// public key, then the recipient's Ed25519 key) ties the key to this envelope's header, and the
// intermediates are wiped.
SecretKey envelope_key(const SecretKey& secret, const Key& public_value, const Key& ephemeral,
                       const Key& recipient) {
  Key shared = crypto::agree(secret, public_value);
  std::uint8_t salt[64];
  std::memcpy(salt, ephemeral.data(), 32);
  std::memcpy(salt + 32, recipient.data(), 32);
  Key derived = crypto::hkdf32(shared, ByteView(salt, 64), view(kSealInfo));
  secure_zero(shared);
  SecretKey k(derived);
  secure_zero(derived);
  return k;
}

// Builds the bytes the sender signs: label, recipient key, ephemeral key, the 45-byte payload
// head, then the body. Because the header keys are included, a payload moved into another envelope
// fails verification in unseal.
Bytes signed_message(const Key& recipient, const Key& ephemeral, ByteView head45, ByteView body) {
  Bytes m(kMsgLabel.size() + 64 + kPayloadHead + body.size());
  std::uint8_t* o = m.data();
  std::memcpy(o, kMsgLabel.data(), kMsgLabel.size());
  o += kMsgLabel.size();
  std::memcpy(o, recipient.data(), 32);
  std::memcpy(o + 32, ephemeral.data(), 32);
  std::memcpy(o + 64, head45.data(), kPayloadHead);
  if (!body.empty()) std::memcpy(o + 64 + kPayloadHead, body.data(), body.size());
  return m;
}

// Reads n bytes as a big-endian number, with n at most 8 here; for example 00 00 01 02 with n = 4
// gives 258.
std::uint64_t read_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

[[noreturn]] void fail(std::string text) { throw Error::Other(std::move(text)); }

}  // namespace

namespace message {

Bytes seal_with_ephemeral(const Identity& sender, const Key& recipient, ByteView body,
                          std::int64_t sent_at, bool pad, const SecretKey& ephemeral) {
  ensure_sodium();
  // The length field is 32 bits; nothing in this system seals a body that large.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) fail("message body too large");

  const Key recipient_x = crypto::ed25519_to_x25519(recipient);
  const Key E = crypto::x25519_public(ephemeral);
  const SecretKey key = envelope_key(ephemeral, recipient_x, E, recipient);

  // Padding fills the payload to the next multiple of 1024. A 100-byte body gives unpadded 45 +
  // 100 + 64 = 209 and padding 815, so the payload is 1024 bytes. An unpadded size of exactly 2048
  // gets 0 from the outer modulo.
  const std::size_t unpadded = kPayloadHead + body.size() + kSigLen;
  const std::size_t padding = pad ? (kPadBlock - unpadded % kPadBlock) % kPadBlock : 0;
  const std::size_t payload_len = unpadded + padding;

  // The payload is built in place after the header and encrypted there.
  Bytes env(kHeader + payload_len + kTag, 0);
  std::memcpy(env.data(), kMagic.data(), 4);
  env[4] = 1;
  std::memcpy(env.data() + 5, recipient.data(), 32);
  std::memcpy(env.data() + 37, E.data(), 32);

  std::uint8_t* p = env.data() + kHeader;
  p[0] = 1;
  std::memcpy(p + 1, sender.key().data(), 32);
  // A negative sent_at is stored as its two's-complement bit pattern, and unseal casts it back.
  const auto at_be = be64(static_cast<std::uint64_t>(sent_at));
  std::memcpy(p + 33, at_be.data(), 8);
  const auto len_be = be32(static_cast<std::uint32_t>(body.size()));
  std::memcpy(p + 41, len_be.data(), 4);
  if (!body.empty()) std::memcpy(p + kPayloadHead, body.data(), body.size());

  // Signing happens before encryption and over the head just written, so the signature sits inside
  // the ciphertext.
  const Sig sig = sender.sign(signed_message(recipient, E, ByteView(p, kPayloadHead), body));
  std::memcpy(p + kPayloadHead + body.size(), sig.data(), kSigLen);

  unsigned long long clen = 0;
  // Encrypts in place, and the tag lands in the 16 bytes reserved at the end. The whole 69-byte
  // header is associated data, so altering its recipient or ephemeral key makes decryption fail.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(p, &clen, p, payload_len, env.data(), kHeader,
                                                nullptr, kZeroNonce, key.data()) != 0 ||
      clen != payload_len + kTag)
    fail("encryption failed");
  return env;
}

Bytes seal(const Identity& sender, const Key& recipient, ByteView body, std::int64_t sent_at,
           bool pad) {
  // A fresh random ephemeral secret per call is what keeps the fixed nonce to one use per key.
  SecretKey e;
  crypto::random_bytes(e.data(), e.size());
  return seal_with_ephemeral(sender, recipient, body, sent_at, pad, e);
}

Opened unseal(const std::vector<Identity>& identities, ByteView env, std::int64_t now) {
  ensure_sodium();
  // Needs at least 69 + 16 = 85 bytes. An envelope with an empty ciphertext passes here and fails
  // the payload length check after decryption.
  if (env.size() <= kHeader + kTag - 1) fail("envelope too short");
  if (std::memcmp(env.data(), kMagic.data(), 4) != 0) fail("not a Vovi Viza envelope");
  if (env[4] != 1) fail("unsupported envelope version " + std::to_string(env[4]));

  Key recipient, E;
  std::memcpy(recipient.data(), env.data() + 5, 32);
  std::memcpy(E.data(), env.data() + 37, 32);
  const Identity* me = nullptr;
  // The first identity whose Ed25519 key equals the header's recipient is used.
  for (const auto& id : identities) {
    if (id.key() == recipient) {
      me = &id;
      break;
    }
  }
  if (me == nullptr)
    fail("addressed to " + crypto::b32(recipient).substr(0, 16) + "\u2026, not one of our keys");

  // E serves both as the public value to agree with and as the first half of the salt, matching
  // what the sealer passed.
  const SecretKey key = envelope_key(me->agreement_key(), E, E, recipient);

  const std::size_t payload_len = env.size() - kHeader - kTag;
  Bytes payload(payload_len);
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(payload.data(), &mlen, nullptr, env.data() + kHeader,
                                                env.size() - kHeader, env.data(), kHeader,
                                                kZeroNonce, key.data()) != 0 ||
      mlen != payload_len)
    fail("decryption failed: wrong key or corrupt envelope");

  // The payload must hold at least the head and the signature, 45 + 64 = 109 bytes.
  if (payload_len < kPayloadHead + kSigLen || payload[0] != 1) fail("unsupported payload version");
  // 64-bit sum: L comes from the sender and may be anything up to 2^32 - 1.
  const std::uint64_t body_len = read_be(payload.data() + 41, 4);
  // Example: a 1024-byte payload allows body_len up to 1024 - 109 = 915; anything after the
  // signature is padding and is ignored.
  if (kPayloadHead + kSigLen + body_len > payload_len) fail("payload body length exceeds the payload");

  const ByteView body(payload.data() + kPayloadHead, static_cast<std::size_t>(body_len));
  const ByteView sig(payload.data() + kPayloadHead + body.size(), kSigLen);
  const ByteView sender(payload.data() + 1, 32);
  // Verified against the sender key taken from inside the payload, over the same bytes seal
  // signed, using this envelope's recipient and ephemeral key.
  if (!account::verify_sig(sender, sig,
                           signed_message(recipient, E, ByteView(payload.data(), kPayloadHead), body)))
    fail("signature does not verify");

  const auto at = static_cast<std::int64_t>(read_be(payload.data() + 33, 8));
  // Saturate instead of overflowing when now is within a day of the largest time.
  const std::int64_t limit = now > std::numeric_limits<std::int64_t>::max() - kFutureSlack
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now + kFutureSlack;
  // Only dates more than a day ahead of now are rejected; old dates pass.
  if (at > limit) fail("payload is dated in the future");

  Opened o;
  o.body.assign(body.begin(), body.end());
  std::copy(sender.begin(), sender.end(), o.sender.begin());
  o.at = at;
  return o;
}

// The id covers the whole envelope, ciphertext included, so two seals of the same body with
// different ephemeral secrets get different ids.
Key message_id(ByteView envelope) { return crypto::sha256({view(kIdLabel), envelope}); }

// ---- header block

std::string build_frontmatter(const HeaderList& headers, std::string_view body) {
  if (headers.empty()) {
    // A body that looks like a block gets an empty one in front, so the reader returns it whole.
    if (body.starts_with("---\n")) return "---\n---\n" + std::string(body);
    return std::string(body);
  }
  // Keys and values are written as given; a key that parse_frontmatter rejects makes it return the
  // whole text as body.
  std::string out = "---\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += '\n';
  }
  out += "---\n";
  out += body;
  return out;
}

namespace {

constexpr std::size_t kMaxLines = 64;
constexpr std::size_t kMaxBlockBytes = 4096;
constexpr std::size_t kMaxKey = 64;

// Keys are 1 to 64 ASCII letters, digits or hyphens.
bool valid_key(std::string_view k) {
  if (k.empty() || k.size() > kMaxKey) return false;
  for (char c : k) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Any malformed block yields an empty map and the text unchanged, never an error.
std::pair<HeaderMap, std::string> parse_frontmatter(std::string_view text) {
  auto no_block = [&] { return std::pair<HeaderMap, std::string>{HeaderMap{}, std::string(text)}; };
  if (!text.starts_with("---\n")) return no_block();

  // Find the closing line; past 64 header lines the answer is "no block" whatever follows, so the
  // scan stops there.
  std::vector<std::string_view> lines;
  // Scanning starts just after the opening line.
  std::size_t pos = 4;
  std::optional<std::size_t> body_start;
  while (true) {
    const auto nl = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The closing line may end the text without a newline, in which case the body is empty.
    if (line == "---") {
      body_start = nl == std::string_view::npos ? text.size() : nl + 1;
      break;
    }
    // Text that ends before any closing line, such as the opening line alone, has no block.
    if (nl == std::string_view::npos) break;
    lines.push_back(line);
    // Up to 64 header lines are allowed; a 65th makes it no block.
    if (lines.size() > kMaxLines) return no_block();
    pos = nl + 1;
  }
  if (!body_start) return no_block();
  std::string body(text.substr(*body_start));
  if (lines.empty()) return {HeaderMap{}, std::move(body)};

  std::size_t total = 0;
  // Each line is counted with its newline; more than 4096 bytes means no block.
  for (auto l : lines) total += l.size() + 1;
  if (total > kMaxBlockBytes) return no_block();

  HeaderMap map;
  for (auto line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return no_block();
    const std::string_view raw_key = line.substr(0, colon);
    if (!valid_key(raw_key)) return no_block();
    std::string key(raw_key);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Keys are lower-cased, so lookups such as accept_field match any case. On a repeated key the
    // first value stays; values are trimmed and may be empty.
    map.try_emplace(std::move(key), std::string(text::trim(line.substr(colon + 1))));
  }
  return {std::move(map), std::move(body)};
}

// Returns nothing when there is no accept header, otherwise whatever unb32_key makes of its value.
std::optional<Key> accept_field(const HeaderMap& headers) {
  const auto it = headers.find("accept");
  if (it == headers.end()) return std::nullopt;
  return crypto::unb32_key(it->second);
}

}  // namespace message
}  // namespace porvane
