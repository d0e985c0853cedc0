#pragma once
// What a listing remembers of the folders it read, and how it reads them: whole, or only what
// the store logged since the listing before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "listing_openings.hpp"
#include "listing_rows.hpp"
#include "mail_reader.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing::detail {

// A folder's envelopes in the listing's order, and the rows made of them.
struct FolderMemo {
  std::vector<Entry> entries;
  RowsRef rows = no_rows();
  std::vector<std::uint32_t> entry_of;  // the entry of each row
  std::size_t changed_from = 0;         // the entries before it are those the rows were made of
  // Ids marked read after their rows were made unread: the rows stay as they are, and these go
  // beside them (those of rows made again or gone since are dropped as they are given).
  std::vector<std::string> marked;
  // How many entries did not open: a folder with none is not walked to try them again.
  std::size_t unopened = 0;

  void changed(std::size_t at) { changed_from = std::min(changed_from, at); }
};

// What the last listing of a store found, and at which state of the store. While the same
// store, the same other connections' commits and the same account, its folders are the store's
// but for the rows the store logged since.
struct Memo {
  std::uint64_t serial = 0;
  std::int64_t data_version = -1;
  std::int64_t logged = -1;  // the store's log position its snapshot held
  Key me{};
  std::uint32_t rotations = 0;
  // Per table, the highest row number read: a row above it was stored since, and is in the
  // store's log as well.
  std::array<std::int64_t, 2> top{};
  std::array<std::optional<FolderMemo>, 3> folders;
  std::optional<std::vector<store::ContactIdentity>> contacts;  // what the labels were made with

  bool complete() const { return folders[0] && folders[1] && folders[2]; }
};

// The folder's list of rows again, one for every entry that opened. The rows of the entries
// before the first that changed are kept as they are, shared with the list before.
void make_rows_of(FolderMemo& f);

// Looks at the store again for a complete memo: every row the store logged since (stored,
// updated or deleted) is dropped and read again as it is now, whatever its number, the rows above
// the highest number read are read, and envelopes that did not open are tried again. Returns
// false when the folders must be read whole instead.
bool catch_up(const Store& store, const MailReader& reader, const Account& account, const RowMaker& maker,
              Memo& memo, std::array<bool, 3>& dirty);

// Every folder read whole. A table the store cannot read is read again a folder at a time, so
// that a folder the store cannot list is left out while the other is read.
void read_whole(const MailReader& store, const Account& account, const RowMaker& maker, const Earlier& earlier, Memo& memo);

}  // namespace porvane::listing::detail
