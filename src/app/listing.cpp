#include "listing.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "listing_marks.hpp"
#include "listing_memo.hpp"
#include "listing_openings.hpp"
#include "listing_rows.hpp"
#include "listing_starts.hpp"
#include "mail_reader.hpp"

namespace porvane::listing {
using namespace detail;
namespace {

std::atomic<std::uint64_t> g_whole{0};

// What was given to the window for a folder last (the newest by when it read the store): a
// listing's rows, or a start.
struct Given {
  RowsRef rows = no_rows();
  std::uint64_t stamp = 0;
  std::shared_ptr<const Start> start;  // while the folder is read
  std::uint64_t serial = 0;            // of the store it was read from

  bool whole() const { return stamp != 0 && !start; }
  // What was given of this store: nothing, when it was another store's.
  Given& of(const Store& store) {
    if (serial != store.serial()) *this = Given{no_rows(), 0, nullptr, store.serial()};
    return *this;
  }
};

struct Lister {
  std::function<void()> give_seam;   // tests
  std::function<void()> start_seam;  // tests
  std::mutex mu;  // one listing at a time
  Memo memo;
  ReadState read;
  std::mutex start_mu;  // one start at a time, beside a listing
  std::mutex given_mu;  // what was given, which listings and starts alike give from
  std::array<Given, 3> given;
  // The read marks as the starts count them, kept for the next start while a folder is still
  // read (under given_mu; a start holds them while it runs). A listing gives every folder whole,
  // so it lets them go.
  std::shared_ptr<ReadState> start_marks;
  static Lister& instance() {
    static Lister* lister = new Lister;  // never destroyed: a task may still list while the process exits
    return *lister;
  }
};

// A folder's messages as the entries of a listing that opened, one at a time, as a StartCursor
// gives those of a start.
class EntryCursor {
 public:
  explicit EntryCursor(const FolderMemo* folder) : folder_(folder) { skip(); }
  bool done() const { return !folder_ || k_ == folder_->entries.size(); }
  std::pair<std::int64_t, const Key&> place() const { return {folder_->entries[k_].at, folder_->entries[k_].id}; }
  const RowRef* row() const { return &folder_->entries[k_].row; }
  void next() {
    ++k_;
    skip();
  }

