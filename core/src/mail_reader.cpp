#include "mail_reader.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <utility>

#include "sql.hpp"

namespace porvane {
namespace {

using sql::Stmt;

const char* table_name(MailTable table) { return table == MailTable::Sent ? "sent" : "inbox"; }

// The columns of a mail-row statement: rowid, id, envelope (or NULL), time, recipient, kept, tier.
std::string row_columns(MailTable table, bool envelopes) {
  const char* envelope = envelopes ? "envelope" : "NULL";
  return table == MailTable::Sent ? std::string("SELECT rowid, id, ") + envelope + ", sent_at, recipient, 0, 0 FROM sent"
                                  : std::string("SELECT rowid, id, ") + envelope + ", received_at, NULL, kept, tier FROM inbox";
}

// The rows above ?1 by row number, at most ?2 of them, of the inbox tier ?3 when there is one.
std::string after_clause(bool tier) {
  return tier ? " WHERE rowid > ?1 AND tier = ?3 ORDER BY rowid LIMIT ?2" : " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
}

// Maps one row of a mail-row statement; absent for an id that is not 32 bytes.
std::optional<MailRow> row_of(sqlite3_stmt* row) {
  MailRow r;
  r.rowid = *sql::column_int(row, 0, false);
  const auto id = sql::as_key(*sql::column_bytes(row, 1, false));
  if (!id) return std::nullopt;
  r.stored.id = *id;
  if (auto envelope = sql::column_bytes(row, 2, true)) r.stored.envelope = std::move(*envelope);
  r.stored.at = *sql::column_int(row, 3, false);
  r.stored.recipient = sql::column_text(row, 4, true);
  r.stored.kept = *sql::column_int(row, 5, false) != 0;
  r.tier = *sql::column_int(row, 6, false);
  return r;
}

// Steps through a chunk's statement: `take` maps each row (false: left out); the chunk learns
// the last row number stepped over and whether the table ended.
template <class T, class Take>
MailChunk<T> chunk_of(Stmt& st, std::int64_t after, std::size_t limit, Take&& take) {
  MailChunk<T> out;
  out.last = after;
  std::size_t stepped = 0;
  while (st.step()) {
    ++stepped;
    out.last = sqlite3_column_int64(st.get(), 0);
    take(st.get(), out.rows);
  }
  out.end = stepped < limit;
  return out;
}

std::int64_t most(std::size_t limit) { return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)); }

// Read in place: a large folder has many rows, and each would cost an allocation. Columns: rowid,
// id, time, tier.
void take_place(sqlite3_stmt* row, std::vector<MailPlace>& places) {
  sql::check_type(row, 1, SQLITE_BLOB, false);
  if (sqlite3_column_bytes(row, 1) != 32) return;  // as Store::mail leaves a short id out
  MailPlace p;
  p.rowid = *sql::column_int(row, 0, false);
  std::memcpy(p.id.data(), sqlite3_column_blob(row, 1), 32);
  p.at = *sql::column_int(row, 2, false);
  p.tier = *sql::column_int(row, 3, false);
  places.push_back(p);
}

MailChunk<MailRow> rows_after(sqlite3* db, MailTable table, std::int64_t after, std::size_t limit, bool envelopes,
                              std::optional<std::uint8_t> tier) {
  const bool one_tier = tier && table == MailTable::Inbox;
  Stmt st(db, row_columns(table, envelopes) + after_clause(one_tier),
          one_tier ? store::Params{after, most(limit), *tier} : store::Params{after, most(limit)});
  return chunk_of<MailRow>(st, after, limit, [](sqlite3_stmt* row, std::vector<MailRow>& rows) {
    if (auto r = row_of(row)) rows.push_back(std::move(*r));
  });
}

std::int64_t count_rows(sqlite3* db, MailTable table, std::optional<std::uint8_t> tier) {
  Stmt st = tier && table == MailTable::Inbox ? Stmt(db, "SELECT count(*) FROM inbox WHERE tier = ?1", {*tier})
                                              : Stmt(db, std::string("SELECT count(*) FROM ") + table_name(table));
  return st.step() ? st.integer(0) : 0;
}

