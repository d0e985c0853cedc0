#pragma once
// The encrypted backup: pins, contacts with their earlier keys, and every stored envelope of the
// inbox (both tiers) and the sent folder, sealed under a key derived from the root seed.
// The file text is a small pretty-printed JSON container; the sealed plaintext is compact JSON.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "store.hpp"

namespace porvane::export_ {

constexpr std::uint8_t FORMAT_VERSION = 2;

// Error texts of the import.
inline constexpr std::string_view NOT_AN_EXPORT = "not a tirra export file";
inline constexpr std::string_view CANNOT_DECRYPT =
    "couldn't decrypt \u2014 exported by a different identity, or the file is corrupted";

// --- records of both JSON levels, members in the order they are written

struct Container {
  std::uint8_t tirra_export = FORMAT_VERSION;
  std::int64_t exported_at = 0;  // Unix milliseconds
  std::string nonce;             // base64
  std::string ciphertext;        // base64
};

struct HistoryEntry {
  std::string key;  // base32
  std::int64_t until = 0;  // Unix milliseconds
};

struct ContactExport {
  std::string key;  // base32
  bool verified = false;
  std::vector<HistoryEntry> history;  // oldest first; not written when empty
};

struct InboxRow {
  std::string id;  // hex
  std::int64_t received_at = 0;
  std::string envelope;  // base64
  std::uint8_t tier = 0;
  bool kept_on_server = false;
};

struct SentRow {
  std::string id;  // hex
  std::string recipient;
  std::int64_t sent_at = 0;  // Unix seconds
  std::string envelope;  // base64
};

// Names stand in ascending byte order; a later duplicate name in a read text replaces an earlier one.
struct Bundle {
  std::vector<std::pair<std::string, std::string>> servers;  // host key, base32 key
  std::vector<std::pair<std::string, ContactExport>> contacts;  // address, contact
  std::vector<InboxRow> inbox;
  std::vector<SentRow> sent;
};

// What an import added, what conflicted with local data and what was skipped.
struct ImportSummary {
  std::uint64_t servers = 0;
  std::uint64_t server_conflicts = 0;
  std::uint64_t contacts = 0;
  std::uint64_t contact_conflicts = 0;
  std::uint64_t messages = 0;
  std::uint64_t malformed = 0;
  bool operator==(const ImportSummary&) const = default;
  // "{messages} messages, {contacts} contacts ({c} conflicted), {servers} server keys ({s} conflicted), {m} malformed"
  std::string display() const;
};

struct Sealed {
  std::array<std::uint8_t, 12> nonce{};
  Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
};

// --- export

// Reads the store and returns the container text (ASCII). Writes nothing anywhere.
std::string export_(const Store& store, const Key& seed);

// HKDF-SHA256 of the root seed, empty salt, info "tirra/1 export".
SecretKey export_key(const Key& seed);
// ChaCha20-Poly1305 (IETF) under a fresh random nonce, empty associated data.
Sealed seal(const SecretKey& key, ByteView plaintext);
InboxRow inbox_row(Stored stored, std::uint8_t tier);

// Lowercase hex, two digits per byte.
std::string hex(ByteView bytes);
// Hex digits of either case, an even number of them; nothing otherwise.
std::optional<Bytes> unhex(std::string_view text);

// Standard base64 with padding, no line breaks.
std::string base64(ByteView bytes);
// Strict: padded to a multiple of 4, no white space, unused bits zero; nothing otherwise.
std::optional<Bytes> unbase64(std::string_view text);

// The two JSON forms, byte for byte as written into a backup.
std::string write_bundle(const Bundle& bundle);
std::string write_container(const Container& container);

// --- import

// Decrypts the backup text with the seed's backup key and merges it into the store, adding
// only: local pins and contact keys are kept, nothing is deleted. A contact name, sent recipient
// or pinned host that no typed address gives is counted as malformed and not stored. Throws Error::Other with
// NOT_AN_EXPORT or CANNOT_DECRYPT before touching the store; store errors pass unchanged.
ImportSummary import(const Store& store, const Key& seed, std::string_view text);

// The strict readers of both levels; nothing when the text is not such a record.
std::optional<Container> read_container(std::string_view text);
std::optional<Bundle> read_bundle(std::string_view text);

}  // namespace porvane::export_
