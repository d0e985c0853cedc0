#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "sql.hpp"

namespace porvane {

// ---------------------------------------------------------------------------------------------
// Clock and host key

namespace {
std::atomic<bool> g_clock_fixed{false};
std::atomic<std::int64_t> g_clock_ns{0};
}  // namespace

namespace store {

std::int64_t now() {
  using namespace std::chrono;
  const nanoseconds since = g_clock_fixed.load() ? nanoseconds(g_clock_ns.load())
                                                 : duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  if (since.count() < 0) throw Fatal("clock before 1970");
  return duration_cast<seconds>(since).count();
}

void set_test_clock(std::optional<std::chrono::system_clock::time_point> fixed) {
  using namespace std::chrono;
  if (fixed) {
    g_clock_ns.store(duration_cast<nanoseconds>(fixed->time_since_epoch()).count());
    g_clock_fixed.store(true);
  } else {
    g_clock_fixed.store(false);
  }
}

std::string host_key(std::string_view host, std::uint16_t port) { return error::host_port(host, port); }

}  // namespace store

namespace {

using sql::as_key;
using sql::check_type;
using sql::column_bytes;
using sql::column_int;
using sql::column_text;
using sql::exec;
using sql::fail;
using sql::Stmt;

std::int32_t user_version(sqlite3* db) {
  Stmt st(db, "PRAGMA user_version");
  if (!st.step()) throw Error::Storage("query returned no rows");
  return static_cast<std::int32_t>(st.integer(0));
}

constexpr const char* SCHEMA_V2 = R"sql(
CREATE TABLE IF NOT EXISTS state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  username TEXT,
  host TEXT,
  port INTEGER,
  scheme TEXT,
  rotations INTEGER NOT NULL DEFAULT 0,
  after_time INTEGER NOT NULL DEFAULT 0,
  after_id BLOB NOT NULL DEFAULT x'',
  sync_ok INTEGER NOT NULL DEFAULT 1
);
INSERT OR IGNORE INTO state (id) VALUES (1);
CREATE TABLE IF NOT EXISTS servers (
  host TEXT PRIMARY KEY,
  static BLOB NOT NULL,
  pinned_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  address TEXT PRIMARY KEY,
  identity BLOB NOT NULL,
  verified INTEGER NOT NULL,
  seen_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS accepted (
  address TEXT PRIMARY KEY,
  identity BLOB NOT NULL,
  active INTEGER NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  address TEXT PRIMARY KEY,
  token BLOB NOT NULL,
  seen_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS seen (
  id BLOB PRIMARY KEY,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox (
  id BLOB PRIMARY KEY,
  envelope BLOB NOT NULL,
  received_at INTEGER NOT NULL,
  tier INTEGER NOT NULL,
  kept INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sent (
  id BLOB PRIMARY KEY,
  recipient TEXT NOT NULL,
  envelope BLOB NOT NULL,
  sent_at INTEGER NOT NULL
);
)sql";

constexpr const char* CREATE_HISTORY = R"sql(
CREATE TABLE IF NOT EXISTS history (
  address TEXT NOT NULL,
  identity BLOB NOT NULL,
  until INTEGER NOT NULL,
  PRIMARY KEY (address, identity)
);
)sql";

// Where each row of a mail table stands in its folder, in the listing's order, so that a
// folder's places are read without its envelopes. A file made before them gets them later, off
// its opening (Store::index_places).
constexpr const char* CREATE_PLACES = R"sql(
CREATE INDEX IF NOT EXISTS inbox_places ON inbox (tier, received_at, id);
CREATE INDEX IF NOT EXISTS sent_places ON sent (sent_at, id);
)sql";

bool inbox_has_kept(sqlite3* db) {
  Stmt st(db, "SELECT 1 FROM pragma_table_info('inbox') WHERE name = 'kept'");
  return st.step();
}

// Creates or upgrades to the current version inside one transaction, so a failure leaves the
// file exactly as it was. The version is read again under the write lock: another process may
// have upgraded the file in the meantime.
void upgrade(sqlite3* db) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    const std::int32_t version = user_version(db);
    if (version == 0) {
      exec(db, SCHEMA_V2);
      exec(db, CREATE_HISTORY);
      exec(db, CREATE_PLACES);
    } else if (version == 1) {
      // A file left half-migrated by an older build already has the column.
      if (!inbox_has_kept(db)) exec(db, "ALTER TABLE inbox ADD COLUMN kept INTEGER NOT NULL DEFAULT 0;");
      exec(db, CREATE_HISTORY);
    } else if (version != store::SCHEMA_VERSION) {
      throw Error::SchemaVersion(version, store::SCHEMA_VERSION);
    }
    if (version != store::SCHEMA_VERSION) exec(db, "PRAGMA user_version = 2");
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row mapping of the mail lists

std::optional<Stored> store::row_stored(sqlite3*, sqlite3_stmt* row) {
  Stored s;
  Bytes id = *column_bytes(row, 0, false);
  s.envelope = *column_bytes(row, 1, false);
  s.at = *column_int(row, 2, false);
  s.recipient = column_text(row, 3, true);
  s.kept = *column_int(row, 4, false) != 0;
  const auto key = as_key(id);
  if (!key) return std::nullopt;
  s.id = *key;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Opening

std::shared_ptr<Store> Store::open(const std::filesystem::path& path) {
  std::string p = path.string();
  if (p.find('\0') != std::string::npos) throw Error::Storage("path contains a nul byte");
  // Never a URI file name: the path comes from the environment, and a "file:" text there must
  // not switch the database to memory, to another file or to another VFS. Leaving out the URI
  // flag is not enough, as SQLite may be built to read URIs always; "./" in front stops it.
  if (p.starts_with("file:")) p = "./" + p;
  // The file holds tokens and correspondence: create it private before SQLite does (SQLite
  // then gives its -wal and -shm files the same mode). An existing file is left as it is.
  if (!p.empty() && p != ":memory:") {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error::Storage(msg);
  }
  return init(db);
}

std::shared_ptr<Store> Store::init(sqlite3* db) {
  std::string mode;
  try {
    {
      Stmt st(db, "PRAGMA journal_mode");
      if (st.step()) mode = st.text(0);
    }
    if (mode != "memory") {
      Stmt st(db, "PRAGMA journal_mode = WAL");
      if (st.step()) mode = st.text(0);
    }
    // A listing's snapshot holds the log from starting again while it runs, so the log grows
    // meanwhile; once it starts again it is cut back to this size rather than kept at its largest.
    exec(db, ("PRAGMA journal_size_limit = " + std::to_string(store::LOG_LIMIT)).c_str());
    if (sqlite3_busy_timeout(db, sql::kBusyMs) != SQLITE_OK) fail(db);
    const std::int32_t version = user_version(db);
    if (version != store::SCHEMA_VERSION) {
      if (version != 0 && version != 1) throw Error::SchemaVersion(version, store::SCHEMA_VERSION);
      upgrade(db);
    }
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  auto store = std::shared_ptr<Store>(new Store(db));
  // A second connection sees the same file only when there is one; it reads without stopping
  // the writers only in write-ahead-log mode.
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file && mode == "wal") {
    store->path_ = file;
    store->snapshots_ = true;
  }
  return store;
}

Store::Store(sqlite3* db) : db_(db) {
  static std::atomic<std::uint64_t> next{1};
  serial_ = next++;
  sqlite3_update_hook(db_, &Store::on_update, this);
}

// Runs inside a statement, so with the lock held. Every row stored, updated or deleted is logged
// (a statement that changes rows without naming them, such as a DELETE without WHERE, is never
// run on the mail tables). Only the latest are kept: a listing that is further behind reads its
// folders whole.
void Store::on_update(void* self, int, const char*, const char* table, long long rowid) {
  const bool inbox = std::strcmp(table, "inbox") == 0;
  if (!inbox && std::strcmp(table, "sent") != 0) return;
  auto* store = static_cast<Store*>(self);
  ++store->mail_logged_;
  store->mail_log_.emplace_back(inbox ? MailTable::Inbox : MailTable::Sent, rowid);
  constexpr std::size_t kKept = 1 << 17;
  if (store->mail_log_.size() > kKept) store->mail_log_.pop_front();
}

Store::~Store() {
  sqlite3_close_v2(spare_);
  sqlite3_close_v2(db_);
}

template <class F>
auto Store::locked(F&& f) const {
  std::lock_guard guard(mutex_);
  if (poisoned_) throw Fatal("store mutex poisoned");
  try {
    return f();
  } catch (const Fatal&) {
    poisoned_ = true;
    throw;
  }
}

void Store::transaction(const std::function<void()>& body) const {
  const WriteGate gate(gate_);
  std::lock_guard guard(mutex_);
  if (poisoned_) throw Fatal("store mutex poisoned");
  exec(db_, "BEGIN IMMEDIATE");
  // SQLite may have ended the transaction itself after a failure (a full disk, for one); then
  // there is nothing left to commit.
  const auto commit = [this] {
    if (sqlite3_get_autocommit(db_)) return;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      const Error e = Error::Storage(sqlite3_errmsg(db_));
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw e;
    }
  };
  try {
    body();
  } catch (const Fatal&) {
    poisoned_ = true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  } catch (...) {
    // Rows stored before the failure stay stored; the failure itself is what the caller hears.
    try {
      commit();
    } catch (const Error&) {
    }
    throw;
  }
  commit();
}

// ---------------------------------------------------------------------------------------------
// One-row queries

template <class T>
std::optional<T> Store::one(std::string_view sql, store::Params params) const {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, Bytes>);
  return locked([&]() -> std::optional<T> {
    Stmt st(db_, sql, params);
    if (!st.step()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return st.integer(0);
    } else {
      return st.bytes(0);
    }
  });
}
template std::optional<std::int64_t> Store::one<std::int64_t>(std::string_view, store::Params) const;
template std::optional<Bytes> Store::one<Bytes>(std::string_view, store::Params) const;

std::optional<Bytes> Store::one_nullable(std::string_view sql, store::Params params) const {
  return locked([&]() -> std::optional<Bytes> {
    Stmt st(db_, sql, params);
    if (!st.step()) return std::nullopt;
    return column_bytes(st.get(), 0, true);
  });
}

// ---------------------------------------------------------------------------------------------
// Account state, fetch cursor and server pins

void Store::set_account(const Address& a) const {
  const WriteGate gate(gate_);
  locked([&] {
    Stmt st(db_, "UPDATE state SET username = ?1, host = ?2, port = ?3, scheme = ?4 WHERE id = 1",
            {a.user, a.host, a.port, a.scheme == Scheme::Rns ? "rns" : "tcp"});
    st.run();
  });
}

std::optional<Address> Store::account() const {
  struct Row {
    std::optional<std::string> user, host;
    std::optional<std::int64_t> port;
    std::optional<std::string> scheme;
  };
  const auto row = locked([&]() -> std::optional<Row> {
    Stmt st(db_, "SELECT username, host, port, scheme FROM state WHERE id = 1");
    if (!st.step()) return std::nullopt;
    Row r;
    r.user = st.opt_text(0);
    r.host = st.opt_text(1);
    r.port = st.opt_integer(2);
    r.scheme = st.opt_text(3);
    return r;
  });
  if (!row || !row->user || !row->host) return std::nullopt;
  const bool rns = row->scheme && *row->scheme == "rns";
  const auto port = row->port ? static_cast<std::uint16_t>(*row->port) : DEFAULT_PORT;
  // The port goes into the text too: re-parsed without it, a host holding ":" would lose
  // its last part to the port, or fail to parse at all.
  const std::string text = rns ? "quop+rns://" + *row->user + "@" + *row->host
                               : *row->user + "@" + *row->host + ":" + std::to_string(port);
  Address a;
  try {
    a = Address::parse(text);
  } catch (const Error& e) {
    throw Error::Other("stored account is not parseable: " + e.display());
  }
  if (a.scheme != Scheme::Rns) a.port = port;
  a.identity.reset();
  a.dial.reset();
  return a;
}

void Store::set_rotations(std::uint32_t rotations) const {
  const WriteGate gate(gate_);
  locked([&] { Stmt(db_, "UPDATE state SET rotations = ?1 WHERE id = 1", {rotations}).run(); });
}

std::uint32_t Store::rotations() const {
  const auto v = one<std::int64_t>("SELECT rotations FROM state WHERE id = 1");
  return v ? static_cast<std::uint32_t>(*v) : 0;
}

void Store::set_cursor(std::int64_t time, const Key& id) const {
  const WriteGate gate(gate_);
  locked([&] { Stmt(db_, "UPDATE state SET after_time = ?1, after_id = ?2 WHERE id = 1", {time, id}).run(); });
}

store::Cursor Store::cursor() const {
  return locked([&] {
    Stmt st(db_, "SELECT after_time, after_id FROM state WHERE id = 1");
    if (!st.step()) throw Error::Storage("query returned no rows");
    store::Cursor c;
    c.time = st.integer(0);
    if (const auto id = as_key(st.bytes(1))) c.id = *id;
    return c;
  });
}

void Store::set_sync_ok(bool ok) const {
  const WriteGate gate(gate_);
  locked([&] { Stmt(db_, "UPDATE state SET sync_ok = ?1 WHERE id = 1", {ok ? 1 : 0}).run(); });
}

void Store::pin_server(std::string_view host, std::uint16_t port, const Key& key) const {
  const WriteGate gate(gate_);
  locked([&] {
    const std::string hk = store::host_key(host, port);
    const std::int64_t at = store::now();
    Stmt(db_,
         "INSERT INTO servers (host, static, pinned_at) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (host) DO UPDATE SET static = ?2, pinned_at = ?3",
         {hk, key, at})
        .run();
  });
}

std::optional<Key> Store::server_pin(std::string_view host, std::uint16_t port) const {
  const std::string hk = store::host_key(host, port);
  const auto v = one_nullable("SELECT static FROM servers WHERE host = ?1", {hk});
  return v ? as_key(*v) : std::nullopt;
}

void Store::unpin_server(std::string_view host, std::uint16_t port) const {
  const WriteGate gate(gate_);
  locked([&] {
    const std::string hk = store::host_key(host, port);
    Stmt(db_, "DELETE FROM servers WHERE host = ?1", {hk}).run();
  });
}

std::vector<store::Pin> Store::pins() const {
  return locked([&] {
    Stmt st(db_, "SELECT host, static FROM servers ORDER BY host");
    std::vector<store::Pin> out;
    while (st.step()) {
      std::string host = st.text(0);
      if (const auto key = as_key(st.bytes(1))) out.push_back({std::move(host), *key});
    }
    return out;
  });
}

// ---------------------------------------------------------------------------------------------
// Contacts, acceptance, tokens and key history

void Store::save_contact(std::string_view address, const Key& key, bool verified) const {
  const WriteGate gate(gate_);
  locked([&] {
    const std::int64_t at = store::now();
    Stmt(db_,
         "INSERT INTO contacts (address, identity, verified, seen_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT (address) DO UPDATE SET identity = ?2, verified = ?3, seen_at = ?4",
         {address, key, verified ? 1 : 0, at})
        .run();
  });
}

std::optional<store::ContactKey> Store::contact(std::string_view address) const {
  return locked([&]() -> std::optional<store::ContactKey> {
    Stmt st(db_, "SELECT identity, verified FROM contacts WHERE address = ?1", {address});
    if (!st.step()) return std::nullopt;
    const Bytes identity = st.bytes(0);
    const bool verified = st.integer(1) != 0;
    const auto key = as_key(identity);
    if (!key) throw Error::Other("stored contact identity is not 32 bytes");
    return store::ContactKey{*key, verified};
  });
}

std::vector<store::ContactRow> Store::contact_rows() const {
  return locked([&] {
    Stmt st(db_,
            "SELECT c.address, c.identity, c.verified, a.active FROM contacts c "
            "LEFT JOIN accepted a ON a.address = c.address ORDER BY c.address");
    std::vector<store::ContactRow> out;
    while (st.step()) {
      store::ContactRow r;
      r.address = st.text(0);
      const Bytes identity = st.bytes(1);
      r.verified = st.integer(2) != 0;
      r.accepted = st.opt_integer(3);
      const auto key = as_key(identity);
      if (!key) continue;
      r.key = *key;
      out.push_back(std::move(r));
    }
    return out;
  });
}

void Store::save_history(std::string_view address, const Key& key, std::int64_t until_ms) const {
  const WriteGate gate(gate_);
  locked([&] {
    Stmt(db_, "INSERT OR IGNORE INTO history (address, identity, until) VALUES (?1, ?2, ?3)",
         {address, key, until_ms})
        .run();
  });
}

std::vector<store::EarlierKey> Store::history(std::string_view address) const {
  return locked([&] {
    Stmt st(db_, "SELECT identity, until FROM history WHERE address = ?1 ORDER BY until", {address});
    std::vector<store::EarlierKey> out;
    while (st.step()) {
      const Bytes identity = st.bytes(0);
      const std::int64_t until = st.integer(1);
      if (const auto key = as_key(identity)) out.push_back({*key, until});
    }
    return out;
  });
}

void Store::accept(std::string_view address, const Key& key) const {
  const WriteGate gate(gate_);
  locked([&] {
    const std::int64_t at = store::now();
    Stmt(db_,
         "INSERT INTO accepted (address, identity, active, added_at) VALUES (?1, ?2, 1, ?3) "
         "ON CONFLICT (address) DO UPDATE SET active = 1",
         {address, key, at})
        .run();
  });
  set_sync_ok(true);
}

bool Store::block(std::string_view address) const {
  const WriteGate gate(gate_);
  return locked([&] {
    Stmt(db_, "UPDATE accepted SET active = 0 WHERE address = ?1", {address}).run();
    return sqlite3_changes(db_) > 0;
  });
}

std::optional<Key> Store::accepted_identity(std::string_view address) const {
  const auto v = one<Bytes>("SELECT identity FROM accepted WHERE address = ?1 AND active = 1", {address});
  return v ? as_key(*v) : std::nullopt;
}

void Store::save_token(std::string_view address, const Key& token) const {
  const WriteGate gate(gate_);
  locked([&] {
    const std::int64_t at = store::now();
    Stmt(db_,
         "INSERT INTO tokens (address, token, seen_at) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (address) DO UPDATE SET token = ?2, seen_at = ?3",
         {address, token, at})
        .run();
  });
}

std::optional<Key> Store::token_of(std::string_view address) const {
  const auto v = one<Bytes>("SELECT token FROM tokens WHERE address = ?1", {address});
  return v ? as_key(*v) : std::nullopt;
}

store::TokenSet Store::token_set(const Account& account) const {
  const auto sync = one<std::int64_t>("SELECT sync_ok FROM state WHERE id = 1");
  if (sync && *sync == 0) return {};
  return locked([&] {
    Stmt st(db_, "SELECT identity FROM accepted WHERE active = 1 ORDER BY added_at");
    store::TokenSet set;
    set.replace = true;
    while (st.step()) {
      if (const auto key = as_key(st.bytes(0))) set.tokens.push_back(account.token_for(*key));
    }
    return set;
  });
}

std::optional<std::string> store::label_of(const std::vector<ContactIdentity>& contacts, ByteView key,
                                           std::optional<std::string_view> reply_to) {
  for (const auto& c : contacts) {
    if (std::equal(c.identity.begin(), c.identity.end(), key.begin(), key.end())) return c.address;
  }
  if (!reply_to || key.size() != 32) return std::nullopt;
  Address parsed;
  try {
    parsed = Address::parse(*reply_to);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!parsed.identity || !std::equal(parsed.identity->begin(), parsed.identity->end(), key.begin(), key.end())) {
    return std::nullopt;
  }
  std::string short_form = parsed.short_();
  // Anyone can claim any reply-to address: never let a stranger's key take the name of a
  // contact already filed under it with another key.
  for (const auto& c : contacts) {
    if (c.address == short_form) return std::nullopt;
  }
  return short_form;
}

std::vector<store::ContactIdentity> Store::contact_identities() const {
  return locked([&] {
    Stmt st(db_, "SELECT address, identity FROM contacts");
    std::vector<store::ContactIdentity> rows;
    while (st.step()) {
      std::string address = st.text(0);
      rows.push_back(store::ContactIdentity{std::move(address), st.bytes(1)});
    }
    return rows;
  });
}

std::optional<std::string> Store::address_of(ByteView key, std::optional<std::string_view> reply_to) const {
  return store::label_of(contact_identities(), key, reply_to);
}

std::optional<std::pair<Key, bool>> Store::acceptance(std::string_view address) const {
  return locked([&]() -> std::optional<std::pair<Key, bool>> {
    Stmt st(db_, "SELECT identity, active FROM accepted WHERE address = ?1", {address});
    if (!st.step()) return std::nullopt;
    const auto key = as_key(st.bytes(0));
    if (!key) return std::nullopt;
    return std::pair{*key, st.integer(1) == 1};
  });
}

// ---------------------------------------------------------------------------------------------
// Mail tables

void Store::store_inbox(const Key& id, ByteView envelope, std::int64_t received_at, std::uint8_t tier,
                        bool kept) const {
  const WriteGate gate(gate_);
  locked([&] {
    Stmt(db_, "INSERT OR IGNORE INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, ?4, ?5)",
         {id, envelope, received_at, tier, kept ? 1 : 0})
        .run();
  });
  locked([&] { Stmt(db_, "INSERT OR IGNORE INTO seen (id, at) VALUES (?1, ?2)", {id, received_at}).run(); });
}

void Store::store_sent(const Key& id, std::string_view recipient, ByteView envelope, std::int64_t sent_at) const {
  const WriteGate gate(gate_);
  locked([&] {
    Stmt(db_, "INSERT OR IGNORE INTO sent (id, recipient, envelope, sent_at) VALUES (?1, ?2, ?3, ?4)",
         {id, recipient, envelope, sent_at})
        .run();
  });
}

void Store::delete_local(std::string_view folder, const Key& id) const {
  const WriteGate gate(gate_);
  const bool sent = folder == "sent";
  locked([&] {
    Stmt(db_, sent ? "DELETE FROM sent WHERE id = ?1" : "DELETE FROM inbox WHERE id = ?1", {id}).run();
  });
  // Only received ids are remembered. A sent copy's id is the id of the envelope the recipient
  // got; for mail to oneself that is the incoming copy, which a later fetch would otherwise
  // take for seen, delete on the server and never store.
  if (sent) return;
  locked([&] {
    const std::int64_t at = store::now();
    Stmt(db_, "INSERT OR IGNORE INTO seen (id, at) VALUES (?1, ?2)", {id, at}).run();
  });
}

std::vector<Stored> Store::mail(std::string_view folder) const {
  // Sorted here, not by SQLite: its sorter would carry every envelope along and, for a large
  // folder, spill them to a temporary file. The order is the same: by time, then by id.
  static constexpr const char* ALL = "SELECT id, envelope, received_at, NULL, kept FROM inbox";
  static constexpr const char* TIER = "SELECT id, envelope, received_at, NULL, kept FROM inbox WHERE tier = ?1";
  static constexpr const char* SENT = "SELECT id, envelope, sent_at, recipient, 0 FROM sent";
  std::vector<Stored> out = locked([&] {
    std::optional<Stmt> st;
    if (folder == "all") {
      st.emplace(db_, ALL);
    } else if (folder == "requests") {
      st.emplace(db_, TIER, store::Params{1});
    } else if (folder == "sent") {
      st.emplace(db_, SENT);
    } else {
      st.emplace(db_, TIER, store::Params{0});
    }
    std::vector<Stored> out;
    while (st->step()) {
      // Rows whose id is not 32 bytes are left out, like the other lists leave out bad keys.
      if (auto s = store::row_stored(db_, st->get())) out.push_back(std::move(*s));
    }
    return out;
  });
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return std::tie(a.at, a.id) < std::tie(b.at, b.id);
  });
  return out;
}

