#pragma once
// The mailbox store: one SQLite connection behind one mutex, shared through std::shared_ptr.
// Every operation takes the lock itself, runs one fixed statement with bound parameters and
// releases the lock; database failures throw Error::Storage with SQLite's text. A Fatal raised
// while the lock is held breaks the lock for good: every later operation, on any thread, throws
// Fatal("store mutex poisoned"). A transaction holds the same lock from its start to its commit.
// Every write first passes a gate, which is shut while the places indexes are built (see
// index_places), so that a write waits there and never with the lock held.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "bytes.hpp"
#include "param.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace porvane {

// One stored envelope as the mail lists return it.
struct Stored {
  Key id{};
  Bytes envelope;
  std::int64_t at = 0;                   // received_at (inbox) or sent_at (sent)
  std::optional<std::string> recipient;  // sent rows only
  bool kept = false;                     // inbox rows: a server copy was left
  bool operator==(const Stored&) const = default;
};

// The two tables of mail: the inbox holds both tiers (Inbox and Requests), sent the sent copies.
enum class MailTable : std::uint8_t { Inbox = 0, Sent = 1 };

namespace store {

constexpr std::int32_t SCHEMA_VERSION = 2;
// The size in bytes the write-ahead log is cut back to when it starts again.
constexpr std::int64_t LOG_LIMIT = 4 << 20;

// Current Unix time in whole seconds; a clock before 1970 throws Fatal("clock before 1970").
std::int64_t now();
// Tests only: make now() read this instant instead of the system clock (nullopt: the real clock).
void set_test_clock(std::optional<std::chrono::system_clock::time_point> fixed);

// The text a server pin is filed under: the host alone for port 1961, else host ":" port.
std::string host_key(std::string_view host, std::uint16_t port);

// The fetch cursor: time and id of the last entry a keeping fetch handled.
struct Cursor {
  std::int64_t time = 0;
  Key id{};
  bool operator==(const Cursor&) const = default;
};

// One pinned server key under its host key.
struct Pin {
  std::string host_key;
  Key key{};
  bool operator==(const Pin&) const = default;
};

// A contact's current key.
struct ContactKey {
  Key key{};
  bool verified = false;
  bool operator==(const ContactKey&) const = default;
};

// A contact's address and key as stored, the key not checked for its length.
struct ContactIdentity {
  std::string address;
  Bytes identity;
  bool operator==(const ContactIdentity&) const = default;
};

// The address under which a sender's key is shown: the contact holding that key, else the short
// form of a self-certifying reply-to address carrying it, unless a contact is filed under that
// name with another key (any stranger can claim any reply-to address). Absent otherwise.
std::optional<std::string> label_of(const std::vector<ContactIdentity>& contacts, ByteView key,
                                    std::optional<std::string_view> reply_to);

// One contact as listed: acceptance absent (neither), 1 (accepted) or another value (blocked).
struct ContactRow {
  std::string address;
  Key key{};
  bool verified = false;
  std::optional<std::int64_t> accepted;
  bool operator==(const ContactRow&) const = default;
};

// An earlier key of a contact and when it stopped being current (Unix milliseconds).
struct EarlierKey {
  Key key{};
  std::int64_t until = 0;
  bool operator==(const EarlierKey&) const = default;
};

// What authentication uploads: whether the server may replace its set, and the tokens.
struct TokenSet {
  bool replace = false;
  std::vector<Key> tokens;
  bool operator==(const TokenSet&) const = default;
};

// Maps one row of the mail-list statements (id, envelope, time, recipient, kept).
// Absent for a row whose id is not 32 bytes (only possible in a file changed by hand);
// a column of the wrong type throws Error::Storage.
std::optional<Stored> row_stored(sqlite3* db, sqlite3_stmt* row);

}  // namespace store

class MailReader;

class Store {
 public:
  // Opens (creating when missing, mode 0600) and initialises the database file.
  static std::shared_ptr<Store> open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One-row query: binds the parameters, reads the first column of the first row.
  // Absent when there is no row; a column of another type (NULL included) is Error::Storage.
  // T is std::int64_t or Bytes.
  template <class T>
  std::optional<T> one(std::string_view sql, store::Params params = {}) const;
  // As one<Bytes>, but a NULL column also reads as absent.
  std::optional<Bytes> one_nullable(std::string_view sql, store::Params params = {}) const;

  // Runs `body` inside one transaction, committed when it returns: its statements cost one
  // commit together. The lock is held throughout, so no other thread's statement runs inside
  // it. When `body` throws anything but Fatal, what it stored so far is committed all the same
  // and the exception goes on. A Fatal rolls back and breaks the lock as anywhere else.
  // Transactions do not nest.
  void transaction(const std::function<void()>& body) const;

  // --- account state, fetch cursor and server pins
  void set_account(const Address& address) const;
  std::optional<Address> account() const;
  void set_rotations(std::uint32_t rotations) const;
  std::uint32_t rotations() const;
  void set_cursor(std::int64_t time, const Key& id) const;
  store::Cursor cursor() const;
  void set_sync_ok(bool ok) const;
  void pin_server(std::string_view host, std::uint16_t port, const Key& key) const;
  std::optional<Key> server_pin(std::string_view host, std::uint16_t port) const;
  void unpin_server(std::string_view host, std::uint16_t port) const;
  std::vector<store::Pin> pins() const;  // ordered by host key

