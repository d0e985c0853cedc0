#pragma once
// Reading the mail tables for a listing: by row number, a chunk at a time, all in one state of
// the tables whatever is written meanwhile.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "store.hpp"

struct sqlite3;

namespace porvane {

// One row of a mail table as a listing reads it: where it is and what it holds.
struct MailRow {
  std::int64_t rowid = 0;  // SQLite's row number in its table
  std::int64_t tier = 0;   // inbox rows: 0 the Inbox, 1 Requests (another value: neither)
  Stored stored;           // its envelope is empty when it was not asked for
  bool operator==(const MailRow&) const = default;
};

// Where a row of a mail table stands in the listing's order, and in which folder.
struct MailPlace {
  std::int64_t rowid = 0;
  std::int64_t at = 0;
  Key id{};
  std::int64_t tier = 0;
  bool operator==(const MailPlace&) const = default;
};

// A chunk of a table read by row number. Rows whose id is not 32 bytes are left out, as
// Store::mail leaves them out, so the rows may be fewer than were stepped over: where the table
// ends is told by `end`, and where the next chunk starts by `last`.
template <class T>
struct MailChunk {
  std::vector<T> rows;
  std::int64_t last = 0;  // the highest row number stepped over; the one asked after when none was
  bool end = false;       // no row of the table (or tier) lies above `last`
};

// The state of the store that a reader's snapshot holds.
struct MailState {
  // The position in the store's log of mail rows (Store::mail_log) up to which the snapshot
  // holds every row logged.
  std::int64_t logged = 0;
  // Other connections' commits so far (PRAGMA data_version of the store's connection); absent
  // when one came while the snapshot was being taken, so that what it holds is not known.
  std::optional<std::int64_t> data_version;
};

// The mail tables as they stood when the reader was made: its reads all see that one state,
// whatever is written meanwhile. It reads on a connection of its own inside one read
// transaction, which the write-ahead log lets writers pass; a store in memory, which no second
// connection reaches, is read through the store itself. Its reads may come from any thread.
class MailReader {
 public:
  ~MailReader();
  MailReader(const MailReader&) = delete;
  MailReader& operator=(const MailReader&) = delete;

  // What the snapshot holds of the store's own writes and of other connections' commits.
  const MailState& state() const { return state_; }

  // Up to `limit` rows of a table whose row number is above `after`, by row number; their
  // envelopes only when asked for. `tier` keeps only the inbox rows of one tier.
  MailChunk<MailRow> mail_rows(MailTable table, std::int64_t after, std::size_t limit, bool envelopes,
                               std::optional<std::uint8_t> tier = std::nullopt) const;
  // Every place of a folder's rows (a table, or one tier of the inbox), in the listing's order:
  // by the store's time, then by id, without the rest of each row and at a fraction of its
  // cost. Rows whose id is not 32 bytes are left out.
  std::vector<MailPlace> places(MailTable table, std::optional<std::uint8_t> tier = std::nullopt) const;
  // The rows of a table with these row numbers, in the same order; numbers not stored are left out.
  std::vector<MailRow> mail_rows_at(MailTable table, const std::vector<std::int64_t>& rowids, bool envelopes) const;

 private:
  friend class Store;
  MailReader(const Store& store, sqlite3* db, MailState state);
  template <class F>
  auto read(F&& f) const;

  const Store& store_;
  sqlite3* db_;  // none: through the store
  MailState state_;
  mutable std::mutex mutex_;
};

}  // namespace porvane
