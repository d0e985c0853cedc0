/*
 * Exercises the SQLite-backed Store end to end: opening and migrating files of schema versions 0
 * to 2, account state and server pins, contacts and acceptance, the mail tables and their readers
 * and change log, transactions, and the poisoned lock left behind by a Fatal. StoreTest opens a
 * fresh file in a temporary directory with the store's test clock fixed at second 1000, so every
 * stored timestamp is predictable; clock() moves that clock and TearDown clears it. Raw opens a
 * second, plain connection to the same file. Tests use it to plant old, damaged or hand-written
 * rows and to read back what the Store wrote, without going through the Store's own checks.
 * fatal_of turns a thrown Fatal into its message so tests can compare it.
 */
#include "store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "bytes_support.hpp"
#include "error.hpp"
#include "mail_reader.hpp"
#include "paths.hpp"
#include "raw_db.hpp"
#include "waiting.hpp"

namespace porvane {
namespace {

using namespace std::chrono;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Key with every byte set to b. Different arguments give keys that differ in every byte, and
// hex(key(3)) is that one byte repeated.
Key key(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// A time point a whole number of seconds from the epoch. A negative s gives a time before 1970,
// which the clock tests use to make store::now() fail.
system_clock::time_point at_seconds(std::int64_t s) { return system_clock::time_point(seconds(s)); }

using testing::Raw;

// A version-1 file: inbox has no kept column and there is no history table. It holds one state row
// for amy at h:1961 over tcp, one inbox row and one contact, so upgrade tests can check that these
// rows survive.
constexpr const char* V1_SCHEMA = R"sql(
CREATE TABLE state (id INTEGER PRIMARY KEY CHECK (id = 1), username TEXT, host TEXT, port INTEGER, scheme TEXT,
  rotations INTEGER NOT NULL DEFAULT 0, after_time INTEGER NOT NULL DEFAULT 0,
  after_id BLOB NOT NULL DEFAULT x'', sync_ok INTEGER NOT NULL DEFAULT 1);
INSERT INTO state (id, username, host, port, scheme) VALUES (1, 'amy', 'h', 1961, 'tcp');
CREATE TABLE servers (host TEXT PRIMARY KEY, static BLOB NOT NULL, pinned_at INTEGER NOT NULL);
CREATE TABLE contacts (address TEXT PRIMARY KEY, identity BLOB NOT NULL, verified INTEGER NOT NULL,
  seen_at INTEGER NOT NULL);
CREATE TABLE accepted (address TEXT PRIMARY KEY, identity BLOB NOT NULL, active INTEGER NOT NULL,
  added_at INTEGER NOT NULL);
CREATE TABLE tokens (address TEXT PRIMARY KEY, token BLOB NOT NULL, seen_at INTEGER NOT NULL);
CREATE TABLE seen (id BLOB PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE inbox (id BLOB PRIMARY KEY, envelope BLOB NOT NULL, received_at INTEGER NOT NULL,
  tier INTEGER NOT NULL);
CREATE TABLE sent (id BLOB PRIMARY KEY, recipient TEXT NOT NULL, envelope BLOB NOT NULL, sent_at INTEGER NOT NULL);
INSERT INTO inbox VALUES (x'01', x'aa', 7, 1);
INSERT INTO contacts VALUES ('bob@h', x'02', 1, 9);
PRAGMA user_version = 1;
)sql";

// A history table in the shape an upgrade expects, holding one row whose identity is a single
// byte. history() must leave that row out.
constexpr const char* HISTORY_V1 =
    "CREATE TABLE history (address TEXT NOT NULL, identity BLOB NOT NULL, until INTEGER NOT NULL, "
    "PRIMARY KEY (address, identity)); INSERT INTO history VALUES ('bob@h', x'03', 5);";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set before opening, so any time the store writes, here or in a test body, reads
    // 1000 unless the test moves it.
    store::set_test_clock(at_seconds(1'000));
    st = Store::open(path);
  }
  // Clearing the test clock lets later suites, such as StoreClock's last check, see real time.
  void TearDown() override { store::set_test_clock(std::nullopt); }
  void clock(std::int64_t s) { store::set_test_clock(at_seconds(s)); }

  testing::TempDir dir;
  // Declared after dir, so dir is already built when this initializer runs; swapping the two
  // members would read an unconstructed dir.
  std::filesystem::path path = dir / "porvane.db";
  std::shared_ptr<Store> st;
};

using testing::error_of;

// Returns the Fatal's message. If f returns normally it returns "<no fatal>", so the comparison
// fails with a readable value. Exceptions other than Fatal pass through to the test.
template <class F>
std::string fatal_of(F&& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.what();
  }
  return "<no fatal>";
}

// Size of the write-ahead log beside the database file. A missing file gives 0 rather than an
// exception, because the error_code overload is used.
std::uintmax_t log_size(const std::filesystem::path& db) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(db.string() + "-wal", ec);
  return ec ? 0 : n;
}

// Stores letters enough to take the write-ahead log past its limit.
void grow_log(const Store& st) {
  // Each envelope is 64 << 10 = 65,536 bytes, so LOG_LIMIT >> 16 of them roughly fill the log to
  // its limit, and 16 more push it past.
  const Bytes envelope(64 << 10, 7);
  // One transaction, so the whole batch lands in the log before any checkpoint can start it again.
  st.transaction([&] {
    for (int i = 0; i < (store::LOG_LIMIT >> 16) + 16; ++i) {
      // Only the first two bytes vary with i, which keeps the ids distinct for any count below
      // 65,536.
      Key id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      st.store_inbox(id, envelope, i, 0, false);
    }
  });
}

// Breaks the store's lock for good, as a clock before 1970 met under it does.
void poison(const Store& st) {
  // A time one second before 1970 makes pin_server's clock read throw Fatal while it holds the
  // store's lock. The catch swallows that Fatal, and the clock is put back so that later failures
  // come only from the broken lock.
  store::set_test_clock(at_seconds(-1));
  try {
    st.pin_server("h", 1961, key(1));
  } catch (const Fatal&) {
  }
  store::set_test_clock(at_seconds(1'000));
}

// ---------------------------------------------------------------------------------------------
// Opening, schema and migration

TEST_F(StoreTest, NewFileHasTheSchemaAndOnePrivateFile) {
  // Raw opens after SetUp's Store::open, so it sees the schema the store created.
  Raw raw(path);
  // No views or triggers; the one index of our own per mail table gives a folder's places.
  EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE type != 'table' "
                       "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
              ElementsAre("inbox_places", "sent_places"));
  EXPECT_TRUE(st->places_indexed());
  EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("accepted", "contacts", "history", "inbox", "seen", "sent", "servers", "state", "tokens"));
  // The single state row, with id 1: no account fields, zero rotations and cursor time, an empty
  // after_id blob, and sync_ok set.
  EXPECT_EQ(raw.one("SELECT * FROM state"), "1|NULL|NULL|NULL|NULL|0|0|x''|1");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // Read through the store's own connection because busy_timeout and synchronous are settings of
  // each connection; Raw would report its own.
  EXPECT_EQ(st->one<std::int64_t>("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(st->one<std::int64_t>("PRAGMA synchronous"), 2);  // FULL: a written row survives a crash
  // The version-2 kept column comes last, after the four version-1 columns.
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('inbox')"),
            "id,envelope,received_at,tier,kept");
}

TEST(StoreOpen, FilesAreCreatedPrivateWhateverTheUmask) {
  testing::TempDir dir;
  // With a umask of 0, files would be created wide open unless the store sets their modes itself.
  // The old mask is restored before the checks so an assertion cannot leave the process with umask
  // 0.
  const mode_t old = ::umask(0);
  auto st = Store::open(dir / "porvane.db");
  st->save_token("a@h", key(1));  // makes sure the -wal and -shm files exist
  ::umask(old);
  for (const char* name : {"porvane.db", "porvane.db-wal", "porvane.db-shm"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir / name).c_str(), &sb), 0) << name;
    // Masks to the permission bits only, so file type bits do not enter the comparison.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(StoreTest, ReopeningVersion2ChangesNothing) {
  // Written at clock 1000; reopening at 2000 must leave seen_at at 1000, which shows that opening
  // a version-2 file rewrites no rows.
  st->save_contact("bob@h", key(2), true);
  st->set_rotations(3);
  st.reset();
  clock(2'000);
  st = Store::open(path);
  Raw raw(path);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.one("SELECT address, verified, seen_at FROM contacts"), "bob@h|1|1000");
  EXPECT_EQ(st->rotations(), 3u);
}

TEST(StoreOpen, Version1IsUpgradedInPlace) {
  // Runs the upgrade once from a file without a history table and once from a file that already
  // has one.
  for (const bool with_history : {false, true}) {
    SCOPED_TRACE(with_history);
    testing::TempDir dir;
    const auto path = dir / "porvane.db";
    {
      Raw raw(path);
      raw.exec(V1_SCHEMA);
      if (with_history) raw.exec(HISTORY_V1);
    }
    auto st = Store::open(path);
    Raw raw(path);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
    // Existing inbox rows gain kept = 0.
    EXPECT_EQ(raw.one("SELECT * FROM inbox"), "x'01'|x'aa'|7|1|0");
    EXPECT_EQ(raw.one("SELECT * FROM contacts"), "bob@h|x'02'|1|9");
    // The history table is created empty when it is missing, and its rows are kept when it already
    // exists.
    EXPECT_EQ(raw.one("SELECT count(*) FROM history"), with_history ? "1" : "0");
    EXPECT_EQ(st->account()->user, "amy");
    // The new row is 32 bytes, so history() returns it alongside the planted one-byte row.
    st->save_history("bob@h", key(4), 6);
    EXPECT_EQ(st->history("bob@h").size(), 1u);  // the 1-byte row is left out
  }
}

// An index named history takes the name the upgrade needs for its table, so the upgrade fails
// partway through.
TEST(StoreOpen, FailedUpgradeLeavesAWorkingVersion1File) {
  testing::TempDir dir;
  const auto path = dir / "porvane.db";
  {
    Raw raw(path);
    raw.exec(V1_SCHEMA);
    // An index holding the name makes the second statement of the upgrade fail.
    raw.exec("CREATE INDEX history ON inbox (received_at)");
  }
  // The failure is a Storage error whose message names the clashing object.
  const Error e = error_of([&] { Store::open(path); });
  EXPECT_EQ(e.kind(), Error::Kind::Storage);
  EXPECT_THAT(e.display(), HasSubstr("history"));
  {
    Raw raw(path);
    // Version 1 and an inbox without kept show that the whole upgrade was undone, including the
    // column added before the failing statement.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('inbox')"), "id,envelope,received_at,tier");
    EXPECT_EQ(raw.one("SELECT * FROM inbox"), "x'01'|x'aa'|7|1");
    // Once the clashing index is gone, the next open upgrades the same file normally.
    raw.exec("DROP INDEX history");
  }
  auto st = Store::open(path);
  EXPECT_EQ(Raw(path).one("SELECT * FROM inbox"), "x'01'|x'aa'|7|1|0");
}

TEST(StoreOpen, HalfMigratedVersion1Opens) {
  // An older build ran the upgrade statement by statement and could stop after the first.
  testing::TempDir dir;
  const auto path = dir / "porvane.db";
  {
    Raw raw(path);
    raw.exec(V1_SCHEMA);
    // Leaves the file at version 1 with kept already added and set to 1. The open below must
    // neither add the column again nor reset it.
    raw.exec("ALTER TABLE inbox ADD COLUMN kept INTEGER NOT NULL DEFAULT 0; UPDATE inbox SET kept = 1;");
  }
  auto st = Store::open(path);
  Raw raw(path);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  // The trailing 1 is the hand-set kept value, which the upgrade left alone.
  EXPECT_EQ(raw.one("SELECT * FROM inbox"), "x'01'|x'aa'|7|1|1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM history"), "0");
}

