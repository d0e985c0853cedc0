/*
 * Builds a folder's start. read_places reads every place while the read marks are taken on another
 * thread. opened_span picks a head block and a tail block to open, widened to keep every place the
 * previous start had opened. make_start reads those rows, reuses prev's entries through Earlier,
 * and records for each place its row index, kUnknown or kNoRow, with folder totals.
 */
#include "listing_starts.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"

namespace porvane::listing::detail {

std::array<std::optional<std::vector<MailPlace>>, 3> read_places(const MailReader& reader, const FolderMask& folders,
                                                                 ReadState& marks, const ReadView& read) {
  std::optional<std::thread> marking;
  try {
    // If no thread can be created, the marks are taken on this thread before the places are read.
    marking.emplace([&] { marks.take(read); });
  } catch (const std::system_error&) {
    marks.take(read);
  }
  // Joins the marks thread if reading places throws something other than Error, since a joinable
  // std::thread destroyed unjoined would terminate.
  struct Join {
    std::optional<std::thread>& t;
    ~Join() {
      if (t) t->join();
    }
  } join_marks{marking};
  std::array<std::optional<std::vector<MailPlace>>, 3> all;
  for (std::size_t f = 0; f < 3; ++f) {
    if (!folders[f]) continue;
    try {
      // Index 2 reads the Sent table; 0 and 1 are passed to the Inbox read as its byte argument. A
      // folder that throws Error stays empty.
      all[f] = f == 2 ? reader.places(MailTable::Sent) : reader.places(MailTable::Inbox, static_cast<std::uint8_t>(f));
    } catch (const Error&) {
    }
  }
  // The marks must be fully taken before the caller counts unread places with them.
  if (marking) {
    marking->join();
    marking.reset();
  }
  return all;
}

std::pair<std::size_t, std::size_t> opened_span(const std::vector<MailPlace>& places, const Start* prev,
                                                std::size_t n, std::size_t last) {
  const std::size_t count = places.size();
  std::size_t to = std::min(n, count);
  // With 10 places, n = 3 and last = 3, the head is [0,3) and the tail [7,10).
  std::size_t from = count - std::min(last, count);
  if (prev) {
    std::unordered_set<Key, KeyHash> head, tail;
    for (std::size_t i = 0; i < prev->opened_to; ++i) head.insert(prev->places[i].id);
    for (std::size_t i = prev->opened_from; i < prev->places.size(); ++i) tail.insert(prev->places[i].id);
    // Each scan stops once every previously opened id is found; ids that went leave the bounds
    // alone.
    for (std::size_t i = 0, found = 0; i < count && found < head.size(); ++i) {
      if (head.contains(places[i].id)) {
        ++found;
        to = std::max(to, i + 1);
      }
    }
    for (std::size_t i = count, found = 0; i > 0 && found < tail.size(); --i) {
      if (tail.contains(places[i - 1].id)) {
        ++found;
        from = std::min(from, i - 1);
      }
    }
  }
  // When the blocks meet or overlap, everything is opened as the head: 5 places with n = 3 and
  // last = 3 give to = 3 and from = 2, so both become 5.
  if (from <= to) to = from = count;
  return {to, from};
}

MadeStart make_start(const MailReader& reader, const Account& account, std::size_t f, std::vector<MailPlace> places,
                     const Start* prev, std::size_t n, std::size_t last, Labels& labels, const ReadState& marks) {
  const MailTable table = f == 2 ? MailTable::Sent : MailTable::Inbox;
  auto start = std::make_shared<Start>();
  const std::size_t count = places.size();
  const auto [to, from] = opened_span(places, prev, n, last);
  std::vector<std::int64_t> rowids;
  for (std::size_t i = 0; i < count; ++i) {
    if (i < to || i >= from) rowids.push_back(places[i].rowid);
  }
  std::sort(rowids.begin(), rowids.end());
  std::vector<MailRow> rows = reader.mail_rows_at(table, rowids, true);
  // earlier holds pointers into prev->entries, so prev must stay alive until openings returns.
  Earlier earlier;
  if (prev) {
    for (const Entry& e : prev->entries) earlier.add(e);
  }
  std::vector<EnvelopeOpening> opened = openings(account, rows, true, &earlier);
  std::unordered_map<std::int64_t, Entry> by_rowid;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    by_rowid.emplace(rows[i].rowid, entry_of(static_cast<Folder>(f), rows[i], opened[i], labels, marks));
  }
  std::vector<RowRef> shown;
  MadeStart m;
  start->row_of.assign(count, Start::kUnknown);
  for (std::size_t i = 0; i < count; ++i) {
    // Records how many rows precede the gap of places not opened.
    if (i == to) start->unknown_at = shown.size();
    if (i >= to && i < from) continue;
    const MailPlace& p = places[i];
    auto it = by_rowid.find(p.rowid);
    // The id check catches a rowid that now holds a different message than the place read earlier.
    if (it != by_rowid.end() && it->second.opened && it->second.id == p.id) {
      start->row_of[i] = static_cast<std::int32_t>(shown.size());
      shown.push_back(it->second.row);
    } else {
      // Does not open (or went since its place was read): no row, and not counted.
      start->row_of[i] = Start::kNoRow;
    }
    // Kept even when it did not open, since Earlier::add skips those anyway.
    if (it != by_rowid.end()) start->entries.push_back(std::move(it->second));
  }
  if (to == count) start->unknown_at = shown.size();
  // Places not opened (kUnknown) count toward the total, and as unread unless marked.
  for (std::size_t i = 0; i < count; ++i) {
    if (start->row_of[i] == Start::kNoRow) continue;
    ++m.total;
    if (!marks.has(places[i].id)) ++m.unread;
  }
  start->opened_to = to;
  start->opened_from = from;
  start->places = std::move(places);
  m.rows = make_rows(std::move(shown));
  m.start = std::move(start);
  return m;
}

}  // namespace porvane::listing::detail
