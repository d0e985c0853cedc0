#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace porvane::testing {

// A second, plain connection to a store file, to arrange odd rows and inspect what was written.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("raw exec: ") + sqlite3_errmsg(db_));
  }

  // Every row as its cells joined by "|": NULL, integers in decimal, texts as they are,
  // blobs as x'hex'.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(db_));
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(s, i)); break;
          case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
            row += "x'" + hex(ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)))) + "'";
            break;
          }
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(s, i)); break;
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }
  // Every row of every table of the mailbox, each prefixed with its table's name.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    for (const char* table : {"state", "servers", "contacts", "accepted", "tokens", "seen", "inbox", "sent", "history"}) {
      for (const std::string& row : rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
        out.push_back(std::string(table) + "|" + row);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace porvane::testing
