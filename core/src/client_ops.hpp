#pragma once
// The server operations: sessions under the pin rules, key trust, registration, recall and
// rotation, sending, fetching, deleting and describing. Every operation opens its own
// connection, closes it with a shutdown after a successful exchange, and on a failure drops it
// without one. Failures throw Error.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "bytes.hpp"
#include "message.hpp"
#include "store.hpp"
#include "transport.hpp"

namespace porvane::client {

// ---- sessions and trust --------------------------------------------------------------------

// One open connection. `server_key` is the static key the server presented, kept only when no
// pin was stored for it, so that the user can check it and pin it.
struct Session {
  std::unique_ptr<Transport> transport;
  std::optional<Key> server_key;

  // Orderly shutdown in both directions (errors ignored). Dropping a session without calling
  // this releases the socket without the shutdown.
  void close();
};

// How a recipient's key was obtained.
enum class Trust : std::uint8_t {
  FirstUse = 0,  // no contact; learned from the correspondent's pinned server
  Unpinned = 1,  // no contact; learned from a server that was not pinned
  Rotated = 2,   // a different key was stored; the server's certificate chain leads to this one
  Known = 3,     // stored, equal to the server's, or given by the address itself
};

struct Trusted {
  Key key{};
  Trust trust = Trust::Known;
};

// Refuses "quop+rns://" addresses before anything else. A stored pin (looked up under the
// logical host, whatever the dial override) must match the presented key; with `require_pin`
// one must exist (Error::NoPinnedKey, and no connection is made). A set `cancel` flag ends any
// wait on the network, now or later on this session, with Cancelled.
Session connect(const Store& store, const Address& server, bool require_pin, std::uint64_t timeout,
                std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// Uploads the accept-token set to the own server. Nothing, and no connection, when no account
// is stored; otherwise the number the server answers to AUTH.
std::optional<std::uint16_t> push_tokens(const Store& store, const Account& account,
                                         const std::optional<std::string>& dial, std::uint64_t timeout);

// Asks the correspondent's server (on the caller's connection) for the key: saved on first use
// (unverified), accepted when equal to the stored one, or when a verified chain leads from the
// stored key to it; otherwise Error::KeyChanged and nothing is written. A key that can never
// be sealed to is refused before it is saved.
Trusted trust_key(const Store& store, Transport& transport, const Address& correspondent);

// Whether the certificates lead from `known` to `offered` for this user.
bool walk_chain(std::string_view user, const Key& known, const Key& offered, std::span<const RotationCert> certs);
// The keys of the verified chain from `known` (first) through every certificate after the first
// one that hands `known` over, in order; nothing when walk_chain would find no chain or a broken
// one, whatever the key offered.
std::optional<std::vector<Key>> chain_keys(std::string_view user, const Key& known,
                                           std::span<const RotationCert> certs);

// ---- registration, recall and rotation -------------------------------------------------------

// Registers the current key under the address's user on its pinned server, then stores the
// address as the account.
void register_(const Store& store, const Address& address, const Account& account,
               const std::optional<std::string>& invite, std::uint64_t timeout);

// Recalls an address bound to this root seed: finds the rotation index of the server's key and
// stores the account with a zero cursor and token-set replacement off. Pins nothing.
std::uint32_t restore(const Store& store, const Key& root_seed, const Address& address, std::uint64_t timeout);

struct Rotation {
  Key key{};  // the new identity's key
  RotationCert cert;
};

// Hands the account over to its next identity; the new index is recorded only after the
// server accepted it.
Rotation rotate(const Store& store, const Account& account, const std::optional<std::string>& dial,
                std::uint64_t timeout);

// ---- sending -----------------------------------------------------------------------------------

struct Outgoing {
  std::string body;
  Address to;
  HeaderList headers;  // extra lines in the user's order
  std::optional<std::string> subject;
  std::optional<std::string> in_reply_to;
  bool omit_reply_to = false;
  bool unpadded = false;
};

struct Delivered {
  std::optional<std::string> warning;  // the server answered an id we did not derive
  Key id{};
  std::uint64_t size = 0;  // bytes of the envelope sent
  bool token_attached = false;
  Trust trust = Trust::Known;
};

// The warning for a server that answers another id than ours.
inline constexpr std::string_view FOREIGN_ID_WARNING =
    "server returned an id we did not derive; it is not authoritative";

// A key carried by the address is used as given and saved as verified when no contact or the
// same key is stored. When the contact holds another key, the carried key still names the same
// correspondent only if the verified chain of rotations that the recipient's server shows links
// it to the contact's key: it lies on the chain from the contact's key to the server's current
// key, or the chain from it passes the contact's key and reaches the server's current key. The
// letter then goes to the end of that chain, which the contact holds from then on, and the keys
// passed become earlier keys. A key in the contact's history is no exception: it needs that chain
// too. Any other key is Error::KeyChanged, and nothing is written or sent; `retired` is set when
// a verified chain links the key to the contact's current key (the chain from it passes that
// key, or the chain from that key passes it), never for a stranger's key with a chain of its own
// or one reaching only an earlier key of the contact.
Delivered send(const Store& store, const Account& account, const Outgoing& out, std::uint64_t timeout);

// ---- fetching, deleting, describing -----------------------------------------------------------

struct FetchOptions {
  std::optional<std::string> dial;          // dialled instead of the account's host
  std::uint64_t timeout = 30;               // seconds, passed through as given
  std::shared_ptr<std::atomic<bool>> cancel;  // when true: stops the run at the next check, or
                                              // ends a wait on the server within 150 ms or so
  bool keep = false;                        // leave the copies and continue from the stored cursor
  bool reset = false;                       // clear the stored cursor first
};

struct Rejected {
  std::string reason;
  Key id{};
};

struct Fetched {
  std::vector<Rejected> rejected;
  std::uint32_t fetched = 0;
  std::uint32_t stored = 0;
  bool deleted = false;
  bool cancelled = false;
};

// Brings the own mailbox into the store batch by batch. Each batch is stored in one transaction
// and acknowledged (DELETE, or the cursor with keep) only after that transaction was committed;
// rejected envelopes stay on the server. The run ends at an empty batch, or at one that brings
// no entry new to this run. A cancel, also one that ends a wait on the server, ends the run as
// cancelled: what was stored stays stored, nothing unstored is acknowledged.
Fetched fetch_with(const Store& store, const Account& account, const FetchOptions& options);

// Deletes the given ids on the own server; returns the server's count.
std::uint16_t delete_(const Store& store, const Account& account, std::span<const Key> ids,
                      const std::optional<std::string>& dial, std::uint64_t timeout);

struct Description {
  std::string body;
  std::string from;
  std::string subject;
  Key sender{};
  std::int64_t sent_at = 0;
  HeaderMap headers;
};

// Opens a stored envelope for display and names its sender.
Description describe(const Store& store, const Account& account, ByteView envelope);

// The opened body as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(ByteView bytes);

}  // namespace porvane::client
