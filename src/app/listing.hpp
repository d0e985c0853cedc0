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
//
// Its parts, beside this file: listing_openings (envelopes opened, and the entries kept of them),
// listing_marks (the read marks as ids), listing_rows (rows and their labels), listing_memo (what
// a listing remembers and how it catches up) and listing_starts (a folder's first rows).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "files.hpp"
#include "headers.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing {

// Inbox, Requests and Sent, at their folder numbers.
using FolderUpdates = std::array<FolderUpdate, 3>;

// Lists the three folders with these read marks, each table as it stood at one moment. Each
// folder comes with the changes from what the previous listing (or start) gave, and its rows are
// the very same list when nothing in it changed. A folder the store cannot list is empty; an
// envelope that does not open has no row. Fails only when the account cannot be derived.
ops::Outcome<FolderUpdates> list(const Store& store, const Key& seed, const ReadView& read);

// The start of a folder, before it is read whole: its update's rows are those opened, and its
// reading part says how many messages the folder holds, how many are unread, and where the rows
// not opened yet stand.
struct FolderStart {
  FolderUpdate update;
  bool given = false;  // false: nothing is given for the folder (given whole already, or unreadable)
};
using FolderStarts = std::array<FolderStart, 3>;

// The start of each folder not yet given whole, from the places of its messages (the store's
// time and id of each, which its index gives without the envelopes): every message's place, so
// its size and unread count are exact, with the first `n` and the last `last` envelopes opened,
// and any envelope a start opened before that is still there. It runs beside a listing: a start made
// after an operation shows what it changed while the folders are still read whole. The read
// marks stay the listing's to take, so that starts made at any time lose none of them.
// Only the folders in `folders` are looked at (Inbox, Requests, Sent).
ops::Outcome<FolderStarts> first_rows(const Store& store, const Key& seed, const ReadView& read, std::size_t n,
                                      std::size_t last, FolderMask folders = kAllFolders);

// Tests only: runs in a listing after it read the store, each time before it gives its rows.
void set_give_seam(std::function<void()> seam);
// Tests only: runs in a start before it reads the store.
void set_start_seam(std::function<void()> seam);

// Forgets everything remembered (tests).
void forget();

// The memory the starts hold for the starts after them: their places and openings, and the read
// marks they count with (tests).
std::size_t start_bytes();

// How many envelopes listings have opened in this process, and how many listings read every
// folder whole.
std::uint64_t opened();
std::uint64_t whole_reads();

}  // namespace porvane::listing
