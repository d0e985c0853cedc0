/*
 * Builds the request payloads of the client protocol, parses the response bodies, and runs the
 * operations over a Transport. Each operation builds its payload, calls transport.request with a
 * command, passes the status to error::expect_ok, and only then parses the body. Authentication
 * signs the handshake hash taken from transport.bind(), and registration signs the server's static
 * key, the user and the signer's key. Short fields carry a one-byte length, and counts are
 * big-endian u16 values.
 */
#include "client.hpp"

#include <sodium.h>

#include <algorithm>

#include "error.hpp"
#include "store.hpp"

namespace porvane::client {

namespace {

// One-byte length and the bytes of a user name or invite code.
void put_short_field(Bytes& out, std::string_view field) {
  // The length must fit in the single length byte, so 256 bytes or more are refused instead of
  // being truncated.
  if (field.size() > 255) throw Error::Other("field longer than one length byte");
  put_u8(out, static_cast<std::uint8_t>(field.size()));
  append(out, field);
}

}  // namespace

// These texts name the operation in the errors raised through error::expect_ok.
std::string op::resolving(std::string_view user) { return "resolving " + std::string(user); }
std::string op::sending_to(std::string_view recipient_short) {
  return "sending to " + std::string(recipient_short);
}
std::string op::registering(std::string_view address_short) {
  return "registering " + std::string(address_short);
}

// ---- payloads ----------------------------------------------------------------------------

Bytes auth_payload(std::string_view user, const Identity& me, const Key& handshake_hash, bool replace,
                   std::span<const Key> tokens) {
  // Layout: user field, 32-byte key, 64-byte signature over AUTH_LABEL plus the handshake hash,
  // replace byte, u16 token count, then the 32-byte tokens. Signing the hash ties the proof to
  // this connection.
  Bytes out;
  put_short_field(out, user);
  if (tokens.size() > 0xFFFF) throw Error::Other("request exceeds the maximum frame size");
  append(out, me.key());
  Bytes signed_part = to_bytes(AUTH_LABEL);
  append(signed_part, handshake_hash);
  append(out, me.sign(signed_part));
  put_u8(out, replace ? 1 : 0);
  put_u16(out, static_cast<std::uint16_t>(tokens.size()));
  for (const Key& t : tokens) append(out, t);
  return out;
}

Bytes resolve_payload(std::string_view user) {
  Bytes out;
  put_short_field(out, user);
  return out;
}

Bytes send_payload(const std::optional<Key>& mac, ByteView envelope) {
  Bytes out;
  // A length byte of 32 marks a MAC and 0 marks none. The envelope follows without a length, so it
  // runs to the end of the payload.
  out.reserve(1 + (mac ? 32 : 0) + envelope.size());
  if (mac) {
    put_u8(out, 32);
    append(out, *mac);
  } else {
    put_u8(out, 0);
  }
  append(out, envelope);
  return out;
}

Key send_mac(const Key& token, const Key& message_id) {
  Key mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, token.data(), token.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(MAC_LABEL.data()),
                                MAC_LABEL.size());
  crypto_auth_hmacsha256_update(&st, message_id.data(), message_id.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The HMAC state holds material derived from the token, so it is wiped before returning.
  sodium_memzero(&st, sizeof st);
  return mac;
}

// The fetch cursor is the time and id of the last entry already seen, 40 bytes in all.
Bytes fetch_payload(std::uint64_t after_time, const Key& after_id) {
  Bytes out;
  put_u64(out, after_time);
  append(out, after_id);
  return out;
}

Bytes delete_payload(std::span<const Key> ids) {
  // A larger list would wrap the count and desynchronise the server's reading.
  if (ids.size() > 0xFFFF) throw Error::Other("more than 65535 ids in one request");
  Bytes out;
  out.reserve(2 + 32 * ids.size());
  put_u16(out, static_cast<std::uint16_t>(ids.size()));
  for (const Key& id : ids) append(out, id);
  return out;
}

Bytes register_payload(std::string_view user, const Identity& signer, const Key& server_static,
                       std::optional<std::string_view> invite, const std::optional<RotationCert>& cert) {
  Bytes out;
  put_short_field(out, user);
  const std::string_view code = invite.value_or(std::string_view{});
  // The code is checked before the key and signature are appended, but after the user field has
  // already been written.
  if (code.size() > 255) throw Error::Other("field longer than one length byte");
  append(out, signer.key());
  Bytes signed_part = to_bytes(REGISTER_LABEL);
  append(signed_part, server_static);
  append(signed_part, user);
  append(signed_part, signer.key());
  append(out, signer.sign(signed_part));
  put_short_field(out, code);
  if (cert) {
    const Bytes wire = cert->to_bytes();
    // A certificate is always RotationCert::SIZE, 200 bytes, which fits the length byte. A length
    // of 0 means no certificate follows.
    put_u8(out, static_cast<std::uint8_t>(wire.size()));
    append(out, wire);
  } else {
    put_u8(out, 0);
  }
  return out;
}

// ---- response bodies ---------------------------------------------------------------------

std::uint16_t read_count_body(ByteView body) {
  // A body shorter than two bytes reads as a count of 0 instead of throwing.
  if (body.size() < 2) return 0;
  return static_cast<std::uint16_t>((body[0] << 8) | body[1]);
}

Resolved read_resolve_body(ByteView body) {
  BodyReader r(body);
  Resolved out;
  out.key = r.key();
  const std::uint8_t count = r.u8();
  out.certs.reserve(count);
  // Each certificate is a fixed 200 bytes. A count byte of 3, for example, consumes 32 + 1 + 600
  // bytes.
  for (unsigned i = 0; i < count; ++i) out.certs.push_back(RotationCert::from_bytes(r.take(RotationCert::SIZE)));
  r.done();
  return out;
}

// The count is read here, so next() may be called at most count times. Each entry is 32 + 8 + 1 +
// 4 = 45 bytes plus its envelope length.
FetchReader::FetchReader(ByteView body) : reader_(body) { count_ = reader_.u16(); }

FetchEntry FetchReader::next() {
  FetchEntry e;
  e.id = reader_.key();
  e.time = reader_.u64();
  e.tier = reader_.u8();
  const std::uint32_t length = reader_.u32();
  e.envelope = reader_.bytes(length);
  return e;
}

std::vector<FetchEntry> read_fetch_body(ByteView body) {
  FetchReader r(body);
  std::vector<FetchEntry> out;
  if (r.count() == 0) return out;
  // The count is the server's word: reserve no more than the body can hold (45 bytes per entry).
  out.reserve(std::min<std::size_t>(r.count(), body.size() / 45));
  for (unsigned i = 0; i < r.count(); ++i) out.push_back(r.next());
  r.done();
  return out;
}

// ---- operations ----------------------------------------------------------------------------

std::uint16_t authenticate(Transport& transport, std::string_view user, const Account& account,
                           bool replace, std::span<const Key> tokens) {
  // Authenticates as account.me(), the newest identity.
  const Bytes payload = auth_payload(user, account.me(), transport.bind().handshake_hash, replace, tokens);
  const Response r = transport.request(command::AUTH, payload);
  error::expect_ok(r.status, op::AUTH);
  return read_count_body(r.body);
}

std::uint16_t authenticate(Transport& transport, std::string_view user, const Account& account,
                           const Store& store) {
  // The store decides both the replace flag and the tokens sent, based on this account.
  const store::TokenSet set = store.token_set(account);
  return authenticate(transport, user, account, set.replace, set.tokens);
}

Resolved resolve(Transport& transport, std::string_view user) {
  const Bytes payload = resolve_payload(user);
  const Response r = transport.request(command::RESOLVE, payload);
  error::expect_ok(r.status, op::resolving(user));
  return read_resolve_body(r.body);
}

std::uint16_t delete_ids(Transport& transport, std::span<const Key> ids) {
  const Bytes payload = delete_payload(ids);
  const Response r = transport.request(command::DELETE, payload);
  // The server's reply body carries a count, which is returned as is.
  error::expect_ok(r.status, op::ACKNOWLEDGE);
  return read_count_body(r.body);
}

}  // namespace porvane::client
