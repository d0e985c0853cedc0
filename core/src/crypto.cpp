#include "crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>

#include "error.hpp"
#include "text.hpp"

namespace porvane::crypto {

void ensure_sodium() {
  // sodium_init is itself thread-safe and idempotent; the static keeps later calls cheap.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Fatal("cannot initialise libsodium");
}

namespace {

// Runs before main in every program that links this file (error.cpp always pulls it in).
const bool sodium_started = (ensure_sodium(), true);

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The one base32 encoding: RFC 4648 bit order, lower case, no padding, built once.
struct Base32 {
  std::int8_t value[256];
  Base32() {
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 32; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};

const Base32& base32_lower_unpadded() {
  static const Base32 table;
  return table;
}

struct Fault {
  const char* what;
  std::size_t at;
};

// Strict decode: every character must be a symbol, the length must be possible and the
// unused low bits of the last character zero. Symbols are checked first, so every fault
// position lies after ASCII symbols only and is both a byte and a character index.
std::optional<Fault> decode_strict(std::string_view s, Bytes& out) {
  const auto& table = base32_lower_unpadded();
  for (std::size_t i = 0; i < s.size(); ++i)
    if (table.value[static_cast<unsigned char>(s[i])] < 0) return Fault{"invalid symbol", i};
  const std::size_t tail = s.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return Fault{"invalid length", s.size() - tail};

  out.clear();
  out.reserve(s.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 5) | static_cast<std::uint32_t>(table.value[static_cast<unsigned char>(c)]);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return Fault{"non-zero trailing bits", s.size() - 1};
  return std::nullopt;
}

}  // namespace

std::string b32(ByteView bytes) {
  std::string s;
  s.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      s.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) s.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return s;
}

Bytes unb32(std::string_view text) {
  std::string cleaned(text::trim(text));
  for (auto& c : cleaned)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!cleaned.empty() && cleaned.back() == '=') cleaned.pop_back();
  Bytes out;
  const auto fault = decode_strict(cleaned, out);
  secure_zero(cleaned.data(), cleaned.size());  // the text may be a typed seed
  if (fault) {
    secure_zero(out);
    throw Error::Other(std::string("undecodable base32: ") + fault->what + " at " + std::to_string(fault->at));
  }
  return out;
}

