#include "listing_memo.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "parallel.hpp"

namespace porvane::listing::detail {
namespace {

// The folder a row of a table is listed in; none for an inbox row of another tier (only a file
// changed by hand holds one).
std::optional<Folder> folder_of(MailTable table, std::int64_t tier) {
  if (table == MailTable::Sent) return Folder::Sent;
  if (tier == 0) return Folder::Inbox;
  if (tier == 1) return Folder::Requests;
  return std::nullopt;
}

// How many of these entries did not open.
std::size_t unopened_in(const std::vector<Entry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.opened; }));
}

// The folders a table holds.
std::vector<std::size_t> folders_of(MailTable table) {
  return table == MailTable::Inbox ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{2};
}

// ---- reading a table

constexpr std::size_t kReadRows = 1024;  // rows per store read
constexpr std::size_t kOpenRows = 128;   // envelopes per share of the opening

struct Found {
  Folder folder;
  Entry entry;
};

// The entries of rows just read and opened, each with its row.
std::vector<Found> found_of(MailTable table, std::vector<MailRow>& rows, std::vector<EnvelopeOpening>& opened,
                            const RowMaker& maker) {
  Labels labels(maker.contacts);
  std::vector<Found> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto folder = folder_of(table, rows[i].tier);
    if (!folder) continue;
    out.push_back(Found{*folder, entry_of(*folder, rows[i], opened[i], labels, maker.read)});
  }
  return out;
}

// Every row of a table above `after`, with its envelope opened. The envelopes are read a chunk
// at a time, each chunk opened on every core while the next is read, so that no more than a few
// chunks of envelopes are held at once and the reading overlaps the opening. `top` becomes the
// highest row number read.
std::vector<Found> read_table(const MailReader& store, MailTable table, std::int64_t after, const Account& account,
                              const RowMaker& maker, const Earlier* earlier, std::int64_t& top,
                              std::optional<std::uint8_t> tier = std::nullopt) {
  top = std::max(top, after);
  MailChunk<MailRow> first = store.mail_rows(table, after, kReadRows, true, tier);
  top = std::max(top, first.last);
  if (first.end) {
    auto opened = openings(account, first.rows, true, earlier);
    return found_of(table, first.rows, opened, maker);
  }

  // Shares of rows to open, in the order they were read; each one's entries when done, their
  // rows made by the thread that opened them.
  struct Share {
    std::vector<MailRow> rows;
    std::vector<Found> found;
  };
  std::deque<Share> shares;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;        // the first share not yet taken by an opener
  bool read_all = false;
  std::exception_ptr failed;
  auto add = [&](std::vector<MailRow> rows) {
    std::unique_lock lock(mu);
    for (std::size_t at = 0; at < rows.size(); at += kOpenRows) {
      Share s;
      const std::size_t end = std::min(rows.size(), at + kOpenRows);
      s.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                    std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
      shares.push_back(std::move(s));
    }
    cv.notify_all();
  };
  std::int64_t last = first.last;
  add(std::move(first.rows));
  const std::size_t cores = parallel::cpus();
  // The reader stays a few chunks ahead of the openers, so memory holds only those.
  const std::size_t ahead = std::max<std::size_t>(4, cores) * (kReadRows / kOpenRows);
  std::thread reader([&] {
    try {
      for (;;) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return shares.size() - next < ahead || failed; });
          if (failed) break;
        }
        MailChunk<MailRow> chunk = store.mail_rows(table, last, kReadRows, true, tier);
        last = chunk.last;
        top = std::max(top, last);
        add(std::move(chunk.rows));
        if (chunk.end) break;
      }
    } catch (...) {
      std::lock_guard lock(mu);
      failed = std::current_exception();
    }
    std::lock_guard lock(mu);
    read_all = true;
    cv.notify_all();
  });
  auto open_shares = [&](bool helper) {
    if (helper) yield_to_the_window();
    for (;;) {
      Share* s = nullptr;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return next < shares.size() || read_all; });
        if (next >= shares.size()) return;
        s = &shares[next++];  // a deque keeps its elements where they are as it grows
        cv.notify_all();
      }
      std::vector<EnvelopeOpening> opened = openings(account, s->rows, false, earlier);
      std::vector<Found> found = found_of(table, s->rows, opened, maker);
      std::lock_guard lock(mu);
      std::vector<MailRow>().swap(s->rows);  // the envelopes go as soon as they are opened
      s->found = std::move(found);
    }
  };
  // The opening is left to threads that yield to the window; this one only waits, so that a
  // start made meanwhile (after an operation) is not held back by it either.
  std::vector<std::thread> helpers;
  for (std::size_t t = 0; t < cores; ++t) {
    try {
      helpers.emplace_back(open_shares, true);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (helpers.empty()) open_shares(false);
  for (std::thread& h : helpers) h.join();
  reader.join();
  if (failed) std::rethrow_exception(failed);
  std::size_t total = 0;
  for (const Share& s : shares) total += s.found.size();
  std::vector<Found> out;
  out.reserve(total);
  for (Share& s : shares) {
    for (Found& f : s.found) out.push_back(std::move(f));
    std::vector<Found>().swap(s.found);
  }
  return out;
}

// Sorts found entries into their folders, in the listing's order.
void sort_into(std::vector<Found>& found, std::array<std::vector<Entry>, 3>& folders) {
  std::array<std::size_t, 3> sizes{};
  for (const Found& f : found) ++sizes[static_cast<std::size_t>(f.folder)];
  // With room for the mail that comes next, so that it is added without moving the folder.
  for (std::size_t n = 0; n < 3; ++n) folders[n].reserve(folders[n].size() + sizes[n] + sizes[n] / 16 + 64);
  for (Found& f : found) folders[static_cast<std::size_t>(f.folder)].push_back(std::move(f.entry));
  for (auto& entries : folders) std::sort(entries.begin(), entries.end(), before);
}

// Merges entries (in the listing's order) into a folder's; returns where the first of them went,
// nothing when none came.
std::optional<std::size_t> merge_into(std::vector<Entry>& entries, std::vector<Entry> fresh) {
  if (fresh.empty()) return std::nullopt;
  std::sort(fresh.begin(), fresh.end(), before);
  if (entries.empty() || before(entries.back(), fresh.front())) {
    // New mail is the latest: it goes after every row, and nothing moves.
    const std::size_t at = entries.size();
    for (Entry& e : fresh) entries.push_back(std::move(e));
    return at;
  }
  // Merged in place from the back: only the entries after the earliest new one move, and no
  // second copy of a large folder is made.
  std::size_t i = entries.size();
  std::size_t j = fresh.size();
  entries.resize(entries.size() + fresh.size());
  std::size_t w = entries.size();
  while (j > 0) {
    if (i > 0 && before(fresh[j - 1], entries[i - 1])) {
      entries[--w] = std::move(entries[--i]);
    } else {
      entries[--w] = std::move(fresh[--j]);
    }
  }
  return w;
}

}  // namespace