 private:
  void skip() {
    while (!done() && !folder_->entries[k_].opened) ++k_;
  }
  const FolderMemo* folder_;
  std::size_t k_ = 0;
};

// The rows as given to the window: the changes from what was given last time. The caller holds
// the lock of what was given.
FolderUpdate give(Lister& lister, const Store& store, std::size_t n, RowsRef rows, const FolderMemo* folder,
                  std::uint64_t listed) {
  FolderUpdate u;
  Given& before = lister.given[n].of(store);
  u.base = before.rows->generation();
  if (before.start) {
    u.changes = changes_between(StartCursor(before.start.get(), *before.rows), EntryCursor(folder));
  } else if (rows != before.rows) {
    u.changes = diff_rows(*before.rows, *rows);
  }
  u.rows = std::move(rows);
  u.listed = listed;
  before = Given{u.rows, listed, nullptr, store.serial()};
  return u;
}

// The starts made, given where nothing newer was given meanwhile.
FolderStarts give_starts(Lister& lister, const Store& store, std::array<std::optional<MadeStart>, 3>& made,
                         std::uint64_t stamp, const ReadView& read, std::shared_ptr<ReadState> marks) {
  FolderStarts out;
  std::lock_guard lock(lister.given_mu);
  for (std::size_t f = 0; f < 3; ++f) {
    Given& given = lister.given[f].of(store);
    // A folder given whole meanwhile, or a start that read the store later, stays as given.
    if (!made[f] || given.whole() || given.stamp > stamp) continue;
    MadeStart& m = *made[f];
    FolderUpdate& u = out[f].update;
    u.base = given.rows->generation();
    u.changes = changes_between(StartCursor(given.start.get(), *given.rows), StartCursor(m.start.get(), *m.rows));
    u.rows = m.rows;
    u.read_count = read.count;
    u.listed = stamp;
    u.reading = FolderUpdate::Reading{m.total, m.unread, m.start->unknown_at};
    out[f].given = true;
    given = Given{m.rows, stamp, std::move(m.start), store.serial()};
  }
  // The marks are kept for the next start only while a folder is still read.
  if (!std::all_of(lister.given.begin(), lister.given.end(), [](const Given& g) { return g.whole(); })) {
    lister.start_marks = std::move(marks);
  }
  return out;
}

}  // namespace

ops::Outcome<FolderUpdates> list(const Store& store, const Key& seed, const ReadView& read) {
  std::optional<Account> account;
  std::uint32_t rotations = 0;
  try {
    rotations = store.rotations();
    account.emplace(Account::new_(seed, rotations));
  } catch (const Error& e) {
    return ops::Failure{ops::explain(e)};
  }
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.mu);
  Memo& memo = lister.memo;
  std::array<bool, 3> dirty{};
  bool whole = false;
  // Read marks: the ids of rows marked since the last listing go beside the rows (before anything
  // moves the rows); with another set of marks, every row is made again.
  const auto marked = lister.read.take(read);
  std::uint64_t listed = 0;
  std::unique_lock given(lister.given_mu, std::defer_lock);
  for (bool first = true;; first = false) {
    // Every read below sees the tables in one state, whatever another connection writes
    // meanwhile, and what the memo is to account for is decided by what that state holds: the
    // store's own writes up to its log position, and no other connection's commit since the
    // memo was made. The stamp is taken with the snapshot, so that listings and starts that
    // waited for the store together are stamped in the order they read it.
    const std::unique_ptr<MailReader> reader = store.mail_reader([&] { listed = next_stamp(); });
    const MailState& state = reader->state();
    std::optional<std::vector<store::ContactIdentity>> contacts;
    try {
      contacts = store.contact_identities();
    } catch (const Error&) {
    }
    bool known = contacts && memo.complete() && memo.serial == store.serial() && state.data_version &&
                 memo.data_version == *state.data_version && memo.me == account->me().key() &&
                 memo.rotations == rotations;
    if (first && known) {
      for (std::size_t n = 0; n < 3; ++n) {
        FolderMemo& f = *memo.folders[n];
        // Another log's marks: the rows are made again with them, and the old marks go.
        if (!marked) {
          f.marked.clear();
          continue;
        }
        for (std::string_view id : *marked) {
          const std::size_t at = f.rows->find(id);
          if (at != FolderRows::npos && (*f.rows)[at].unread) f.marked.emplace_back(id);
        }
      }
    }
    static const std::vector<store::ContactIdentity> none;
    const RowMaker maker{contacts ? *contacts : none, lister.read};
    if (known) {
      try {
        known = catch_up(store, *reader, *account, maker, memo, dirty);
      } catch (const Error&) {
        known = false;
      }
    }
    if (!known) {
      // The openings of the listing before are taken over where the envelope is the same.
      const Memo before = std::exchange(memo, Memo{});
      Earlier earlier;
      for (const auto& folder : before.folders) {
        if (!folder) continue;
        for (const Entry& e : folder->entries) earlier.add(e);
      }
      read_whole(*reader, *account, maker, earlier, memo);
      ++g_whole;
      whole = true;
      dirty = {true, true, true};
    }
    memo.serial = store.serial();
    memo.data_version = state.data_version.value_or(-1);
    memo.logged = state.logged;
    memo.me = account->me().key();
    memo.rotations = rotations;

    // Labels follow the contacts: when those changed every received row is named again.
    Labels labels(maker.contacts);
    const bool relabel = !whole && memo.contacts != contacts;
    memo.contacts = contacts;
    for (std::size_t n = 0; n < 3; ++n) {
      const auto folder = static_cast<Folder>(n);
      if (!memo.folders[n] || (marked && !(relabel && folder != Folder::Sent))) continue;
      auto& entries = memo.folders[n]->entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.opened) continue;
        RowRef again = row_again(folder, e, labels, marked ? nullptr : &lister.read);
        if (again != e.row) {
          e.row = std::move(again);
          memo.folders[n]->changed(i);
          dirty[n] = true;
        }
      }
    }
    // A start that read the store after this listing did (what an operation changed meanwhile)
    // shows what this listing has not read: it catches up once more, from a state after it.
    if (lister.give_seam) lister.give_seam();
    given.lock();
    const bool behind = std::any_of(lister.given.begin(), lister.given.end(), [&](Given& g) {
      return g.of(store).start && g.stamp > listed;
    });
    if (!behind) break;
    given.unlock();
  }

  FolderUpdates out;
  for (std::size_t n = 0; n < 3; ++n) {
    RowsRef rows = no_rows();  // a folder the store cannot list is shown empty
    const FolderMemo* folder = memo.folders[n] ? &*memo.folders[n] : nullptr;
    if (folder) {
      if (dirty[n]) make_rows_of(*memo.folders[n]);
      rows = folder->rows;
    }
    out[n] = give(lister, store, n, std::move(rows), folder, listed);
    out[n].read_count = read.count;
    if (folder) {
      // The marked rows still there, still made unread.
      FolderMemo& f = *memo.folders[n];
      std::erase_if(f.marked, [&](const std::string& id) {
        const std::size_t at = f.rows->find(id);
        return at == FolderRows::npos || !(*f.rows)[at].unread;
      });
      std::sort(f.marked.begin(), f.marked.end());
      f.marked.erase(std::unique(f.marked.begin(), f.marked.end()), f.marked.end());
      out[n].marked = f.marked;
    }
  }
  // Every folder is given whole: no start needs the marks any more.
  std::shared_ptr<ReadState> start_marks = std::move(lister.start_marks);
  given.unlock();
  const bool dropped = start_marks != nullptr;
  start_marks.reset();
  // Give back the pages of the envelopes just read, and of the listing before or the starts.
  if (whole || dropped) malloc_trim(0);
  return out;
}