TEST(StoreOpen, Version0WithTablesGetsWhatIsMissing) {
  testing::TempDir dir;
  const auto path = dir / "porvane.db";
  // A file with no user_version set, which reads as 0, and only a servers table holding one row.
  Raw(path).exec("CREATE TABLE servers (host TEXT PRIMARY KEY, static BLOB NOT NULL, pinned_at INTEGER NOT NULL);"
                 "INSERT INTO servers VALUES ('h', x'01', 3);");
  auto st = Store::open(path);
  Raw raw(path);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.one("SELECT * FROM servers"), "h|x'01'|3");
  // The other eight tables are created next to the existing servers table, which keeps its row.
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "9");
  EXPECT_EQ(raw.one("SELECT * FROM state"), "1|NULL|NULL|NULL|NULL|0|0|x''|1");
}

TEST(StoreOpen, UnknownVersionsAreRefused) {
  // Versions above 2, negative and far out of range are all refused the same way.
  for (const int v : {3, -1, 100}) {
    testing::TempDir dir;
    const auto path = dir / "porvane.db";
    // The temporary Raw closes at the end of this statement, before the open below.
    Raw(path).exec("PRAGMA user_version = " + std::to_string(v));
    const Error e = error_of([&] { Store::open(path); });
    EXPECT_EQ(e.kind(), Error::Kind::SchemaVersion);
    EXPECT_EQ(e.found, v);
    EXPECT_EQ(e.expected, 2);
    if (v == 3) {
      EXPECT_EQ(e.display(), "store schema version 3 is not this build's 2");
    }
    Raw raw(path);
    // A refused file is left as found: no tables are created and its version is unchanged.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master"), "0");
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(v));
  }
}

