#pragma once
// The listing engine: reads and opens the stored envelopes of the three folders and makes their
// rows, remembering what it found, so that a listing after new mail, a delete or a read mark
// costs what changed rather than what the mailbox holds.
//
// Listings run one at a time. Each one remembers, per folder, the envelopes it found (with their
// row numbers and openings) and the rows it made, tied to the store instance, the account and
// the store's state; the next one reads again only the rows the store logged since (stored,
// updated or deleted, whatever their numbers), and the read marks added since. A listing that must read the
// folders whole again (another program wrote to the store, say) takes over the openings of the
// one before wherever the envelope's bytes are the same, so it opens nothing twice.
#include <array>
#include <cstddef>
#include <cstdint>

#include "files.hpp"
#include "headers.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing {

// Inbox, Requests and Sent, at their folder numbers.
using FolderUpdates = std::array<FolderUpdate, 3>;

// Lists the three folders with these read marks, each table as it stood at one moment. Each
// folder comes with the changes from the rows the previous listing (or first_rows) gave, and its rows are the very same list when
// nothing in it changed. A folder the store cannot list is empty; an envelope that does not open
// has no row. Fails only when the account cannot be derived.
ops::Outcome<FolderUpdates> list(const Store& store, const Key& seed, const ReadView& read);

// The start of a folder, before it is read whole.
struct FolderStart {
  RowsRef rows = no_rows();  // its first rows in the listing's order
  std::size_t total = 0;     // envelopes stored in it
  std::size_t unread = 0;    // of those, the ones not among the read marks
  // False in a large mailbox, which is not read whole for a start: the rows are the earliest
  // among the first stored, the total is estimated from them, and the unread count is not known.
  bool counted = true;
  bool known = true;  // false: nothing is known of the folder before the listing
};
using FolderStarts = std::array<FolderStart, 3>;

// The first `n` rows of each folder in the listing's order, and how many envelopes each holds,
// from the row numbers, times and ids of each table (no envelope but those n is read); a large
// table is not read whole for this (see FolderStart). The next listing gives its changes from
// these rows. The read marks stay the listing's to take, so that first rows made at any time
// lose none of them.
ops::Outcome<FolderStarts> first_rows(const Store& store, const Key& seed, const ReadView& read, std::size_t n);

// Forgets everything remembered (tests).
void forget();

// How many envelopes listings have opened in this process, and how many listings read every
// folder whole.
std::uint64_t opened();
std::uint64_t whole_reads();

}  // namespace porvane::listing