ops::Outcome<FolderStarts> first_rows(const Store& store, const Key& seed, const ReadView& read, std::size_t n,
                                      std::size_t last, FolderMask folders) {
  std::optional<Account> account;
  try {
    account.emplace(Account::new_(seed, store.rotations()));
  } catch (const Error& e) {
    return ops::Failure{ops::explain(e)};
  }
  Lister& lister = Lister::instance();
  std::lock_guard starting(lister.start_mu);
  if (lister.start_seam) lister.start_seam();
  std::uint64_t stamp = 0;  // taken with the snapshot, as a listing's
  const std::unique_ptr<MailReader> reader = store.mail_reader([&] { stamp = next_stamp(); });
  std::vector<store::ContactIdentity> contacts;
  try {
    contacts = store.contact_identities();
  } catch (const Error&) {
    // Received rows are named as strangers until the listing.
  }
  Labels labels(contacts);
  // What was given before: the starts' openings are taken over, and a folder given whole already
  // is left to the listings.
  // The marks the start before counted with, if a folder is still read.
  std::array<Given, 3> before;
  std::shared_ptr<ReadState> held;
  {
    std::lock_guard lock(lister.given_mu);
    for (std::size_t f = 0; f < 3; ++f) before[f] = lister.given[f].of(store);
    held = std::move(lister.start_marks);
  }
  if (!held) held = std::make_shared<ReadState>();
  FolderMask wanted{};
  for (std::size_t f = 0; f < 3; ++f) wanted[f] = folders[f] && !before[f].whole();
  ReadState& marks = *held;
  auto all = read_places(*reader, wanted, marks, read);

  std::array<std::optional<MadeStart>, 3> made;
  for (std::size_t f = 0; f < 3; ++f) {
    if (!all[f]) continue;
    try {
      made[f] = make_start(*reader, *account, f, std::move(*all[f]), before[f].start.get(), n, last, labels, marks);
    } catch (const Error&) {
    }
  }
  return give_starts(lister, store, made, stamp, read, std::move(held));
}

void set_give_seam(std::function<void()> seam) { Lister::instance().give_seam = std::move(seam); }

void set_start_seam(std::function<void()> seam) { Lister::instance().start_seam = std::move(seam); }

void forget() {
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.mu);
  lister.memo = Memo{};
  lister.read = ReadState{};
  std::lock_guard starting(lister.start_mu);
  std::lock_guard given(lister.given_mu);
  lister.given = {};
  lister.start_marks.reset();
}

std::size_t start_bytes() {
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.given_mu);
  std::size_t bytes = lister.start_marks ? lister.start_marks->ids.bytes() : 0;
  for (const Given& g : lister.given) {
    if (!g.start) continue;
    bytes += g.start->places.capacity() * sizeof(MailPlace) + g.start->row_of.capacity() * sizeof(std::int32_t) +
             g.start->entries.capacity() * sizeof(Entry);
  }
  return bytes;
}

std::uint64_t opened() { return g_opened.load(); }

std::uint64_t whole_reads() { return g_whole.load(); }

}  // namespace porvane::listing