  // --- contacts, acceptance, tokens and key history (addresses in short form)
  void save_contact(std::string_view address, const Key& key, bool verified) const;
  std::optional<store::ContactKey> contact(std::string_view address) const;
  std::vector<store::ContactRow> contact_rows() const;  // ordered by address
  void save_history(std::string_view address, const Key& key, std::int64_t until_ms) const;
  std::vector<store::EarlierKey> history(std::string_view address) const;  // ascending by time
  void accept(std::string_view address, const Key& key) const;
  bool block(std::string_view address) const;  // true when an accepted row was changed
  // The key frozen at acceptance of an active accepted address; absent otherwise.
  std::optional<Key> accepted_identity(std::string_view address) const;
  void save_token(std::string_view address, const Key& token) const;
  std::optional<Key> token_of(std::string_view address) const;
  store::TokenSet token_set(const Account& account) const;
  std::optional<std::string> address_of(ByteView key, std::optional<std::string_view> reply_to) const;
  // Every contact's address and key, as address_of reads them.
  std::vector<store::ContactIdentity> contact_identities() const;
  // The key frozen at an address's acceptance and whether it is active; absent when the address
  // was never accepted.
  std::optional<std::pair<Key, bool>> acceptance(std::string_view address) const;

  // --- mail: folder texts "inbox", "requests", "sent" ("all": both inbox tiers)
  void store_inbox(const Key& id, ByteView envelope, std::int64_t received_at, std::uint8_t tier,
                   bool kept) const;
  void store_sent(const Key& id, std::string_view recipient, ByteView envelope,
                  std::int64_t sent_at) const;
  void delete_local(std::string_view folder, const Key& id) const;
  std::vector<Stored> mail(std::string_view folder) const;  // oldest first, ties by id
  // The stored envelope with this id in a folder ("inbox", "requests" or "sent"), read by its id.
  std::optional<Stored> find_mail(std::string_view folder, const Key& id) const;
  bool seen(const Key& id) const;
  bool stored(std::string_view folder, const Key& id) const;

  // Rows inserted, updated or deleted through this store since it was opened. The one connection
  // makes every write count, so an unchanged number means unchanged contents.
  std::int64_t changes() const;

  // Other connections' commits so far: a number that changes with each (PRAGMA data_version).
  std::int64_t data_version() const;

  // The log of mail rows written through this store: every row of the mail tables stored,
  // updated or deleted, by table and row number, in the order they were written. SQLite gives
  // the number of a deleted newest row to the next row stored, so a number alone never tells
  // whether a row is new: the log does. Positions count every row logged since the store was
  // opened (a reader's state gives the position its snapshot holds); only the latest are kept.
  // The rows logged from position `since` up to `until`; absent when they are no longer all kept.
  std::optional<std::vector<std::pair<MailTable, std::int64_t>>> mail_log(std::int64_t since,
                                                                          std::int64_t until) const;
  // Unique among the stores this process opened, so that what is remembered of one store is
  // never taken for another's.
  std::uint64_t serial() const { return serial_; }

  // A reader of the mail tables as they stand now (mail_reader.hpp), with the log position and
  // the other connections' commits that its snapshot holds. It must not outlive the store.
  // `at_snapshot` runs with the store's lock held just as the snapshot is taken, so that what it
  // does is in the order of the readers' snapshots (a listing's stamp, say).
  std::unique_ptr<MailReader> mail_reader(const std::function<void()>& at_snapshot = {}) const;
  // Whether the mail tables have the indexes that give a folder's places in the listing's order
  // (a file made by an earlier build has not). Reads work either way, slower without them.
  bool places_indexed() const;
  // Makes those indexes where they are missing, reading each table once, on a connection of its
  // own. Reads go on meanwhile; a write of this store waits until the indexes are made, holding
  // nothing back while it waits.
  void index_places() const;
  // Tests only: runs once a build of those indexes holds the file's write lock, before it makes them.
  void set_index_seam(std::function<void()> seam) { index_seam_ = std::move(seam); }
  // Tests only: runs while a reader is made, after the store's state is read and before the
  // reader's snapshot is taken.
  void set_snapshot_seam(std::function<void()> seam) { snapshot_seam_ = std::move(seam); }

 private:
  explicit Store(sqlite3* db);
  static void on_update(void* self, int op, const char* db, const char* table, long long rowid);
  static std::shared_ptr<Store> init(sqlite3* db);
  // Runs f with the lock held; a Fatal escaping f breaks the lock for good.
  template <class F>
  auto locked(F&& f) const;
  // Runs f on the store's connection with the lock held (readers of a store in memory).
  void with_connection(const std::function<void(sqlite3*)>& f) const;
  // A reader's snapshot ended: a log that grew past its limit meanwhile is written back now, so
  // that the next write starts it again, cut back to the limit. Never fails; a broken store is
  // left alone.
  void after_snapshot() const noexcept;

  friend class MailReader;

  sqlite3* db_;
  // The file, for the connections of readers; none for a store in memory, or one that does not
  // keep a write-ahead log (a reader would hold its writers back).
  std::string path_;
  bool snapshots_ = false;
  // A reader's connection kept for the next reader.
  mutable std::mutex spare_mutex_;
  mutable sqlite3* spare_ = nullptr;
  // Recursive, so that the operations can run inside a transaction of the same thread.
  mutable std::recursive_mutex mutex_;
  // The write gate, always taken before mutex_ (recursive for the same reason).
  using WriteGate = std::lock_guard<std::recursive_mutex>;
  mutable std::recursive_mutex gate_;
  mutable bool poisoned_ = false;
  std::uint64_t serial_;
  // Mail rows logged so far, and the latest of them (changed under the lock only).
  std::int64_t mail_logged_ = 0;
  std::deque<std::pair<MailTable, std::int64_t>> mail_log_;
  std::function<void()> snapshot_seam_;
  std::function<void()> index_seam_;
};

}  // namespace porvane