void make_rows_of(FolderMemo& f) {
  const std::size_t from = std::min(f.changed_from, f.entries.size());
  const auto keep = static_cast<std::size_t>(
      std::lower_bound(f.entry_of.begin(), f.entry_of.end(), from) - f.entry_of.begin());
  f.entry_of.resize(keep);
  std::vector<RowRef> rows;
  for (std::size_t i = from; i < f.entries.size(); ++i) {
    const Entry& e = f.entries[i];
    if (!e.opened) continue;
    rows.push_back(e.row);
    f.entry_of.push_back(static_cast<std::uint32_t>(i));
  }
  f.rows = keep == 0 ? make_rows(*f.rows, std::move(rows)) : make_rows(*f.rows, keep, std::move(rows));
  f.changed_from = SIZE_MAX;
}

bool catch_up(const Store& store, const MailReader& reader, const Account& account, const RowMaker& maker,
              Memo& memo, std::array<bool, 3>& dirty) {
  std::array<std::vector<Found>, 2> fresh;
  Labels labels(maker.contacts);
  const std::int64_t logged = reader.state().logged;
  if (memo.logged != logged) {
    // Up to what the snapshot holds: what is logged after it is read next time.
    const auto log = store.mail_log(memo.logged, logged);
    if (!log) return false;
    std::array<std::unordered_set<std::int64_t>, 2> touched;
    for (const auto& [table, rowid] : *log) touched[static_cast<std::size_t>(table)].insert(rowid);
    for (std::size_t t = 0; t < 2; ++t) {
      const auto table = static_cast<MailTable>(t);
      if (!touched[t].empty()) {
        // Rows above the highest number read are new: the folders are looked through only for
        // rows read before.
        const bool read_before = std::any_of(touched[t].begin(), touched[t].end(),
                                             [&](std::int64_t rowid) { return rowid <= memo.top[t]; });
        for (std::size_t n : read_before ? folders_of(table) : std::vector<std::size_t>{}) {
          FolderMemo& f = *memo.folders[n];
          auto& entries = f.entries;
          auto is_touched = [&](const Entry& e) { return touched[t].contains(e.rowid); };
          const auto first = std::find_if(entries.begin(), entries.end(), is_touched);
          if (first != entries.end()) {
            f.changed(static_cast<std::size_t>(first - entries.begin()));
            f.unopened -= static_cast<std::size_t>(std::count_if(
                first, entries.end(), [&](const Entry& e) { return !e.opened && is_touched(e); }));
            entries.erase(std::remove_if(first, entries.end(), is_touched), entries.end());
            dirty[n] = true;
          }
        }
        // A row logged comes back as it is now, in the folder its tier names, or not at all. One
        // above the highest number read is read with the rows above it, once.
        std::vector<std::int64_t> again_at;
        for (std::int64_t rowid : touched[t]) {
          if (rowid <= memo.top[t]) again_at.push_back(rowid);
        }
        std::sort(again_at.begin(), again_at.end());
        std::vector<MailRow> again = reader.mail_rows_at(table, again_at, true);
        std::vector<EnvelopeOpening> opened = openings(account, again, true);
        for (std::size_t i = 0; i < again.size(); ++i) {
          if (auto folder = folder_of(table, again[i].tier)) {
            fresh[t].push_back(Found{*folder, entry_of(*folder, again[i], opened[i], labels, maker.read)});
          }
        }
      }
      std::int64_t top = memo.top[t];
      for (Found& f : read_table(reader, table, memo.top[t], account, maker, nullptr, top)) {
        fresh[t].push_back(std::move(f));
      }
      memo.top[t] = top;
    }
  }
  // Envelopes that did not open are tried again (a later clock may let them open); many of them
  // are cheaper read in one sweep. A few always are tried alone: a small folder of one copy that
  // never opens is not read whole at every listing.
  for (std::size_t t = 0; t < 2; ++t) {
    std::vector<std::int64_t> retry;
    std::size_t held = 0;
    for (std::size_t n : folders_of(static_cast<MailTable>(t))) {
      const FolderMemo& f = *memo.folders[n];
      held += f.entries.size();
      // Walked only as far as the last entry that did not open.
      for (std::size_t i = 0, found = 0; found < f.unopened && i < f.entries.size(); ++i) {
        if (f.entries[i].opened) continue;
        retry.push_back(f.entries[i].rowid);
        ++found;
      }
    }
    if (retry.empty()) continue;
    if (retry.size() > 256 && retry.size() > held / 4) return false;
    const auto table = static_cast<MailTable>(t);
    std::vector<MailRow> again = reader.mail_rows_at(table, retry, true);
    std::vector<EnvelopeOpening> opened = openings(account, again, true);
    std::unordered_map<std::int64_t, std::size_t> by_row;  // the rows that opened now
    for (std::size_t i = 0; i < again.size(); ++i) {
      if (opened[i].ok()) by_row.emplace(again[i].rowid, i);
    }
    for (std::size_t n : folders_of(static_cast<MailTable>(t))) {
      FolderMemo& f = *memo.folders[n];
      auto& entries = f.entries;
      for (std::size_t i = 0, left = f.unopened; left > 0 && i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.opened) continue;
        --left;
        if (auto it = by_row.find(e.rowid); it != by_row.end()) {
          e = entry_of(static_cast<Folder>(n), again[it->second], opened[it->second], labels, maker.read);
          --f.unopened;
          f.changed(i);
          dirty[n] = true;
        }
      }
    }
  }
  for (std::size_t t = 0; t < 2; ++t) {
    if (fresh[t].empty()) continue;
    std::array<std::vector<Entry>, 3> by_folder;
    for (Found& f : fresh[t]) by_folder[static_cast<std::size_t>(f.folder)].push_back(std::move(f.entry));
    for (std::size_t n = 0; n < 3; ++n) {
      memo.folders[n]->unopened += unopened_in(by_folder[n]);
      if (auto at = merge_into(memo.folders[n]->entries, std::move(by_folder[n]))) {
        memo.folders[n]->changed(*at);
        dirty[n] = true;
      }
    }
  }
  return true;
}

