#pragma once
// What the window shows of the mailbox: folder rows, contacts, the own identity and one opened
// message, and the read-only operations that build them from the store. None of them writes.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "headers.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane {

// The folder text the store takes ("inbox", "requests", "sent"); "drafts" is never in the store.
std::string_view store_name(Folder folder);

// One contact for the view.
struct Contact {
  std::string address;  // short form, as the store keys it
  std::string key;      // base32 of the identity key
  std::string fingerprint;
  bool verified = false;          // the key came from a self-certifying address
  std::optional<bool> accepted;   // absent: neither; true: accepted; false: blocked

  bool operator==(const Contact&) const = default;
};

// The own identity for the view.
struct Who {
  std::string address;  // short form of the account address; empty without an account
  std::string key;      // base32 of the current public key
  std::string fingerprint;
  std::uint32_t rotations = 0;

  bool operator==(const Who&) const = default;
};

// Inbox, Requests and Sent, at their folder numbers.
using FolderLists = std::array<RowList, 3>;

// Everything one refresh loads.
struct Snapshot {
  FolderLists lists;
  std::vector<Contact> contacts;                  // by address
  std::vector<std::pair<std::string, Key>> pins;  // (host key, server key), by host key
  Who who;

  bool operator==(const Snapshot&) const = default;
};

// One opened message for the reading pane.
struct OpenedMsg {
  std::string id;       // exactly as the caller passed it
  std::string from;     // sender label; in Sent the recipient's address text
  std::string subject;
  std::string body;
  std::string key;      // base32 of the sender's key
  HeaderList headers;   // every header but accept, subject and reply-to, by key
  std::optional<std::string> reply_to;
  std::int64_t at = 0;  // the sender's time, Unix seconds
  bool kept = false;    // a copy is still on the server

  bool operator==(const OpenedMsg&) const = default;
};

// A text as the window shows it or puts it into a form: each NUL becomes U+FFFD. The toolkit
// reads text up to its first NUL and refuses a text buffer holding one, so a body with a NUL would
// show nothing.
std::string displayable(std::string_view text);

// The set of read message ids, as the component keeps it.
using ReadSet = std::set<std::string>;

namespace ops {

// The three folder lists; a folder the store cannot list is empty, an envelope that does not open
// is left out.
Outcome<FolderLists> lists(const Store& store, const Key& seed, const ReadSet& read);

// The rows of one folder's envelopes, in the store's order.
std::vector<Row> rows(const Store& store, const Account& account, Folder folder, const ReadSet& read,
                      const std::vector<Stored>& mail);

// The store's contact rows as the view shows them.
std::vector<Contact> contacts(const std::vector<store::ContactRow>& rows);

// Everything one refresh loads.
Outcome<Snapshot> snapshot(const Store& store, const Key& seed, const ReadSet& read);

// A snapshot without mail (its lists are empty): the contacts, the pins and the own identity,
// the steps of `snapshot` after the listing. It opens no envelope.
Outcome<Snapshot> card(const Store& store, const Key& seed);

// One message of the Inbox, Requests or Sent folder.
Outcome<OpenedMsg> open(const Store& store, const Key& seed, std::string_view id,
                        Folder folder);

// Forgets what listings remember: the folders they found and the openings of their envelopes.
void clear_open_cache();

// How many envelopes listings have opened in this process.
std::uint64_t envelopes_opened();

}  // namespace ops
}  // namespace porvane
