#pragma once
// The starts: a folder's first and last rows, given before it is read whole, from the places of
// every message in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "files.hpp"
#include "listing_marks.hpp"
#include "listing_openings.hpp"
#include "listing_rows.hpp"
#include "mail_reader.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing::detail {

// A folder while it is read, as a start gave it: every place in the listing's order, and the
// rows of those opened. The places opened are a block at the start and one at the end; the
// places between stand in the window as rows not known yet, after the first `unknown_at` rows.
struct Start {
  static constexpr std::int32_t kUnknown = -1;  // not opened
  static constexpr std::int32_t kNoRow = -2;    // opened, and does not open
  std::vector<MailPlace> places;
  std::vector<std::int32_t> row_of;  // each place's index among the rows, or one of the above
  std::size_t opened_to = 0;     // the places before it are opened
  std::size_t opened_from = 0;   // and those from it on
  std::size_t unknown_at = 0;    // rows before the places not opened
  std::vector<Entry> entries;    // the openings, for the next start to take over
};

// A folder's messages in the order of the window's list, one at a time: the places of a start
// (those with no row left out), each with its place in the listing's order and its row (none for
// a row not known yet).
class StartCursor {
 public:
  StartCursor(const Start* start, const FolderRows& rows) : start_(start), rows_(rows) { skip(); }
  bool done() const { return !start_ || k_ == start_->places.size(); }
  std::pair<std::int64_t, const Key&> place() const { return {start_->places[k_].at, start_->places[k_].id}; }
  const RowRef* row() const {
    const std::int32_t r = start_->row_of[k_];
    return r < 0 ? nullptr : &rows_.ref(static_cast<std::size_t>(r));
  }
  void next() {
    ++k_;
    skip();
  }

 private:
  void skip() {
    while (!done() && start_->row_of[k_] == Start::kNoRow) ++k_;
  }
  const Start* start_;
  const FolderRows& rows_;
  std::size_t k_ = 0;
};

// A folder's start as made, before it is given: how many messages the folder holds and how many
// of them are unread.
struct MadeStart {
  std::shared_ptr<Start> start;
  RowsRef rows;
  std::size_t total = 0;
  std::size_t unread = 0;
};

// Every place of each folder in `folders`, read while the read marks are taken as ids on a thread
// of their own: every place is counted read or unread, and the rows made read or not. A folder the
// store cannot list has none (the listing that follows says why).
std::array<std::optional<std::vector<MailPlace>>, 3> read_places(const MailReader& reader, const FolderMask& folders,
                                                                 ReadState& marks, const ReadView& read);

// The places to open, those before `to` and those from `from` on (both the count when none are
// left between): the first n places and the last `last`, and every place the start before had
// opened that is still there, so that a row shown stays shown.
std::pair<std::size_t, std::size_t> opened_span(const std::vector<MailPlace>& places, const Start* prev,
                                                std::size_t n, std::size_t last);

// The start of folder `f` from its places, taking over the openings of the start before.
MadeStart make_start(const MailReader& reader, const Account& account, std::size_t f, std::vector<MailPlace> places,
                     const Start* prev, std::size_t n, std::size_t last, Labels& labels, const ReadState& marks);

}  // namespace porvane::listing::detail