std::optional<Stored> Store::find_mail(std::string_view folder, const Key& id) const {
  static constexpr const char* TIER = "SELECT id, envelope, received_at, NULL, kept FROM inbox WHERE id = ?1 AND tier = ?2";
  static constexpr const char* SENT = "SELECT id, envelope, sent_at, recipient, 0 FROM sent WHERE id = ?1";
  return locked([&]() -> std::optional<Stored> {
    std::optional<Stmt> st;
    if (folder == "sent") {
      st.emplace(db_, SENT, store::Params{id});
    } else {
      st.emplace(db_, TIER, store::Params{id, folder == "requests" ? 1 : 0});
    }
    if (!st->step()) return std::nullopt;
    return store::row_stored(db_, st->get());
  });
}

std::optional<std::vector<std::pair<MailTable, std::int64_t>>> Store::mail_log(std::int64_t since,
                                                                               std::int64_t until) const {
  return locked([&]() -> std::optional<std::vector<std::pair<MailTable, std::int64_t>>> {
    const auto first = mail_logged_ - static_cast<std::int64_t>(mail_log_.size());
    if (since < first || since > until || until > mail_logged_) return std::nullopt;
    return std::vector<std::pair<MailTable, std::int64_t>>(mail_log_.begin() + (since - first),
                                                           mail_log_.begin() + (until - first));
  });
}

