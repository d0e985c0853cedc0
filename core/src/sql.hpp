#pragma once
// The statement helpers of the store and its readers. Each runs on one connection with that
// connection's lock held, so sqlite3_errmsg still belongs to the failing call when it is read.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "param.hpp"

namespace porvane::sql {

[[noreturn]] inline void fail(sqlite3* db) { throw Error::Storage(sqlite3_errmsg(db)); }

inline const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// SQLite converts between storage classes silently; a column must hold exactly the expected one.
inline bool check_type(sqlite3_stmt* s, int col, int want, bool nullable) {
  const int got = sqlite3_column_type(s, col);
  if (got == want) return true;
  if (got == SQLITE_NULL && nullable) return false;
  const char* name = sqlite3_column_name(s, col);
  throw Error::Storage(std::string("Invalid column type ") + type_name(got) + " at index: " + std::to_string(col) +
                       ", name: " + (name ? name : "?"));
}

inline std::optional<std::int64_t> column_int(sqlite3_stmt* s, int col, bool nullable) {
  if (!check_type(s, col, SQLITE_INTEGER, nullable)) return std::nullopt;
  return sqlite3_column_int64(s, col);
}

inline std::optional<Bytes> column_bytes(sqlite3_stmt* s, int col, bool nullable) {
  if (!check_type(s, col, SQLITE_BLOB, nullable)) return std::nullopt;
  // A zero-length blob gives a null pointer; the type check above already decided.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p ? Bytes(p, p + n) : Bytes{};
}

inline std::optional<std::string> column_text(sqlite3_stmt* s, int col, bool nullable) {
  if (!check_type(s, col, SQLITE_TEXT, nullable)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string{};
}

inline std::optional<Key> as_key(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// How long a statement waits for another connection's lock before it fails.
inline constexpr int kBusyMs = 5000;

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// A connection closed when it goes out of scope.
using Connection = std::unique_ptr<sqlite3, Close>;

// A further connection to an existing store file, beside the store's own; closed again when it
// cannot be had.
inline sqlite3* open_other(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, kBusyMs) != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : "cannot open the store";
    sqlite3_close_v2(db);
    throw Error::Storage(msg);
  }
  return db;
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement: prepared fresh from its text, finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql, store::Params params = {}) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) fail(db);
    stmt_.reset(raw);
    int i = 1;
    for (const auto& p : params) bind(i++, p);
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
  }
  void run() {
    while (step()) {
    }
  }

  sqlite3_stmt* get() const { return stmt_.get(); }
  std::int64_t integer(int col) { return *column_int(get(), col, false); }
  std::optional<std::int64_t> opt_integer(int col) { return column_int(get(), col, true); }
  Bytes bytes(int col) { return *column_bytes(get(), col, false); }
  std::string text(int col) { return *column_text(get(), col, false); }
  std::optional<std::string> opt_text(int col) { return column_text(get(), col, true); }

 private:
  void bind(int i, const store::Param& p) {
    static const char empty[1] = {0};
    int rc = SQLITE_OK;
    switch (p.type()) {
      case store::Param::Type::Int: rc = sqlite3_bind_int64(stmt_.get(), i, p.integer()); break;
      case store::Param::Type::Text: {
        const auto t = p.text();
        rc = sqlite3_bind_text64(stmt_.get(), i, t.empty() ? empty : t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case store::Param::Type::Blob: {
        // A null pointer would bind NULL; an empty byte string must stay an empty blob.
        const auto b = p.blob();
        rc = sqlite3_bind_blob64(stmt_.get(), i, b.empty() ? static_cast<const void*>(empty) : b.data(), b.size(),
                                 SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) fail(db_);
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

// Other connections' commits seen by this one so far.
inline std::int64_t data_version(sqlite3* db) {
  Stmt st(db, "PRAGMA data_version");
  return st.step() ? st.integer(0) : 0;
}

}  // namespace porvane::sql