// With the places indexes this reads an index alone, in its order; without them SQLite sorts
// the rows' places (never their envelopes). Counted first, so that the places are read into room
// made once.
std::vector<MailPlace> folder_places(sqlite3* db, MailTable table, std::optional<std::uint8_t> tier) {
  std::optional<Stmt> st;
  if (table == MailTable::Sent) {
    st.emplace(db, "SELECT rowid, id, sent_at, 0 FROM sent ORDER BY sent_at, id");
  } else if (tier) {
    st.emplace(db, "SELECT rowid, id, received_at, tier FROM inbox WHERE tier = ?1 ORDER BY received_at, id",
               store::Params{*tier});
  } else {
    st.emplace(db, "SELECT rowid, id, received_at, tier FROM inbox ORDER BY received_at, id");
  }
  std::vector<MailPlace> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, count_rows(db, table, tier))));
  while (st->step()) take_place(st->get(), out);
  return out;
}

std::vector<MailRow> rows_at(sqlite3* db, MailTable table, const std::vector<std::int64_t>& rowids, bool envelopes) {
  std::vector<MailRow> out;
  out.reserve(rowids.size());
  const std::string text = row_columns(table, envelopes) + " WHERE rowid = ?1";
  for (const std::int64_t rowid : rowids) {
    Stmt st(db, text, {rowid});
    if (st.step()) {
      if (auto r = row_of(st.get())) out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Making a reader

std::unique_ptr<MailReader> Store::mail_reader(const std::function<void()>& at_snapshot) const {
  // Closed again on every way out but into the reader.
  sql::Connection db;
  if (snapshots_) {
    std::lock_guard guard(spare_mutex_);
    db.reset(std::exchange(spare_, nullptr));
  }
  // A connection that cannot be had reads through the store: one state of the tables is then not
  // promised, but nothing fails that would not fail anyway.
  if (snapshots_ && !db) {
    try {
      db.reset(sql::open_other(path_));
      sql::exec(db.get(), "PRAGMA query_only = 1");
    } catch (const Error&) {
      db.reset();
    }
  }
  // The state is read and the snapshot taken with the store's lock held, so that no write of this
  // store comes between them. Another connection's commit may: the data version is read again
  // once the snapshot is taken, and when it moved, what the snapshot holds of it is not known.
  MailState state;
  with_connection([&](sqlite3* own) {
    state.logged = mail_logged_;
    std::optional<std::int64_t> before;
    try {
      before = sql::data_version(own);
    } catch (const Error&) {
    }
    if (snapshot_seam_) snapshot_seam_();
    if (db) {
      try {
        // The read transaction takes its snapshot at its first read, here.
        sql::exec(db.get(), "BEGIN");
        Stmt(db.get(), "SELECT count(*) FROM sqlite_schema").run();
      } catch (const Error&) {
        db.reset();
      }
    }
    if (at_snapshot) at_snapshot();
    try {
      if (before && sql::data_version(own) == *before) state.data_version = before;
    } catch (const Error&) {
    }
  });
  std::unique_ptr<MailReader> reader(new MailReader(*this, db.get(), state));
  db.release();
  return reader;
}

// ---------------------------------------------------------------------------------------------
// Reading

MailReader::MailReader(const Store& store, sqlite3* db, MailState state)
    : store_(store), db_(db), state_(state) {}

MailReader::~MailReader() {
  if (!db_) return;
  // A connection whose transaction does not end cleanly is not kept.
  bool kept = false;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    std::lock_guard guard(store_.spare_mutex_);
    if (!store_.spare_) {
      store_.spare_ = db_;
      kept = true;
    }
  }
  if (!kept) sqlite3_close_v2(db_);
  store_.after_snapshot();
}

// Runs f on the reader's connection, or on the store's with its lock held.
template <class F>
auto MailReader::read(F&& f) const {
  using R = decltype(f(db_));
  if (!db_) {
    std::optional<R> out;
    store_.with_connection([&](sqlite3* db) { out.emplace(f(db)); });
    return std::move(*out);
  }
  std::lock_guard guard(mutex_);
  return f(db_);
}

MailChunk<MailRow> MailReader::mail_rows(MailTable table, std::int64_t after, std::size_t limit, bool envelopes,
                                         std::optional<std::uint8_t> tier) const {
  return read([&](sqlite3* db) { return rows_after(db, table, after, limit, envelopes, tier); });
}

std::vector<MailPlace> MailReader::places(MailTable table, std::optional<std::uint8_t> tier) const {
  return read([&](sqlite3* db) { return folder_places(db, table, tier); });
}

std::vector<MailRow> MailReader::mail_rows_at(MailTable table, const std::vector<std::int64_t>& rowids,
                                              bool envelopes) const {
  return read([&](sqlite3* db) { return rows_at(db, table, rowids, envelopes); });
}

}  // namespace porvane