std::optional<Key> unb32_key(std::string_view text) {
  Bytes b;
  try {
    b = unb32(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (b.size() != 32) return std::nullopt;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string fingerprint(const Key& key) {
  const std::string t = b32(key);
  std::string s;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g) s.push_back(' ');
    s.append(t, g * 4, 4);
  }
  return s;
}

Key sha256(std::initializer_list<ByteView> parts) {
  ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (auto p : parts)
    if (!p.empty()) crypto_hash_sha256_update(&st, p.data(), p.size());
  Key out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

namespace {

// HMAC-SHA256 over several message parts, written straight to `out` so that no stray copy of
// a derived secret is left behind; the state API takes keys of any length.
void hmac_parts(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  ensure_sodium();
  static const std::uint8_t empty = 0;  // init is declared nonnull, also for a zero-length key
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &empty : key.data(), key.size());
  for (auto p : parts)
    if (!p.empty()) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// Every caller asks for 32 bytes; anything outside what HKDF can give is a programming error.
void check_hkdf_length(std::size_t length) {
  if (length == 0 || length > 255 * 32) throw Fatal("hkdf length out of range");
}

void hkdf_into(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out, std::size_t length) {
  check_hkdf_length(length);
  SecretKey prk;
  hmac_parts(salt, {ikm}, prk.data());
  SecretKey t;
  std::size_t t_len = 0, done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    const std::uint8_t counter[1] = {i};
    hmac_parts(prk, {ByteView(t.data(), t_len), info, ByteView(counter, 1)}, t.data());
    t_len = 32;
    const std::size_t n = std::min<std::size_t>(32, length - done);
    std::memcpy(out + done, t.data(), n);
    done += n;
  }
}

}  // namespace

Key hmac_sha256(ByteView key, ByteView message) {
  Key out;
  hmac_parts(key, {message}, out.data());
  return out;
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  check_hkdf_length(length);
  Bytes out(length);
  hkdf_into(ikm, salt, info, out.data(), length);
  return out;
}

Key hkdf32(ByteView ikm, ByteView salt, ByteView info) {
  Key k;
  hkdf_into(ikm, salt, info, k.data(), k.size());
  return k;
}

namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs. Only public values pass through
// here (the conversion of a public key), so nothing needs to run in constant time.
struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

Fe fe_small(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

// Three passes bring every limb below 2^51 (a value below 2^255) from any limbs that fit.
void fe_carry(Fe& a) {
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b, adding 2p first so that no limb goes below zero (b is carried, limbs < 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0xfffffffffffdaULL - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0xffffffffffffeULL - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const std::uint64_t *x = a.v, *y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 t[5];
  t[0] = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  t[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  t[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  t[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  t[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[0] += (t[4] >> 51) * 19;  // 2^255 = 19 (mod p)
  t[4] &= kMask51;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  Fe r;  // limbs below 2^52: fine as input to any operation here
  for (int i = 0; i < 5; ++i) r.v[i] = static_cast<std::uint64_t>(t[i]);
  return r;
}

Fe fe_sq_n(Fe a, int n) {
  while (n-- > 0) a = fe_mul(a, a);
  return a;
}

// z^(2^250 - 1), and z^11 on the side; the usual addition chain for inversion mod 2^255 - 19.
Fe fe_pow_2_250_minus_1(const Fe& z, Fe& z11) {
  const Fe z2 = fe_mul(z, z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  z11 = fe_mul(z9, z2);
  const Fe z5 = fe_mul(fe_mul(z11, z11), z9);        // 2^5 - 1
  const Fe z10 = fe_mul(fe_sq_n(z5, 5), z5);         // 2^10 - 1
  const Fe z20 = fe_mul(fe_sq_n(z10, 10), z10);      // 2^20 - 1
  const Fe z40 = fe_mul(fe_sq_n(z20, 20), z20);      // 2^40 - 1
  const Fe z50 = fe_mul(fe_sq_n(z40, 10), z10);      // 2^50 - 1
  const Fe z100 = fe_mul(fe_sq_n(z50, 50), z50);     // 2^100 - 1
  const Fe z200 = fe_mul(fe_sq_n(z100, 100), z100);  // 2^200 - 1
  return fe_mul(fe_sq_n(z200, 50), z50);             // 2^250 - 1
}

Fe fe_invert(const Fe& z) {  // z^(p-2) = z^(2^255 - 21); 0 maps to 0
  Fe z11;
  const Fe t = fe_pow_2_250_minus_1(z, z11);
  return fe_mul(fe_sq_n(t, 5), z11);
}

// z^((p-1)/2) = z^(2^254 - 10): 1 for a non-zero square, p-1 for a non-square, 0 for zero.
Fe fe_legendre(const Fe& z) {
  Fe z11;
  const Fe t = fe_sq_n(fe_pow_2_250_minus_1(z, z11), 2);  // 2^252 - 4
  const Fe z2 = fe_mul(z, z);
  return fe_mul(fe_sq_n(fe_mul(t, z), 2), z2);            // (2^252 - 3) * 4 + 2
}

// Canonical little-endian bytes (fully reduced below p).
Key fe_bytes(Fe a) {
  fe_carry(a);  // now every limb < 2^51, so a < 2^255
  // a >= p exactly when a + 19 reaches 2^255; then the low 255 bits of a + 19 are a - p.
  Fe t = a;
  t.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask51;
  }
  if (t.v[4] >> 51) {
    t.v[4] &= kMask51;
    a = t;
  }
  Key out{};
  unsigned bitpos = 0;
  for (int i = 0; i < 5; ++i, bitpos += 51) {
    for (unsigned b = 0; b < 51; ++b) {
      const unsigned pos = bitpos + b;
      if ((a.v[i] >> b) & 1) out[pos / 8] |= static_cast<std::uint8_t>(1u << (pos % 8));
    }
  }
  return out;
}

// Reads the low 255 bits.
Fe fe_from_bytes(const Key& k) {
  Fe a{{0, 0, 0, 0, 0}};
  for (unsigned pos = 0; pos < 255; ++pos)
    if ((k[pos / 8] >> (pos % 8)) & 1) a.v[pos / 51] |= std::uint64_t{1} << (pos % 51);
  return a;
}

bool fe_is_zero(const Fe& a) {
  const Key b = fe_bytes(a);
  return sodium_is_zero(b.data(), b.size()) == 1;
}

bool fe_is_one(const Fe& a) { return fe_bytes(a) == fe_bytes(fe_small(1)); }

const Fe& edwards_d() {  // d = -121665 / 121666
  static const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
  return d;
}

}  // namespace

Key ed25519_to_x25519(const Key& ed_public) {
  const auto invalid = [] { return Error::Other("not a valid Ed25519 public key"); };
  const bool sign = ed_public[31] & 0x80;
  // Non-canonical y (y >= p) is refused, as RFC 8032's decoding does.
  Key y_bytes = ed_public;
  y_bytes[31] &= 0x7f;
  const Fe y = fe_from_bytes(y_bytes);
  if (fe_bytes(y) != y_bytes) throw invalid();

  // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square. The denominator is
  // never zero, so the quotient is a square exactly when the product is.
  const Fe y2 = fe_mul(y, y);
  const Fe num = fe_sub(y2, fe_small(1));
  const Fe den = fe_add(fe_mul(edwards_d(), y2), fe_small(1));
  const Fe prod = fe_mul(num, den);
  if (fe_is_zero(prod)) {
    if (sign) throw invalid();  // x = 0 has no negative form
  } else if (!fe_is_one(fe_legendre(prod))) {
    throw invalid();
  }

  // u = (1 + y) / (1 - y); y = 1 (the neutral point) inverts zero and gives u = 0.
  const Fe one = fe_small(1);
  return fe_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))));
}

Key agree(const SecretKey& secret, const Key& public_value) {
  ensure_sodium();
  Key out;
  const int rc = crypto_scalarmult(out.data(), secret.data(), public_value.data());
  if (rc != 0 || sodium_is_zero(out.data(), out.size())) {
    secure_zero(out);
    throw Error::Other("rejected all-zero key agreement output");
  }
  return out;
}

Key x25519_public(const SecretKey& secret) {
  ensure_sodium();
  Key out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

void random_bytes(void* p, std::size_t n) {
  if (n == 0) return;  // an empty buffer may have no address; the call wants one
  ensure_sodium();
  randombytes_buf(p, n);
}

}  // namespace porvane::crypto
