#pragma once
// The server client. This first section is the command layer: the six commands' payloads,
// the readers of their response bodies, and the three operations that run a command by
// themselves on a connection their caller holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account.hpp"
#include "bytes.hpp"
#include "transport.hpp"

namespace porvane {
class Store;
}

namespace porvane::client {

// Command bytes of a request frame.
namespace command {
constexpr std::uint8_t AUTH = 0;
constexpr std::uint8_t RESOLVE = 1;
constexpr std::uint8_t SEND = 2;
constexpr std::uint8_t FETCH = 3;
constexpr std::uint8_t DELETE = 4;
constexpr std::uint8_t REGISTER = 5;
}  // namespace command

// Operation texts handed to error::expect_ok with each command's status.
namespace op {
constexpr std::string_view AUTH = "authentication";
constexpr std::string_view FETCH = "fetching";
constexpr std::string_view ACKNOWLEDGE = "acknowledging";
constexpr std::string_view ROTATE = "rotating";
std::string resolving(std::string_view user);
std::string sending_to(std::string_view recipient_short);
std::string registering(std::string_view address_short);
}  // namespace op

// Signature labels bound to the connection.
constexpr std::string_view AUTH_LABEL = "voviviza/1 auth";
constexpr std::string_view REGISTER_LABEL = "voviviza/1 register";
constexpr std::string_view MAC_LABEL = "voviviza/1 mac";

// ---- payloads ----------------------------------------------------------------------------

// Fails "field longer than one length byte" for a user name of 256 bytes or more.
Bytes auth_payload(std::string_view user, const Identity& me, const Key& handshake_hash, bool replace,
                   std::span<const Key> tokens);
Bytes resolve_payload(std::string_view user);
// The MAC (keyed with the recipient's accept token) is optional.
Bytes send_payload(const std::optional<Key>& mac, ByteView envelope);
// HMAC-SHA256 keyed with the accept token over the label and the message id.
Key send_mac(const Key& token, const Key& message_id);
Bytes fetch_payload(std::uint64_t after_time, const Key& after_id);
// At most 65535 ids: the count field has 16 bits.
Bytes delete_payload(std::span<const Key> ids);
// `signer` is the identity whose key is bound: the current one for a registration, the new one
// for a rotation, which also carries its certificate. User and invite at most 255 bytes each.
Bytes register_payload(std::string_view user, const Identity& signer, const Key& server_static,
                       std::optional<std::string_view> invite, const std::optional<RotationCert>& cert);

// ---- response bodies ---------------------------------------------------------------------

// AUTH and DELETE answer a 16-bit number; a body shorter than 2 bytes counts as 0.
std::uint16_t read_count_body(ByteView body);

struct Resolved {
  Key key{};
  std::vector<RotationCert> certs;  // in the server's order, unchecked
};
Resolved read_resolve_body(ByteView body);

struct FetchEntry {
  Key id{};
  std::uint64_t time = 0;
  std::uint8_t tier = 0;
  Bytes envelope;
};

// Reads a FETCH body entry by entry, so that a caller can act (and stop) between entries.
class FetchReader {
 public:
  explicit FetchReader(ByteView body);
  std::uint16_t count() const { return count_; }
  // Fails "truncated response from server" when a field runs past the end.
  FetchEntry next();
  // After all entries of a non-empty batch the body must end.
  void done() const { reader_.done(); }

 private:
  BodyReader reader_;
  std::uint16_t count_ = 0;
};

// The whole batch at once; a count of 0 ends the body whatever follows it.
std::vector<FetchEntry> read_fetch_body(ByteView body);

// ---- operations on an open connection -------------------------------------------------------

// AUTH with the token set that the store computes for the account (read before anything is
// sent); returns the server's 16-bit number.
std::uint16_t authenticate(Transport& transport, std::string_view user, const Account& account,
                           const Store& store);
// The same with a token set given directly.
std::uint16_t authenticate(Transport& transport, std::string_view user, const Account& account,
                           bool replace, std::span<const Key> tokens);
Resolved resolve(Transport& transport, std::string_view user);
std::uint16_t delete_ids(Transport& transport, std::span<const Key> ids);

}  // namespace porvane::client