void read_whole(const MailReader& store, const Account& account, const RowMaker& maker, const Earlier& earlier, Memo& memo) {
  for (std::size_t t = 0; t < 2; ++t) {
    const auto table = static_cast<MailTable>(t);
    std::array<std::vector<Entry>, 3> folders;
    std::array<bool, 3> read{};
    try {
      std::int64_t top = 0;
      std::vector<Found> found = read_table(store, table, 0, account, maker, &earlier, top);
      sort_into(found, folders);
      memo.top[t] = top;
      for (std::size_t n : folders_of(table)) read[n] = true;
    } catch (const Error&) {
      if (table == MailTable::Inbox) {
        for (std::size_t n : folders_of(table)) {
          try {
            std::int64_t top = 0;
            std::vector<Found> found =
                read_table(store, table, 0, account, maker, &earlier, top, static_cast<std::uint8_t>(n));
            std::array<std::vector<Entry>, 3> one;
            sort_into(found, one);
            folders[n] = std::move(one[n]);
            read[n] = true;
          } catch (const Error&) {
          }
        }
      }
    }
    for (std::size_t n : folders_of(table)) {
      if (read[n]) {
        const std::size_t unopened = unopened_in(folders[n]);
        memo.folders[n] = FolderMemo{std::move(folders[n]), no_rows(), {}, 0, {}, unopened};
      } else {
        memo.folders[n].reset();
      }
    }
  }
}

}  // namespace porvane::listing::detail