TEST(StoreOpen, InMemoryDatabaseWorksAndCreatesNoFile) {
  // ":memory:" opens a database that lives only in this process; no file of that name appears in
  // the working directory.
  auto st = Store::open(":memory:");
  st->set_rotations(4);
  EXPECT_EQ(st->rotations(), 4u);
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST(StoreOpen, FileNamesAreNeverUris) {
  // Relative paths that read as URIs: one asks for memory, one names another file.
  testing::TempDir dir;
  // Puts the working directory back when the test ends, even when an ASSERT returns early.
  struct Back {
    std::filesystem::path cwd = std::filesystem::current_path();
    ~Back() { std::filesystem::current_path(cwd); }
  } back;
  std::filesystem::current_path(dir.path());
  // Both names contain "?" or "#", which a SQLite URI would treat as query options or a fragment.
  // Reading the value back and finding a file of exactly that name shows the store used each name
  // as a plain path.
  for (const std::string name : {"file:porvane.db?mode=memory", "file:other.db#porvane.db"}) {
    SCOPED_TRACE(name);
    // The first handle is a temporary and closes at the end of this statement, so the reopen below
    // must read the value from disk.
    Store::open(name)->set_rotations(5);
    EXPECT_EQ(Store::open(name)->rotations(), 5u);
    EXPECT_TRUE(std::filesystem::exists(dir / name));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
}

TEST(StoreOpen, BadPathsAreStorageErrors) {
  testing::TempDir dir;
  // The parent directory does not exist.
  EXPECT_EQ(error_of([&] { Store::open(dir / "missing" / "porvane.db"); }).kind(), Error::Kind::Storage);
  // The explicit length of 3 keeps the embedded NUL in the string; a path holding a NUL is refused
  // as a Storage error.
  EXPECT_EQ(error_of([&] { Store::open(std::string("a\0b", 3)); }).kind(), Error::Kind::Storage);
  {
    // A file that exists but is not a SQLite database.
    std::ofstream(dir / "junk") << "this is not a database file, not at all, no";
  }
  EXPECT_EQ(error_of([&] { Store::open(dir / "junk"); }).kind(), Error::Kind::Storage);
}

TEST(StoreHostKey, PortOnlyWhenNotDefault) {
  // 1961 is left off the key; any other port, including 0, is appended after a colon.
  EXPECT_EQ(store::host_key("h", 1961), "h");
  EXPECT_EQ(store::host_key("h", 1962), "h:1962");
  EXPECT_EQ(store::host_key("h", 0), "h:0");
}

TEST_F(StoreTest, OneReadsTheFirstColumnStrictly) {
  // No row gives nullopt; ?1 and ?2 are bound from the list in order, so 40 + 2 reads as 42.
  EXPECT_EQ(st->one<std::int64_t>("SELECT 1 WHERE 0"), std::nullopt);
  EXPECT_EQ(st->one<std::int64_t>("SELECT ?1 + ?2", {40, 2}), 42);
  EXPECT_EQ(st->one<Bytes>("SELECT ?1", {Bytes{}}), Bytes{});  // an empty blob is not NULL
  EXPECT_EQ(st->one<Bytes>("SELECT ?1", {Bytes{1, 2}}), (Bytes{1, 2}));
  EXPECT_EQ(st->one_nullable("SELECT NULL"), std::nullopt);
  EXPECT_EQ(st->one_nullable("SELECT x'01'"), Bytes{1});
  // one<std::int64_t> accepts only an integer column: NULL, text and real values each raise a
  // Storage error.
  for (const char* sql : {"SELECT NULL", "SELECT 'text'", "SELECT 1.5"}) {
    EXPECT_EQ(error_of([&] { st->one<std::int64_t>(sql); }).kind(), Error::Kind::Storage) << sql;
  }
  EXPECT_EQ(error_of([&] { st->one<Bytes>("SELECT NULL"); }).kind(), Error::Kind::Storage);
  EXPECT_EQ(error_of([&] { st->one<Bytes>("SELECT 'text'"); }).kind(), Error::Kind::Storage);
  // one_nullable accepts a blob or NULL only, so an integer is an error.
  EXPECT_EQ(error_of([&] { st->one_nullable("SELECT 7"); }).kind(), Error::Kind::Storage);
  const Error e = error_of([&] { st->one<std::int64_t>("SELECT nope FROM nowhere"); });
  // SQLite's own message follows the "storage error: " prefix.
  EXPECT_EQ(e.display(), "storage error: no such table: nowhere");
}

// ---------------------------------------------------------------------------------------------
// Account state, cursor and pins

TEST_F(StoreTest, NewDatabaseState) {
  EXPECT_EQ(st->account(), std::nullopt);
  EXPECT_EQ(st->rotations(), 0u);
  EXPECT_EQ(st->cursor(), (store::Cursor{0, Key{}}));
  EXPECT_TRUE(st->pins().empty());
}

TEST_F(StoreTest, AccountRoundTrips) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  // text, stored port, stored scheme
  const struct {
    std::string text, port, scheme;
  } cases[] = {
      {"amy@example.org", "1961", "tcp"},
      {"amy@example.org:1962", "1962", "tcp"},
      {"amy@example.org:0", "0", "tcp"},
      {"quop+rns://amy@" + hash, "0", "rns"},
      {"amy@::1:1961", "1961", "tcp"},  // hosts holding ":" come back unchanged
      {"amy@[::1]:8080", "8080", "tcp"},
      {"amy@h:x:5", "5", "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Address a = Address::parse(c.text);
    // The stored account must equal a, so whatever with_dial sets is not kept in the state row.
    st->set_account(a.with_dial("elsewhere"));
    EXPECT_EQ(Raw(path).one("SELECT port, scheme FROM state"), c.port + "|" + c.scheme);
    EXPECT_EQ(st->account(), a);
  }
  // The key of a self-certifying address is not kept.
  Address keyed = Address::parse("amy@h/" + std::string(52, 'a'));
  st->set_account(keyed);
  keyed.identity.reset();
  EXPECT_EQ(st->account(), keyed);
}

TEST_F(StoreTest, AccountFromOddRows) {
  const struct {
    std::string set, want;
  } cases[] = {
      {"username = 'amy', host = 'h', port = NULL, scheme = NULL", "amy@h 1961 tcp"},
      {"username = 'amy', host = 'h', port = 70000, scheme = 'tcp'", "amy@h:4464 4464 tcp"},
      {"username = 'amy', host = 'h', port = 5, scheme = 'other'", "amy@h:5 5 tcp"},
      {"username = 'amy', host = NULL, port = 5, scheme = 'tcp'", "absent"},
      {"username = NULL, host = 'h', port = 5, scheme = 'tcp'", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    Raw(path).exec("UPDATE state SET " + c.set);
    const auto a = st->account();
    EXPECT_EQ(a ? a->short_() + " " + std::to_string(a->port) + (a->scheme == Scheme::Rns ? " rns" : " tcp")
                : "absent",
              c.want);
  }
  // An empty username is present but unparseable, which is an Other error rather than no account.
  Raw(path).exec("UPDATE state SET username = '', host = 'h'");
  const Error e = error_of([&] { st->account(); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_THAT(e.display(), StartsWith("stored account is not parseable: "));
  // A username stored as a blob instead of text is a Storage error.
  Raw(path).exec("UPDATE state SET username = x'61'");
  EXPECT_EQ(error_of([&] { st->account(); }).kind(), Error::Kind::Storage);
}

TEST_F(StoreTest, Cursor) {
  Key id = key(9);
  st->set_cursor(5, id);
  EXPECT_EQ(st->cursor(), (store::Cursor{5, id}));
  // An after_id that is not 32 bytes reads back as a default Key, while the cursor time of 5 is
  // kept.
  Raw(path).exec("UPDATE state SET after_id = zeroblob(31)");
  EXPECT_EQ(st->cursor(), (store::Cursor{5, Key{}}));
}

TEST_F(StoreTest, WithoutTheStateRow) {
  // With the state row gone, each setter below writes nothing and creates no row. The reads then
  // fall back as checked: no account, zero rotations, and a Storage error for the cursor.
  Raw(path).exec("DELETE FROM state");
  st->set_account(Address::parse("amy@h"));
  st->set_rotations(2);
  st->set_cursor(1, key(1));
  st->set_sync_ok(false);
  EXPECT_EQ(st->account(), std::nullopt);
  EXPECT_EQ(st->rotations(), 0u);
  EXPECT_EQ(error_of([&] { st->cursor(); }).kind(), Error::Kind::Storage);
  EXPECT_EQ(Raw(path).one("SELECT count(*) FROM state"), "0");
}

TEST_F(StoreTest, RotationsAndSyncFlag) {
  st->set_rotations(16);
  st->set_sync_ok(false);
  EXPECT_EQ(Raw(path).one("SELECT rotations, sync_ok FROM state"), "16|0");
  EXPECT_EQ(st->rotations(), 16u);
  // 4294967298 is 2^32 + 2, so the low 32 bits read back as 2.
  Raw(path).exec("UPDATE state SET rotations = 4294967298");
  EXPECT_EQ(st->rotations(), 2u);  // low 32 bits
}

TEST_F(StoreTest, PinsAreFiledUnderTheHostKey) {
  st->pin_server("h", 1961, key(1));
  EXPECT_EQ(st->server_pin("h", 1961), key(1));
  EXPECT_EQ(st->server_pin("h", 1962), std::nullopt);
  EXPECT_THAT(st->pins(), ElementsAre(store::Pin{"h", key(1)}));

  clock(2'000);
  st->pin_server("h", 1962, key(2));
  // Pinning the same host and port again replaces both the key and pinned_at, which becomes 2000.
  st->pin_server("h", 1961, key(3));  // replaces key and time
  st->pin_server("B", 1961, key(4));
  st->pin_server("a", 1961, key(5));
  // Listed in byte order of the host key, so uppercase "B" sorts before "a", and "h" before
  // "h:1962".
  EXPECT_THAT(st->pins(), ElementsAre(store::Pin{"B", key(4)}, store::Pin{"a", key(5)}, store::Pin{"h", key(3)},
                                      store::Pin{"h:1962", key(2)}));
  EXPECT_EQ(Raw(path).one("SELECT static, pinned_at FROM servers WHERE host = 'h'"), "x'" + hex(key(3)) + "'|2000");

  st->unpin_server("h", 1961);
  // Unpinning a host that was never pinned is not an error.
  st->unpin_server("nowhere", 1);
  EXPECT_EQ(st->server_pin("h", 1961), std::nullopt);
  EXPECT_EQ(st->pins().size(), 3u);

  // Keys of the wrong length or a NULL read as no pin.
  Raw(path).exec("INSERT INTO servers VALUES ('short', zeroblob(31), 1)");
  EXPECT_EQ(st->server_pin("short", 1961), std::nullopt);
  EXPECT_EQ(st->pins().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Contacts, acceptance, tokens and history

TEST_F(StoreTest, ContactsAreReplacedWhole) {
  EXPECT_EQ(st->contact("bob@h"), std::nullopt);
  st->save_contact("bob@h", key(1), true);
  clock(2'000);
  st->save_contact("bob@h", key(2), false);
  EXPECT_EQ(st->contact("bob@h"), (store::ContactKey{key(2), false}));
  // A single row with the later time shows that the second save replaced the first rather than
  // adding a row.
  EXPECT_EQ(Raw(path).one("SELECT count(*), max(seen_at) FROM contacts"), "1|2000");
}

TEST_F(StoreTest, ContactRowsShowAcceptance) {
  // Saved out of order, yet listed by address.
  st->save_contact("dan@h", key(4), false);
  st->save_contact("bob@h", key(2), true);
  st->save_contact("cat@h", key(3), false);
  st->save_contact("eve@h", key(5), false);
  st->accept("bob@h", key(2));
  st->accept("cat@h", key(3));
  st->block("cat@h");
  st->accept("nobody@h", key(9));  // accepted but no contact: not listed
  // eve's identity is made 31 bytes long: the listing skips her row, while contact() reports it as
  // an error.
  Raw(path).exec("UPDATE contacts SET identity = zeroblob(31) WHERE address = 'eve@h'");
  // Each row carries the contact's key and verified flag, then its acceptance: 1 when active, 0
  // when blocked, and none when the address was never accepted.
  EXPECT_THAT(st->contact_rows(), ElementsAre(store::ContactRow{"bob@h", key(2), true, 1},
                                              store::ContactRow{"cat@h", key(3), false, 0},
                                              store::ContactRow{"dan@h", key(4), false, std::nullopt}));
  const Error e = error_of([&] { st->contact("eve@h"); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_EQ(e.display(), "stored contact identity is not 32 bytes");
}

TEST_F(StoreTest, AcceptFreezesTheFirstKey) {
  // Clearing sync_ok first shows that accept sets it back to 1.
  st->set_sync_ok(false);
  st->accept("bob@h", key(1));
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT * FROM accepted"), "bob@h|x'" + hex(key(1)) + "'|1|1000");
  EXPECT_EQ(raw.one("SELECT sync_ok FROM state"), "1");
  clock(2'000);
  // A second accept with a new key changes neither the stored identity nor added_at: the first key
  // and time stay.
  st->accept("bob@h", key(2));  // after a rotation
  EXPECT_EQ(raw.one("SELECT * FROM accepted"), "bob@h|x'" + hex(key(1)) + "'|1|1000");
  EXPECT_EQ(st->accepted_identity("bob@h"), key(1));
}

TEST_F(StoreTest, BlockOnlyChangesAcceptedRows) {
  st->accept("bob@h", key(1));
  // block returns true whenever an accepted row exists, even if it is already inactive, and false
  // for an address never accepted.
  EXPECT_TRUE(st->block("bob@h"));
  EXPECT_TRUE(st->block("bob@h"));  // already blocked still counts
  EXPECT_EQ(st->accepted_identity("bob@h"), std::nullopt);
  EXPECT_FALSE(st->block("amy@h"));
  Raw raw(path);
  EXPECT_EQ(raw.rows("SELECT address, active FROM accepted"), std::vector<std::string>{"bob@h|0"});
  // Accepting a blocked address makes it active again but keeps the key frozen at the first
  // accept.
  st->accept("bob@h", key(2));
  EXPECT_EQ(raw.one("SELECT active, identity FROM accepted"), "1|x'" + hex(key(1)) + "'");
  EXPECT_EQ(st->accepted_identity("bob@h"), key(1));
  // A damaged frozen key makes the address count as not accepted.
  raw.exec("UPDATE accepted SET identity = zeroblob(31)");
  EXPECT_EQ(st->accepted_identity("bob@h"), std::nullopt);
}

TEST_F(StoreTest, TokenSetFollowsAcceptanceOrder) {
  const Account me = Account::new_(key(42), 0);
  // A new store has sync_ok set, so replace is true, and there are no tokens.
  EXPECT_EQ(st->token_set(me), (store::TokenSet{true, {}}));

  // Accepted at 300, 100 and 200: the tokens must come in acceptance-time order (early, mid,
  // late), not in call order.
  clock(300);
  st->accept("late@h", key(3));
  clock(100);
  st->accept("early@h", key(1));
  clock(200);
  st->accept("mid@h", key(2));
  // gone@h is accepted and then blocked, so it gives no token.
  st->accept("gone@h", key(4));
  st->block("gone@h");
  st->save_contact("early@h", key(7), false);  // the contact's current key does not matter
  // Each token comes from the key frozen at acceptance, so early@h yields key(1) even though its
  // contact key is now key(7).
  EXPECT_EQ(st->token_set(me),
            (store::TokenSet{true, {me.token_for(key(1)), me.token_for(key(2)), me.token_for(key(3))}}));

  // A one-byte frozen key drops mid@h's token, leaving two.
  Raw(path).exec("UPDATE accepted SET identity = x'01' WHERE address = 'mid@h'");
  EXPECT_EQ(st->token_set(me).tokens.size(), 2u);

  st->set_sync_ok(false);
  // With sync_ok cleared, the set has replace false and no tokens at all.
  EXPECT_EQ(st->token_set(me), (store::TokenSet{false, {}}));
  // Any accept sets sync_ok again, even one that changes nothing.
  st->accept("early@h", key(1));
  EXPECT_TRUE(st->token_set(me).replace);

  // With no state row, tokens are still listed: the two that remain valid.
  Raw(path).exec("DELETE FROM state");
  EXPECT_EQ(st->token_set(me).tokens.size(), 2u);
}

TEST_F(StoreTest, TokensFromCorrespondents) {
  EXPECT_EQ(st->token_of("bob@h"), std::nullopt);
  st->save_token("bob@h", key(1));
  clock(2'000);
  // A later token replaces the earlier one in place; the single row then holds seen_at 2000.
  st->save_token("bob@h", key(2));
  EXPECT_EQ(st->token_of("bob@h"), key(2));
  EXPECT_EQ(Raw(path).one("SELECT count(*), seen_at FROM tokens"), "1|2000");
  // A token that is not 32 bytes reads as none.
  Raw(path).exec("UPDATE tokens SET token = zeroblob(31)");
  EXPECT_EQ(st->token_of("bob@h"), std::nullopt);
}

TEST_F(StoreTest, AddressOfKey) {
  const Key k = key(1), other = key(2);
  const auto uri = [](const std::string& who, const Key& with) { return Address::parse(who).uri(with); };
  // Both contacts hold the same key; zed@h was saved first and is the one returned, whatever
  // reply-to address comes with it.
  st->save_contact("zed@h", k, false);
  st->save_contact("amy@h", k, false);  // same key, saved later
  EXPECT_EQ(st->address_of(k, std::nullopt), "zed@h");
  EXPECT_EQ(st->address_of(k, uri("amy@h", k)), "zed@h");

  const Key stranger = key(3);
  const struct {
    std::optional<std::string> reply_to;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {uri("new@h:1962", stranger), "new@h:1962"},
      {"  " + uri("new@h", stranger) + "\n", "new@h"},
      {uri("new@h", other), std::nullopt},        // another key
      {"new@h", std::nullopt},                    // no key
      {"not an address", std::nullopt},           // does not parse
      {uri("zed@h", stranger), std::nullopt},     // a contact already holds that name
      {uri("zed@h:1961", stranger), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_to.value_or("<none>"));
    EXPECT_EQ(st->address_of(stranger, c.reply_to), c.want);
  }
  // A key that is not 32 bytes never takes a reply-to address.
  const Bytes short_key(31, 3);
  EXPECT_EQ(st->address_of(short_key, uri("new@h", stranger)), std::nullopt);
}

TEST_F(StoreTest, AcceptanceTellsTheFrozenKeyAndWhetherItIsActive) {
  EXPECT_FALSE(st->acceptance("bob@h"));
  st->accept("bob@h", key(2));
  EXPECT_EQ(st->acceptance("bob@h"), std::make_optional(std::pair{key(2), true}));
  st->block("bob@h");
  EXPECT_EQ(st->acceptance("bob@h"), std::make_optional(std::pair{key(2), false}));
  // Accepted-only addresses are not contacts, so nothing is listed until bob@h is saved as a
  // contact.
  EXPECT_EQ(st->contact_identities(), std::vector<store::ContactIdentity>{});
  const Key k = key(3);
  st->save_contact("bob@h", k, true);
  EXPECT_EQ(st->contact_identities(), (std::vector<store::ContactIdentity>{{"bob@h", Bytes(k.begin(), k.end())}}));
}

TEST_F(StoreTest, HistoryKeepsTheFirstTime) {
  // key(2) is saved at 900 and again at 100; the first time, 900, is kept.
  st->save_history("bob@h", key(2), 900);
  st->save_history("bob@h", key(1), 500);
  st->save_history("bob@h", key(2), 100);
  st->save_history("amy@h", key(3), 1);
  // The hand-written one-byte identity is left out, and the two valid rows come back sorted by
  // time.
  Raw(path).exec("INSERT INTO history VALUES ('bob@h', x'01', 700)");
  EXPECT_THAT(st->history("bob@h"), ElementsAre(store::EarlierKey{key(1), 500}, store::EarlierKey{key(2), 900}));
  EXPECT_TRUE(st->history("nobody@h").empty());
}

// ---------------------------------------------------------------------------------------------
// Mail tables

std::vector<std::string> ids(const std::vector<Stored>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(hex(ByteView(s.id.data(), 1)));
  return out;
}

TEST_F(StoreTest, StoreInboxKeepsTheFirstValues) {
  // The second store of the same id is ignored: envelope, time and kept all stay as first written,
  // and the seen row keeps time 10.
  st->store_inbox(key(1), Bytes{1}, 10, 1, true);
  st->store_inbox(key(1), Bytes{2}, 20, 0, false);
  EXPECT_THAT(st->mail("all"), ElementsAre(Stored{key(1), Bytes{1}, 10, std::nullopt, true}));
  EXPECT_EQ(Raw(path).one("SELECT count(*), at FROM seen"), "1|10");
  EXPECT_TRUE(st->seen(key(1)));
  EXPECT_TRUE(st->stored("inbox", key(1)));
  EXPECT_FALSE(st->stored("sent", key(1)));
}

TEST_F(StoreTest, ChangesCountWritesOnly) {
  // changes() must not move on reads, and must move on each write.
  const std::int64_t start = st->changes();
  st->mail("all");
  st->seen(key(1));
  EXPECT_EQ(st->changes(), start);
  st->store_inbox(key(1), Bytes{1}, 10, 0, false);
  const std::int64_t stored = st->changes();
  EXPECT_GT(stored, start);
  st->delete_local("inbox", key(1));
  EXPECT_GT(st->changes(), stored);
}

TEST_F(StoreTest, FoldersAndTiers) {
  // Tier 0 rows are the inbox and tier 1 rows the requests; the tier 2 row exists only by hand.
  st->store_inbox(key(0xa0), Bytes{1}, 5, 0, false);
  st->store_inbox(key(0xb0), Bytes{1}, 4, 1, false);
  Raw(path).exec("INSERT INTO inbox VALUES (zeroblob(32), x'01', 3, 2, 0)");  // only by hand
  st->store_sent(key(0xc0), "bob@h", Bytes{1}, 1);
  const struct {
    const char* folder;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {"00", "b0", "a0"}}, {"requests", {"b0"}}, {"inbox", {"a0"}}, {"Inbox", {"a0"}},
      {"drafts", {"a0"}},          {"", {"a0"}},         {"sent", {"c0"}}, {"Sent", {"a0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(st->mail(c.folder)), c.want) << c.folder;
}

TEST_F(StoreTest, ListsAreOldestFirstThenById) {
  EXPECT_TRUE(st->mail("inbox").empty());
  EXPECT_TRUE(st->mail("sent").empty());
  // Rows with the same time are ordered by id bytes, so 00 comes before ff at time 7, and both
  // come after 80 at time 6.
  st->store_inbox(key(0xff), Bytes{1}, 7, 0, false);
  st->store_inbox(key(0x00), Bytes{1}, 7, 0, false);
  st->store_inbox(key(0x80), Bytes{1}, 6, 0, false);
  EXPECT_EQ(ids(st->mail("inbox")), (std::vector<std::string>{"80", "00", "ff"}));
  st->store_sent(key(0xff), "bob@h", Bytes{1}, 2);
  st->store_sent(key(0x01), "bob@h", Bytes{1}, 2);
  st->store_sent(key(0x02), "bob@h", Bytes{1}, 1);
  EXPECT_EQ(ids(st->mail("sent")), (std::vector<std::string>{"02", "01", "ff"}));
}

// What a listing reads: rows by row number, a chunk at a time, with or without their envelopes,
// of both tiers or of one; rows by their numbers; one message by its id. A row whose id is not 32
// bytes is left out, yet stepped over: a chunk short of rows is not the table's end.
TEST_F(StoreTest, MailRowsByRowNumber) {
  // Row i has id key(i), time 100 - i and tier i % 2, and row 3 is kept, so rows 1, 3 and 5 are
  // requests.
  for (std::uint8_t i = 1; i <= 5; ++i) st->store_inbox(key(i), Bytes{i}, 100 - i, i % 2, i == 3);
  st->store_sent(key(9), "bob@h", Bytes{9}, 7);
  Raw(path).exec("INSERT INTO inbox VALUES (zeroblob(31), x'01', 1, 0, 0)");  // a short id, by hand
  const auto reader = st->mail_reader();
  // After row 0 with room for 100: the five valid rows, end reached, and last at 6, the number of
  // the skipped short-id row.
  const auto all = reader->mail_rows(MailTable::Inbox, 0, 100, true);
  ASSERT_EQ(all.rows.size(), 5u);
  EXPECT_TRUE(all.end);
  EXPECT_EQ(all.last, 6);
  for (std::size_t i = 0; i < all.rows.size(); ++i) {
    EXPECT_EQ(all.rows[i].rowid, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(all.rows[i].stored, (Stored{key(static_cast<std::uint8_t>(i + 1)), Bytes{static_cast<std::uint8_t>(i + 1)},
                                          static_cast<std::int64_t>(99 - i), std::nullopt, i == 2}));
    EXPECT_EQ(all.rows[i].tier, static_cast<std::int64_t>((i + 1) % 2));
  }
  // After row 2, two rows: rows 3 and 4. Passing false leaves out the envelopes, and end is false
  // because a full chunk may have more after it.
  const auto chunk = reader->mail_rows(MailTable::Inbox, 2, 2, false);
  ASSERT_EQ(chunk.rows.size(), 2u);
  EXPECT_FALSE(chunk.end);
  EXPECT_EQ(chunk.last, 4);
  EXPECT_EQ(chunk.rows[0].rowid, 3);
  EXPECT_TRUE(chunk.rows[0].stored.envelope.empty());
  EXPECT_EQ(chunk.rows[1].stored.id, key(4));
  // After row 4, rows 5 and 6 are read, but only row 5 is returned. last is 6 and end is still
  // false, so a caller resumes after the damaged row.
  const auto damaged = reader->mail_rows(MailTable::Inbox, 4, 2, false);
  EXPECT_EQ(damaged.rows.size(), 1u) << "the short id is left out";
  EXPECT_FALSE(damaged.end) << "and stepped over";
  EXPECT_EQ(damaged.last, 6);
  const auto after_end = reader->mail_rows(MailTable::Inbox, 6, 2, false);
  EXPECT_TRUE(after_end.rows.empty());
  EXPECT_TRUE(after_end.end);
  EXPECT_EQ(after_end.last, 6);
  // The trailing 1 selects tier 1: rows 1, 3 and 5 in row order, so the third is key(5).
  const auto requests = reader->mail_rows(MailTable::Inbox, 0, 100, false, 1);
  ASSERT_EQ(requests.rows.size(), 3u);
  EXPECT_EQ(requests.rows[2].stored.id, key(5));
  const auto sent = reader->mail_rows(MailTable::Sent, 0, 100, true);
  ASSERT_EQ(sent.rows.size(), 1u);
  EXPECT_EQ(sent.rows[0].stored, (Stored{key(9), Bytes{9}, 7, "bob@h", false}));
  // Asked rows come back in the order asked; 42 does not exist and is skipped.
  const auto some = reader->mail_rows_at(MailTable::Inbox, {5, 2, 42}, true);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].stored.id, key(5));
  EXPECT_EQ(some[1].stored.id, key(2));
  // Where each row stands, without the rest, as the rows give it (the short id is left out).
  const auto places = reader->places(MailTable::Inbox);
  ASSERT_EQ(places.size(), 5u);
  for (const MailRow& row : all.rows) {
    EXPECT_NE(std::find(places.begin(), places.end(), MailPlace{row.rowid, row.stored.at, row.stored.id, row.tier}),
              places.end())
        << row.rowid;
  }
  // Tier 1 places in listing order by time: 95 (row 5), 97 (row 3), 99 (row 1).
  EXPECT_EQ(reader->places(MailTable::Inbox, 1), (std::vector<MailPlace>{{5, 95, key(5), 1}, {3, 97, key(3), 1}, {1, 99, key(1), 1}}));
  EXPECT_EQ(reader->places(MailTable::Inbox, 0).size(), 2u);
  EXPECT_EQ(reader->places(MailTable::Sent), (std::vector<MailPlace>{{1, 7, key(9), 0}}));
  EXPECT_EQ(st->find_mail("requests", key(3)), (Stored{key(3), Bytes{3}, 97, std::nullopt, true}));
  EXPECT_FALSE(st->find_mail("inbox", key(3)));
  EXPECT_EQ(st->find_mail("sent", key(9)), sent.rows[0].stored);
}

// A folder's places in the listing's order (the store's time, then the id), from the index when
// there is one; a file of an earlier build, without it, is read the same, and gets it once.
TEST_F(StoreTest, AFoldersPlacesComeInTheListingsOrder) {
  // key(4) and key(5) share time 20, so key(4) comes first; that puts row 3 ahead of row 1.
  st->store_inbox(key(5), Bytes{1}, 20, 0, false);
  st->store_inbox(key(3), Bytes{1}, 10, 1, false);
  st->store_inbox(key(4), Bytes{1}, 20, 0, false);
  st->store_inbox(key(1), Bytes{1}, 30, 0, false);
  st->store_sent(key(9), "bob@h", Bytes{9}, 7);
  st->store_sent(key(8), "bob@h", Bytes{8}, 7);
  Raw(path).exec("INSERT INTO inbox VALUES (zeroblob(31), x'01', 1, 0, 0)");  // a short id, by hand
  const std::vector<MailPlace> inbox = {{3, 20, key(4), 0}, {1, 20, key(5), 0}, {4, 30, key(1), 0}};
  const std::vector<MailPlace> sent = {{2, 7, key(8), 0}, {1, 7, key(9), 0}};
  // The same expectations hold with the indexes and, on the second pass, after they are dropped.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    if (!indexed) Raw(path).exec("DROP INDEX inbox_places; DROP INDEX sent_places;");
    EXPECT_EQ(st->places_indexed(), indexed);
    const auto reader = st->mail_reader();
    EXPECT_EQ(reader->places(MailTable::Inbox, 0), inbox);
    EXPECT_EQ(reader->places(MailTable::Inbox, 1), (std::vector<MailPlace>{{2, 10, key(3), 1}}));
    EXPECT_EQ(reader->places(MailTable::Sent), sent);
  }
  // Builds the places indexes again for the dropped-index file.
  st->index_places();
  EXPECT_TRUE(st->places_indexed());
  // A folder's places are read from its index in its order: nothing is sorted. The plan's words
  // differ between SQLite versions; the index's name and the sorter's do not.
  const struct {
    const char* query;
    const char* index;
  } plans[] = {
      {"SELECT rowid, id, received_at, tier FROM inbox WHERE tier = ?1 ORDER BY received_at, id", "inbox_places"},
      {"SELECT rowid, id, sent_at, 0 FROM sent ORDER BY sent_at, id", "sent_places"},
  };
  for (const auto& p : plans) {
    SCOPED_TRACE(p.query);
    // The plan must use the folder's index and show no temporary sort tree.
    const auto plan = Raw(path).rows(std::string("EXPLAIN QUERY PLAN ") + p.query);
    EXPECT_THAT(plan, Contains(HasSubstr(p.index)));
    EXPECT_THAT(plan, Each(Not(HasSubstr("TEMP B-TREE"))));
  }
}

// Whether a thread of this process is asleep, waiting for something.
bool asleep(pid_t tid) {
  // The stat line reads "tid (name) state ...". The name may itself hold ")", so the last ")" is
  // found and the state letter two characters after it is read; "S" is an interruptible sleep.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// An earlier build's file of many letters gets its places indexes while the window goes on: a
// message is read at once, and a write asked meanwhile waits for the build and succeeds.
TEST_F(StoreTest, ReadsGoOnAndWritesWaitWhileThePlacesAreIndexed) {
  // Enough rows that building the indexes takes long compared with a single read.
  constexpr int kLetters = 200'000;
  st->store_inbox(key(7), Bytes{7}, 5, 0, false);
  Raw(path).exec("DROP INDEX inbox_places; DROP INDEX sent_places; "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kLetters) +
                 ") INSERT INTO inbox SELECT CAST(printf('%032d', i) AS BLOB), zeroblob(64), i, i % 2, 0 FROM n;");
  ASSERT_FALSE(st->places_indexed());

  std::atomic<bool> begun{false};
  steady_clock::time_point began, built;
  // Called when the index build starts; it records the start time and releases the wait below.
  st->set_index_seam([&] {
    began = steady_clock::now();
    begun = true;
  });
  std::thread build([&] {
    st->index_places();
    built = steady_clock::now();
  });
  // Waits until the build has begun before the write is issued.
  EXPECT_TRUE(wait_until([&] { return begun.load(); }, microseconds(200)));
  std::atomic<pid_t> writer{0};
  std::string wrote;
  std::thread write([&] {
    // Records the writer's thread id, so its sleep can be seen in /proc.
    writer = ::gettid();
    try {
      st->store_sent(key(8), "bob@h", Bytes{8}, 5);
      wrote = "stored";
    } catch (const std::exception& e) {
      wrote = e.what();
    }
  });
  // The read comes once the write waits.
  EXPECT_TRUE(wait_until([&] { return writer != 0 && asleep(writer); }, microseconds(200)));
  const auto asked = steady_clock::now();
  const auto found = st->find_mail("inbox", key(7));
  const auto read = steady_clock::now();
  build.join();
  write.join();
  st->set_index_seam(nullptr);

  EXPECT_TRUE(found);
  // The read must take less than a quarter of the build time, so it did not wait for the build.
  EXPECT_LT((read - asked) * 4, built - began)
      << "read in " << duration_cast<microseconds>(read - asked).count() << " us, built in "
      << duration_cast<microseconds>(built - began).count() << " us";
  // The write waited for the build and then succeeded.
  EXPECT_EQ(wrote, "stored");
  EXPECT_TRUE(st->stored("sent", key(8)));
  EXPECT_TRUE(st->places_indexed());
}

// A reader sees the mail tables as they stood when it was made, whatever this store or another
// connection writes meanwhile; the next reader sees the writes. A store in memory, which no
// second connection reaches, is read through the store itself.
TEST_F(StoreTest, AMailReaderSeesOneStateOfTheTables) {
  for (std::uint8_t i = 1; i <= 3; ++i) st->store_inbox(key(i), Bytes{i}, 10, 0, false);
  auto reader = st->mail_reader();
  auto other = Store::open(path);
  // The other connection deletes row 1 and stores key(1) again, which gives it row number 4.
  other->delete_local("inbox", key(1));
  other->store_inbox(key(1), Bytes{1}, 10, 0, false);  // under a new number now
  st->store_sent(key(9), "bob@h", Bytes{9}, 7);
  // The reader made before these writes still sees key(1) as row 1, and no sent row.
  const auto rows = reader->mail_rows(MailTable::Inbox, 0, 100, false).rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].stored.id, key(1));
  EXPECT_EQ(rows[0].rowid, 1);
  // Row 4 does not exist in this snapshot, so only row 1 is returned.
  EXPECT_EQ(reader->mail_rows_at(MailTable::Inbox, {1, 4}, false).size(), 1u);
  EXPECT_EQ(reader->places(MailTable::Inbox).size(), 3u);
  EXPECT_TRUE(reader->mail_rows(MailTable::Sent, 0, 100, false).rows.empty());
  EXPECT_TRUE(reader->places(MailTable::Sent).empty());
  reader.reset();

  // A fresh reader sees key(1) moved to row 4, and the sent row.
  reader = st->mail_reader();
  const auto now = reader->mail_rows(MailTable::Inbox, 0, 100, false).rows;
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2].stored.id, key(1));
  EXPECT_EQ(now[2].rowid, 4);
  EXPECT_EQ(reader->mail_rows(MailTable::Sent, 0, 100, false).rows.size(), 1u);

  // An in-memory store has no second connection, so its reader sees writes made after it was
  // created.
  auto memory = Store::open(":memory:");
  memory->store_inbox(key(1), Bytes{1}, 10, 0, false);
  auto through = memory->mail_reader();
  memory->store_inbox(key(2), Bytes{2}, 10, 0, false);
  EXPECT_EQ(through->mail_rows(MailTable::Inbox, 0, 100, false).rows.size(), 2u);
}

// A reader's state names what its snapshot holds: the store's log up to its position, and other
// connections' commits only when none came while the snapshot was taken.
TEST_F(StoreTest, AMailReaderKnowsWhatItsSnapshotHolds) {
  st->store_inbox(key(1), Bytes{1}, 10, 0, false);
  const auto first = st->mail_reader()->state();
  // logged counts the mail rows written through this store: one so far.
  EXPECT_EQ(first.logged, 1);
  ASSERT_TRUE(first.data_version);
  st->store_inbox(key(2), Bytes{2}, 10, 0, false);
  const auto second = st->mail_reader()->state();
  EXPECT_EQ(second.logged, first.logged + 1);
  // Unchanged, because only this store wrote in between.
  EXPECT_EQ(second.data_version, first.data_version) << "this store's own writes are in its log";

  auto other = Store::open(path);
  other->store_inbox(key(3), Bytes{3}, 10, 0, false);
  const auto third = st->mail_reader()->state();
  ASSERT_TRUE(third.data_version);
  // A commit by another connection changes data_version.
  EXPECT_NE(third.data_version, first.data_version);

  // A commit while the snapshot is taken: what the snapshot holds of it is not known.
  st->set_snapshot_seam([&] { other->store_inbox(key(4), Bytes{4}, 10, 0, false); });
  const auto during = st->mail_reader();
  st->set_snapshot_seam(nullptr);
  // No data_version is given, even though the rows show the commit did land in the snapshot.
  EXPECT_FALSE(during->state().data_version);
  EXPECT_EQ(during->mail_rows(MailTable::Inbox, 0, 100, false).rows.size(), 4u);
}

// A reader's snapshot holds the log from starting again, so the log grows past its limit while the
// reader lives; once it ends, the next write starts the log again, cut back to the limit.
TEST_F(StoreTest, TheLogIsCutBackToItsLimitOnceASnapshotEnds) {
  // The open reader holds a snapshot, which keeps the log from starting over while grow_log
  // writes.
  auto reader = st->mail_reader();
  grow_log(*st);
  ASSERT_GT(log_size(path), static_cast<std::uintmax_t>(store::LOG_LIMIT));
  reader.reset();
  // A write that is not mail, made once the reader is gone, is enough to start the log again and
  // cut the file back.
  st->set_cursor(1, key(1));
  EXPECT_LE(log_size(path), static_cast<std::uintmax_t>(store::LOG_LIMIT));
}

// Every mail row stored, updated or deleted through the store is logged, in order, whatever its
// number; a reader too far behind is told that they are no longer all known.
TEST_F(StoreTest, MailRowsWrittenAreLogged) {
  for (std::uint8_t i = 1; i <= 3; ++i) st->store_inbox(key(i), Bytes{i}, 10, 0, false);
  st->store_sent(key(9), "bob@h", Bytes{9}, 7);
  const auto logged = [&] { return st->mail_reader()->state().logged; };
  const std::int64_t since = logged();
  // Three inbox rows and one sent row: four entries.
  EXPECT_EQ(since, 4);
  using Log = std::vector<std::pair<MailTable, std::int64_t>>;
  // An empty range gives an empty log, not none.
  EXPECT_EQ(st->mail_log(since, since), Log{});
  st->delete_local("inbox", key(3));                // the newest: its number comes again
  st->store_inbox(key(4), Bytes{4}, 10, 0, false);  // as row 3
  st->store_inbox(key(4), Bytes{4}, 10, 0, false);  // already there: nothing written
  st->one<std::int64_t>("UPDATE inbox SET tier = 1 WHERE id = ?1", {key(2)});
  st->delete_local("sent", key(9));
  const std::int64_t now = logged();
  EXPECT_EQ(now, since + 4);
  // The entries in order: the delete of inbox row 3, its new row 3, the update of row 2, and the
  // delete of sent row 1. The repeated store wrote nothing and is not logged.
  EXPECT_EQ(st->mail_log(since, now),
            (Log{{MailTable::Inbox, 3}, {MailTable::Inbox, 3}, {MailTable::Inbox, 2}, {MailTable::Sent, 1}}));
  // A range takes the entries after its first position up to its second: here the second and
  // third.
  EXPECT_EQ(st->mail_log(since + 1, since + 3), (Log{{MailTable::Inbox, 3}, {MailTable::Inbox, 2}}));
  // Positions beyond the current count give none, and so does a range that runs backwards.
  EXPECT_FALSE(st->mail_log(since, now + 1)) << "a position the store never had";
  EXPECT_FALSE(st->mail_log(since + 2, since + 1));
  st->transaction([&] {
    // 140,000 logged updates push the older entries out of what the store keeps.
    for (int i = 0; i < 140'000; ++i) st->one<std::int64_t>("UPDATE inbox SET kept = 1 - kept WHERE id = ?1", {key(1)});
  });
  EXPECT_FALSE(st->mail_log(since, logged())) << "only the latest are kept";
  EXPECT_EQ(st->mail_log(logged() - 2, logged())->size(), 2u);
}

TEST_F(StoreTest, SentCopies) {
  st->store_sent(key(1), "bob@h:1962", Bytes{9, 9}, 50);
  // A second sent copy with the same id is ignored, keeping the first recipient, envelope and
  // time.
  st->store_sent(key(1), "other@h", Bytes{8}, 60);
  EXPECT_THAT(st->mail("sent"), ElementsAre(Stored{key(1), Bytes{9, 9}, 50, "bob@h:1962", false}));
  // Storing a sent copy does not mark its id as seen.
  EXPECT_FALSE(st->seen(key(1)));
  EXPECT_TRUE(st->stored("sent", key(1)));
  EXPECT_FALSE(st->stored("inbox", key(1)));
}

TEST_F(StoreTest, DeleteLocal) {
  st->store_inbox(key(1), Bytes{1}, 10, 0, false);
  st->store_inbox(key(2), Bytes{1}, 10, 1, false);
  st->store_sent(key(3), "bob@h", Bytes{1}, 10);
  st->store_sent(key(4), "bob@h", Bytes{1}, 10);
  clock(2'000);
  // folder, id, table left empty of it, recorded as seen at
  const struct {
    const char* folder;
    std::uint8_t id;
    const char* seen_at;
  } cases[] = {
      {"inbox", 1, "10"},       // seen already since it was stored
      {"requests", 2, "10"},    // the inbox table, whatever the tier
      {"anything", 5, "2000"},  // an id in no table is still remembered
      {"sent", 3, "<none>"},    // sent ids are not remembered (see below)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    st->delete_local(c.folder, key(c.id));
    EXPECT_FALSE(st->stored("inbox", key(c.id)));
    EXPECT_FALSE(st->stored("sent", key(c.id)));
    EXPECT_EQ(Raw(path).one("SELECT at FROM seen WHERE id = x'" + hex(key(c.id)) + "'"), c.seen_at);
  }
  EXPECT_TRUE(st->seen(key(1)));
  EXPECT_TRUE(st->stored("sent", key(4)));
  // An inbox folder never reaches the sent table, so key(4) stays there.
  st->delete_local("inbox", key(4));  // the wrong folder leaves the sent copy
  EXPECT_TRUE(st->stored("sent", key(4)));
}

TEST_F(StoreTest, DeletedSentCopyOfMailToSelfDoesNotHideTheIncomingCopy) {
  // The sent copy is filed under the id of the envelope the recipient got: for mail to
  // oneself, the very envelope a later fetch brings in.
  st->store_sent(key(1), "amy@h", Bytes{1}, 10);
  st->delete_local("sent", key(1));
  EXPECT_FALSE(st->seen(key(1)));
  // The id was never marked seen, so the incoming copy is stored and listed.
  st->store_inbox(key(1), Bytes{2}, 11, 0, false);
  EXPECT_EQ(st->mail("inbox").size(), 1u);
}

TEST_F(StoreTest, BadMailRows) {
  st->store_inbox(key(1), Bytes{1}, 10, 0, false);
  Raw raw(path);
  // A row with a 31-byte id is left out of the listing.
  raw.exec("INSERT INTO inbox VALUES (zeroblob(31), x'01', 1, 0, 0)");
  EXPECT_EQ(ids(st->mail("inbox")), std::vector<std::string>{"01"});  // a short id is left out
  // A text envelope makes the whole inbox listing a Storage error. requests still lists because
  // that bad row is tier 0.
  raw.exec("INSERT INTO inbox VALUES (zeroblob(32), 'text', 1, 0, 0)");
  EXPECT_EQ(error_of([&] { st->mail("inbox"); }).kind(), Error::Kind::Storage);
  EXPECT_EQ(ids(st->mail("requests")), std::vector<std::string>{});
  // A blob recipient makes the sent listing a Storage error.
  raw.exec("INSERT INTO sent VALUES (zeroblob(32), x'01', x'01', 1)");
  EXPECT_EQ(error_of([&] { st->mail("sent"); }).kind(), Error::Kind::Storage);
}

TEST_F(StoreTest, SecondStatementFailureKeepsTheFirst) {
  // The trigger fails only the seen insert, which is store_inbox's second statement.
  Raw(path).exec("CREATE TRIGGER no_seen BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT, 'seen is shut'); END");
  const Error e = error_of([&] { st->store_inbox(key(1), Bytes{1}, 10, 0, false); });
  EXPECT_EQ(e.display(), "storage error: seen is shut");
  // The inbox row written by the first statement is not rolled back.
  EXPECT_TRUE(st->stored("inbox", key(1)));
  EXPECT_FALSE(st->seen(key(1)));
  // delete_local removes the row and then fails when it marks the id seen, so the row is gone but
  // still not seen.
  EXPECT_EQ(error_of([&] { st->delete_local("inbox", key(1)); }).kind(), Error::Kind::Storage);
  EXPECT_FALSE(st->stored("inbox", key(1)));
  EXPECT_FALSE(st->seen(key(1)));
  // A storage error does not break the store.
  st->store_sent(key(2), "bob@h", Bytes{1}, 1);
  EXPECT_TRUE(st->stored("sent", key(2)));
}

TEST_F(StoreTest, AcceptKeepsTheRowWhenTheFlagFails) {
  // The trigger fails the update of sync_ok in the state row, which comes after the accepted row
  // is written.
  Raw(path).exec("CREATE TRIGGER no_flag BEFORE UPDATE ON state BEGIN SELECT RAISE(ABORT, 'state is shut'); END");
  EXPECT_EQ(error_of([&] { st->accept("bob@h", key(1)); }).display(), "storage error: state is shut");
  EXPECT_EQ(st->accepted_identity("bob@h"), key(1));
}

// ---------------------------------------------------------------------------------------------
// Clock and the broken lock

TEST(StoreClock, BeforeEpochIsFatal) {
  store::set_test_clock(at_seconds(1'234));
  EXPECT_EQ(store::now(), 1'234);
  store::set_test_clock(system_clock::time_point(milliseconds(1'500)));
  // 1,500 ms truncates to second 1.
  EXPECT_EQ(store::now(), 1);
  store::set_test_clock(at_seconds(-1));
  EXPECT_EQ(fatal_of([] { store::now(); }), "clock before 1970");
  store::set_test_clock(std::nullopt);
  // With the test clock cleared, now() reads the real clock.
  EXPECT_GT(store::now(), 1'600'000'000);
}

TEST_F(StoreTest, FatalUnderTheLockPoisonsEveryLaterOperation) {
  st->save_contact("bob@h", key(1), true);
  clock(-5);
  // The Fatal is thrown while pin_server holds the lock, so the lock stays broken even after the
  // clock is fixed.
  EXPECT_EQ(fatal_of([&] { st->pin_server("h", 1961, key(1)); }), "clock before 1970");
  clock(1'000);
  const auto sum = fatal_of([&] { st->rotations(); });
  EXPECT_EQ(sum, "store mutex poisoned");
  std::string on_thread;
  // The broken lock fails calls from other threads too.
  std::thread([&] { on_thread = fatal_of([&] { st->contact("bob@h"); }); }).join();
  EXPECT_EQ(on_thread, "store mutex poisoned");
  EXPECT_EQ(fatal_of([&] { st->mail("inbox"); }), "store mutex poisoned");
  EXPECT_EQ(fatal_of([&] { st->one<std::int64_t>("SELECT 1"); }), "store mutex poisoned");
  // A second handle to another file is not affected.
  auto other = Store::open(dir / "other.db");
  EXPECT_EQ(other->rotations(), 0u);
}

TEST_F(StoreTest, ClockReadsUnderTheLockPoisonToo) {
  // Each operation reads the clock while it holds the lock; each gets its own file, so each starts
  // with an unbroken lock.
  const std::function<void(const Store&)> ops[] = {
      [](const Store& s) { s.save_contact("a@h", key(1), false); },
      [](const Store& s) { s.save_token("a@h", key(1)); },
      [](const Store& s) { s.accept("a@h", key(1)); },
      [](const Store& s) { s.delete_local("inbox", key(1)); },
  };
  int i = 0;
  for (const auto& op : ops) {
    SCOPED_TRACE(i);
    auto s = Store::open(dir / ("db" + std::to_string(i++)));
    clock(-1);
    EXPECT_EQ(fatal_of([&] { op(*s); }), "clock before 1970");
    clock(1'000);
    EXPECT_EQ(fatal_of([&] { s->seen(key(1)); }), "store mutex poisoned");
  }
}

// A reader that ends on a broken store, with the log past its limit (which its end would write
// back), ends quietly: when it is let go, and when the failure of a later call unwinds past it.
// Run apart, as an end that throws ends the process.
TEST(StoreReader, AReaderEndsQuietlyOnABrokenStore) {
  for (const bool unwinding : {false, true}) {
    SCOPED_TRACE(unwinding);
    testing::TempDir dir;
    // Runs in a child process. Exit code 2 means the log did not grow past its limit; 3 means the
    // wrong Fatal was seen.
    EXPECT_EXIT(
        {
          store::set_test_clock(at_seconds(1'000));
          auto st = Store::open(dir / "porvane.db");
          auto reader = st->mail_reader();
          grow_log(*st);
          if (log_size(dir / "porvane.db") <= static_cast<std::uintmax_t>(store::LOG_LIMIT)) _exit(2);
          poison(*st);
          if (unwinding) {
            const std::string what = fatal_of([&] {
              // Moving the reader into a local makes its destructor run while the Fatal from
              // contact_identities unwinds. A destructor that throws at that point would end the
              // child through std::terminate.
              const auto held = std::move(reader);
              st->contact_identities();
            });
            _exit(what == "store mutex poisoned" ? 0 : 3);
          }
          reader.reset();
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The files a connection of this process holds open.
int open_connections(const std::filesystem::path& file) {
  int n = 0;
  // Each entry in /proc/self/fd links to the file it holds open. A caller passes a canonical path,
  // since those links give absolute, resolved paths.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == file) ++n;
  }
  return n;
}

// A reader asked of a broken store fails as every operation does, and closes the connection it
// took, the store's spare one or a new one.
TEST_F(StoreTest, AReaderOfABrokenStoreFailsAndKeepsNoConnection) {
  st->mail_reader().reset();  // leaves a spare connection
  poison(*st);
  // Asked twice: the first call may take the spare connection and the second must open one, and
  // both must fail and close what they took.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fatal_of([&] { st->mail_reader(); }), "store mutex poisoned");
  st.reset();
  // Once the store is let go, no descriptor of this process still points at the file.
  EXPECT_EQ(open_connections(std::filesystem::canonical(path)), 0);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(StoreTest, ATransactionCommitsOnceWhenItsBodyReturns) {
  Raw raw(path);
  st->transaction([&] {
    st->store_inbox(key(1), Bytes{1}, 10, 0, false);
    st->store_inbox(key(2), Bytes{2}, 11, 0, false);
    EXPECT_TRUE(st->seen(key(1))) << "the body reads its own rows";
    // Raw cannot see the rows before the commit.
    EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "0") << "not visible before the commit";
  });
  EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "2");
  // The seen rows written inside the body are committed with the inbox rows.
  EXPECT_EQ(raw.one("SELECT count(*) FROM seen"), "2");
}

TEST_F(StoreTest, AFailedTransactionKeepsWhatItStored) {
  Raw raw(path);
  // The trigger refuses only envelope 02, so the second store fails and the third never runs.
  raw.exec("CREATE TRIGGER no_two BEFORE INSERT ON inbox WHEN NEW.envelope = x'02' "
           "BEGIN SELECT RAISE(ABORT, 'inbox is shut'); END");
  const Error e = error_of([&] {
    st->transaction([&] {
      st->store_inbox(key(1), Bytes{1}, 10, 0, false);
      st->store_inbox(key(2), Bytes{2}, 11, 0, false);
      st->store_inbox(key(3), Bytes{3}, 12, 0, false);
    });
  });
  EXPECT_EQ(e.display(), "storage error: inbox is shut");
  // key(1)'s row, stored before the failure, is committed.
  EXPECT_EQ(raw.rows("SELECT hex(envelope) FROM inbox"), std::vector<std::string>{"01"});
  // Any other exception keeps them too, and the store goes on working.
  EXPECT_THROW(st->transaction([&] {
    st->store_sent(key(4), "bob@h", Bytes{4}, 1);
    throw std::runtime_error("out of memory");
  }),
               std::runtime_error);
  EXPECT_EQ(raw.one("SELECT count(*) FROM sent"), "1");
  st->store_inbox(key(5), Bytes{5}, 13, 0, false);
  // The two inbox rows are key(1), kept from the failed transaction, and key(5).
  EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "2");
}

TEST_F(StoreTest, AFatalInsideATransactionRollsBackAndPoisons) {
  Raw raw(path);
  EXPECT_EQ(fatal_of([&] {
              st->transaction([&] {
                st->store_inbox(key(1), Bytes{1}, 10, 0, false);
                clock(-1);
                // delete_local reads the clock while holding the lock, which raises Fatal inside
                // the transaction.
                st->delete_local("inbox", key(2));  // reads the clock under the lock
              });
            }),
            "clock before 1970");
  clock(1'000);
  // A Fatal rolls back everything the body stored, unlike an Error.
  EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "0");
  EXPECT_EQ(fatal_of([&] { st->seen(key(1)); }), "store mutex poisoned");
  EXPECT_EQ(fatal_of([&] { st->transaction([] {}); }), "store mutex poisoned");
  // A Fatal of the body's own, outside any statement, does the same.
  auto other = Store::open(dir / "other.db");
  // A Fatal thrown by the body itself breaks the lock in the same way.
  EXPECT_EQ(fatal_of([&] { other->transaction([] { throw Fatal("broken"); }); }), "broken");
  EXPECT_EQ(fatal_of([&] { other->rotations(); }), "store mutex poisoned");
}

TEST_F(StoreTest, NoOtherThreadsStatementRunsInsideATransaction) {
  std::atomic<bool> started{false};
  std::thread other;
  st->transaction([&] {
    st->store_inbox(key(1), Bytes{1}, 10, 0, false);
    // The other thread is started inside the body, so its store_sent is asked while the
    // transaction holds the store.
    other = std::thread([&] {
      started = true;
      st->store_sent(key(2), "bob@h", Bytes{2}, 1);
    });
    while (!started) std::this_thread::yield();
    // Gives the other thread time to run if it were not made to wait.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(st->stored("sent", key(2))) << "the other thread waits for the commit";
  });
  other.join();
  EXPECT_TRUE(st->stored("sent", key(2)));
  EXPECT_TRUE(st->stored("inbox", key(1)));
}

TEST_F(StoreTest, ManyThreadsShareOneStore) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Four threads, each storing 20 inbox rows with ids distinct by thread and by i, listing all
    // mail, and saving one contact.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 20; ++i) {
          Key id = key(static_cast<std::uint8_t>(t));
          // The last byte differs per iteration, so the 80 ids are all distinct.
          id[31] = static_cast<std::uint8_t>(i);
          st->store_inbox(id, Bytes{1}, i, static_cast<std::uint8_t>(t % 2), false);
          st->mail("all");
          st->save_contact("c" + std::to_string(t) + "@h", id, false);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(st->mail("all").size(), 80u);
  // Each thread saves the same address each time, which replaces the row, so there are four
  // contacts.
  EXPECT_EQ(st->contact_rows().size(), 4u);
}

}  // namespace
}  // namespace porvane