std::int64_t Store::data_version() const {
  return locked([&] { return sql::data_version(db_); });
}

void Store::with_connection(const std::function<void(sqlite3*)>& f) const {
  locked([&] { f(db_); });
}

bool Store::places_indexed() const {
  return one<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN ('inbox_places', 'sent_places')")
             .value_or(0) == 2;
}

void Store::index_places() const {
  if (places_indexed()) return;
  // The build holds SQLite's write lock throughout. A write of this store that met it would wait
  // in SQLite's busy handler holding the store's lock, and so hold back every read too, and might
  // time out: the writes wait at the gate instead, before the lock, for as long as it takes.
  const WriteGate gate(gate_);
  if (path_.empty()) {
    locked([&] { exec(db_, CREATE_PLACES); });
    return;
  }
  // On a connection of its own, so that the store's lock is not held while the tables are read.
  // Closing it rolls back a build that failed.
  const sql::Connection db(sql::open_other(path_));
  exec(db.get(), "BEGIN IMMEDIATE");
  if (index_seam_) index_seam_();
  exec(db.get(), CREATE_PLACES);
  exec(db.get(), "COMMIT");
}

void Store::after_snapshot() const noexcept {
  // A reader ends here, on any path, also while a failure unwinds: nothing may escape.
  try {
    struct stat st {};
    if (::stat((path_ + "-wal").c_str(), &st) != 0 || st.st_size <= store::LOG_LIMIT) return;
    std::lock_guard guard(mutex_);
    // A broken store is left as it is; the operation that meets it next reports it.
    if (poisoned_) return;
    // Passive: it waits for no one, and copies only what no other snapshot still needs.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (...) {
  }
}

bool Store::seen(const Key& id) const {
  return one<std::int64_t>("SELECT 1 FROM seen WHERE id = ?1", {id}).has_value();
}

std::int64_t Store::changes() const {
  return locked([&] { return static_cast<std::int64_t>(sqlite3_total_changes64(db_)); });
}

bool Store::stored(std::string_view folder, const Key& id) const {
  return one<std::int64_t>(folder == "sent" ? "SELECT 1 FROM sent WHERE id = ?1" : "SELECT 1 FROM inbox WHERE id = ?1",
                           {id})
      .has_value();
}

}  // namespace porvane
