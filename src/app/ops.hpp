#pragma once
// The application's operations: one blocking call for each thing the user can ask of the
// mailbox. Each returns its value or one failure text (a core error as its display text); none
// keeps state. Background tasks call them with the shared store, a copy of the root seed (32
// zero bytes while there is none) and the network time-out.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "address.hpp"
#include "bytes.hpp"
#include "headers.hpp"
#include "message.hpp"
#include "store.hpp"
#include "view_data.hpp"

namespace porvane::ops {

// The network time-out is whole seconds from 1 to 600; every operation clamps what it is given.
inline constexpr std::uint64_t MIN_TIMEOUT = 1;
inline constexpr std::uint64_t MAX_TIMEOUT = 600;
std::uint64_t clamp_timeout(std::uint64_t seconds);

// Nothing is signed, sealed or exported with the all-zero seed that stands in for a missing one:
// anyone could derive its secret keys.
inline constexpr std::string_view NO_IDENTITY = "there is no identity yet: create or restore one first";

// Sends one message; the line tells the size, whether an accept token went along, how a new
// key was learned and any warning of the server. A refused key change is followed by
// key_change_hint of the address with the key offered, or, when a verified chain or the
// contact's history shows that key retired, by retired_key_note instead.
std::string key_change_hint(std::string_view uri);
std::string retired_key_note(std::string_view who);
Outcome<std::string> send(const Store& store, const Key& seed, std::string_view to,
                          const std::optional<std::string>& subject, std::string_view body,
                          const std::optional<std::string>& in_reply_to, const HeaderList& headers,
                          std::uint64_t timeout);

// Fetches the own mailbox until it is empty or `stop` is set: "{} fetched, {} stored" and what
// was rejected or cancelled.
Outcome<std::string> fetch(const Store& store, const Key& seed, std::shared_ptr<std::atomic<bool>> stop,
                           std::uint64_t timeout);

// Deletes the local copy and, with `remote`, the server's copy too.
Outcome<> delete_(const Store& store, const Key& seed, std::string_view id, Folder folder, bool remote,
                  std::uint64_t timeout);

// Accepts a correspondent (short address) with its key, then uploads the new token set.
Outcome<> accept_contact(const Store& store, const Key& seed, std::string_view address, const Key& key,
                         std::uint64_t timeout);

// Blocks an accepted correspondent, then uploads the token set; true when a sender was blocked.
Outcome<bool> block_contact(const Store& store, const Key& seed, std::string_view address,
                            std::uint64_t timeout);

// Saves the key of a self-certifying address as a verified contact: (short address, base32 key).
// It writes no history: only a key that the history records as retired (by a verified rotation,
// or in the user's own backup) is refused, with earlier_key_refusal, which names the current key's
// fingerprint; any other key is taken, also one that an earlier import replaced.
std::string earlier_key_refusal(std::string_view who, const Key& current);
Outcome<std::pair<std::string, std::string>> import_contact(const Store& store, std::string_view text);

// Hands the account over to its next identity: (new rotation index, base32 of the new key).
Outcome<std::pair<std::uint32_t, std::string>> rotate(const Store& store, const Key& seed, std::uint64_t timeout);

// Registers the current key under the address on its pinned server.
Outcome<> register_(const Store& store, const Key& seed, const Address& address,
                    const std::optional<std::string>& invite, std::uint64_t timeout);

// The static key a server presents, for the user to check and pin; nothing (and no connection)
// when a pin is already stored for it.
Outcome<std::optional<Key>> learn_key(const Store& store, const Address& server, std::uint64_t timeout);

// Removes the pin filed under a host key ("host", or "host:port").
Outcome<> unpin(const Store& store, std::string_view host_key);

// Writes "porvane-backup-{now}.tirra" (mode 0600) into `dir`: (its path, the backup text).
Outcome<std::pair<std::filesystem::path, std::string>> export_backup(const Store& store, const Key& seed,
                                                                     const std::filesystem::path& dir);

// Merges a pasted backup text into the store; the summary line.
Outcome<std::string> import_backup(const Store& store, const Key& seed, std::string_view text);

// The correspondent to accept or block from an opened message: the short form of its Reply-To
// address and the sender key. The address must carry exactly the key that signed the message,
// so that a message cannot get someone else accepted or blocked. `action` names the act in
// "this sender left no address to {action}".
Outcome<std::pair<std::string, Key>> reply_sender(const OpenedMsg& message, std::string_view action);

}  // namespace porvane::ops
