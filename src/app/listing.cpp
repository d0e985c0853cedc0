#include "listing.hpp"

#include <malloc.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "client_ops.hpp"
#include "crypto.hpp"
#include "mail_reader.hpp"
#include "message.hpp"
#include "parallel.hpp"
#include "view_data.hpp"

namespace porvane::listing {
namespace {

// ---- openings

// What a listing needs of an opened envelope. The sender label is not part of it: it depends on
// the contacts, which change.
struct Opening {
  Key sender{};
  std::int64_t at = 0;
  std::string subject;
  std::optional<std::string> reply_to;
};

std::atomic<std::uint64_t> g_opened{0};
std::atomic<std::uint64_t> g_whole{0};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // ids are hashes already
    return h;
  }
};

// Names an envelope's exact bytes: its length and a keyed 128-bit SipHash. The key is a random
// secret of this process, so nobody can make two envelopes collide on purpose.
struct Print {
  std::array<std::uint8_t, crypto_shorthash_siphashx24_BYTES> hash{};
  std::uint32_t size = 0;  // an envelope is far below 4 GiB
  bool operator==(const Print&) const = default;
};

Print print_of(const Bytes& envelope) {
  static const auto key = [] {
    crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> k{};
    crypto::random_bytes(k.data(), k.size());
    return k;
  }();
  Print p;
  p.size = static_cast<std::uint32_t>(std::min<std::size_t>(envelope.size(), UINT32_MAX));
  crypto_shorthash_siphashx24(p.hash.data(), envelope.data(), envelope.size(), key.data());
  return p;
}

std::optional<std::string> header(const HeaderMap& headers, const char* name) {
  if (auto it = headers.find(name); it != headers.end()) return it->second;
  return std::nullopt;
}

// Opens an envelope as client::describe does, leaving the sender label out.
Opening open_envelope(const Account& account, const Stored& stored, std::int64_t now) {
  const Opened opened = message::unseal(account.identities, stored.envelope, now);
  auto [headers, body] = message::parse_frontmatter(client::lossy_text(opened.body));
  Opening o;
  o.sender = opened.sender;
  o.at = opened.at;
  if (auto subject = header(headers, "subject")) o.subject = std::move(*subject);
  o.reply_to = header(headers, "reply-to");
  return o;
}

// The envelope is addressed to a key the account holds.
bool addressed_to(const Account& account, const Stored& stored) {
  if (stored.envelope.size() < 37) return false;
  for (const auto& identity : account.identities) {
    if (std::equal(identity.key().begin(), identity.key().end(), stored.envelope.begin() + 5)) return true;
  }
  return false;
}

// A thread that opens envelopes for a listing yields to the window's thread, which shows what is
// known meanwhile.
void yield_to_the_window() {
  thread_local bool yielding = false;
  if (yielding) return;
  yielding = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 4);
}

std::optional<Opening> open_one(const Account& account, const Stored& stored, std::int64_t now) {
  try {
    return open_envelope(account, stored, now);
  } catch (const Error&) {
    return std::nullopt;  // an envelope that does not open gets no row
  }
}

// ---- what a listing remembers

// One envelope of a folder as a listing found it.
struct Entry {
  std::int64_t rowid = 0;
  Key id{};
  std::int64_t at = 0;  // the store's time: the listing's order
  Print print;          // of the envelope's bytes
  bool opened = false;  // it opened, and its row stands for it
  // Who signed it, and the reply-to address it gave: what its label is made from. The subject
  // and the sender's time are in the row.
  Key sender{};
  std::optional<std::string> reply_to;
  RowRef row;
};

bool before(const Entry& a, const Entry& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); }

// Entries a listing may take over from the listing before, by message id and the print of the
// envelope's bytes (the listing before must outlive it). Opening is deterministic once it has
// succeeded: the result depends only on the envelope bytes and on the secret of the key the
// envelope names, and a later clock only makes the future-date check easier to pass. One is
// taken only while the account still holds the key the envelope is addressed to.
class Earlier {
 public:
  void add(const Entry& e) {
    if (e.opened) map_.try_emplace(e.id, &e);
  }
  const Entry* find(const Key& id, const Print& print) const {
    auto it = map_.find(id);
    return it != map_.end() && it->second->print == print ? it->second : nullptr;
  }

 private:
  std::unordered_map<Key, const Entry*, KeyHash> map_;
};

// An envelope opened now, or taken over from the listing before, or neither; and the print of its
// bytes.
struct Opened1 {
  std::optional<Opening> opening;
  const Entry* earlier = nullptr;
  Print print;
  bool ok() const { return opening || earlier; }
};

// The openings of these rows' envelopes, in their order: earlier ones taken over, the others
// opened now, on every core when `spread`; one that does not open has none.
std::vector<Opened1> openings(const Account& account, const std::vector<MailRow>& rows, bool spread,
                              const Earlier* earlier = nullptr) {
  std::vector<Opened1> opened(rows.size());
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    opened[i].print = print_of(rows[i].stored.envelope);
    if (earlier && addressed_to(account, rows[i].stored)) {
      opened[i].earlier = earlier->find(rows[i].stored.id, opened[i].print);
    }
    if (!opened[i].earlier) misses.push_back(i);
  }
  if (misses.empty()) return opened;
  const std::int64_t now = store::now();
  g_opened += misses.size();
  if (spread) {
    const std::thread::id caller = std::this_thread::get_id();
    auto fresh = parallel::map(misses.size(), std::numeric_limits<std::size_t>::max(), 64, [&](std::size_t k) {
      if (std::this_thread::get_id() != caller) yield_to_the_window();
      return open_one(account, rows[misses[k]].stored, now);
    });
    for (std::size_t k = 0; k < misses.size(); ++k) opened[misses[k]].opening = std::move(fresh[k]);
  } else {
    for (std::size_t i : misses) opened[i].opening = open_one(account, rows[i].stored, now);
  }
  return opened;
}

// A folder's envelopes in the listing's order, and the rows made of them.
struct FolderMemo {
  std::vector<Entry> entries;
  RowsRef rows = no_rows();
  std::vector<std::uint32_t> entry_of;  // the entry of each row
  std::size_t changed_from = 0;         // the entries before it are those the rows were made of
  // Ids marked read after their rows were made unread: the rows stay as they are, and these go
  // beside them (those of rows made again or gone since are dropped as they are given).
  std::vector<std::string> marked;

  void changed(std::size_t at) { changed_from = std::min(changed_from, at); }
};

// A set of message ids made for many lookups: open addressing over the ids' first eight bytes
// (ids are hashes), held apart from the ids so that a lookup that misses, as most do, touches
// one small array; whole ids are compared only where those bytes match.
class IdSet {
 public:
  bool contains(const Key& id) const {
    if (keys_.empty()) return false;
    const std::uint64_t p = print(id);
    for (std::size_t i = p & mask_;; i = (i + 1) & mask_) {
      if (prints_[i] == 0) return false;
      if (prints_[i] == p && keys_[i] == id) return true;
    }
  }
  // Returns whether the id was new.
  bool insert(const Key& id) {
    if ((size_ + 1) * 2 > keys_.size()) grow();
    const std::uint64_t p = print(id);
    for (std::size_t i = p & mask_;; i = (i + 1) & mask_) {
      if (prints_[i] == 0) {
        prints_[i] = p;
        keys_[i] = id;
        ++size_;
        return true;
      }
      if (prints_[i] == p && keys_[i] == id) return false;
    }
  }
  void clear() { *this = IdSet{}; }

 private:
  // Never 0, which marks a free slot.
  static std::uint64_t print(const Key& id) {
    std::uint64_t p;
    std::memcpy(&p, id.data(), sizeof p);
    return p | 1;
  }
  void grow() {
    IdSet bigger;
    const std::size_t n = std::max<std::size_t>(64, keys_.size() * 2);
    bigger.prints_.assign(n, 0);
    bigger.keys_.resize(n);
    bigger.mask_ = n - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (prints_[i] != 0) bigger.insert(keys_[i]);
    }
    *this = std::move(bigger);
  }

  std::vector<std::uint64_t> prints_;
  std::vector<Key> keys_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// The read marks the rows were made with, as ids (a mark that is not a lowercase message id
// matches no row).
struct ReadState {
  std::shared_ptr<const ReadLog> log;
  std::size_t applied = 0;
  IdSet ids;

  bool has(const Key& id) const { return ids.contains(id); }

  // Takes the marks up to the view's count. Returns the marks new to the state, or nothing when
  // they are another log's, so that every row is to be looked at again.
  std::optional<std::vector<std::string_view>> take(const ReadView& view) {
    bool reset = false;
    if (view.log != log || view.count < applied) {
      log = view.log;
      applied = 0;
      ids.clear();
      reset = true;
    }
    std::vector<std::string_view> fresh;
    for (std::size_t i = applied; i < view.count; ++i) {
      const std::string_view mark = view[i];
      auto key = lower_hex(mark);
      if (key && ids.insert(*key)) fresh.push_back(mark);
    }
    applied = view.count;
    if (reset) return std::nullopt;
    return fresh;
  }

  static std::optional<Key> lower_hex(std::string_view s) {
    // Each character's value, or 16 for one that is not a lowercase hex digit.
    static constexpr std::array<std::uint8_t, 256> kValue = [] {
      std::array<std::uint8_t, 256> t{};
      t.fill(16);
      for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
      for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
      return t;
    }();
    if (s.size() != 64) return std::nullopt;
    Key k{};
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint8_t hi = kValue[static_cast<unsigned char>(s[2 * i])];
      const std::uint8_t lo = kValue[static_cast<unsigned char>(s[2 * i + 1])];
      if ((hi | lo) & 16) return std::nullopt;
      k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return k;
  }
};

// The sender labels of one listing, each (sender, reply-to) pair worked out once.
class Labels {
 public:
  explicit Labels(const std::vector<store::ContactIdentity>& contacts) : contacts_(contacts) {}

  const std::string& of(const Key& sender, const std::optional<std::string>& reply_to) {
    auto [it, fresh] = cache_.try_emplace({sender, reply_to});
    if (fresh) {
      std::optional<std::string_view> rt;
      if (reply_to) rt = *reply_to;
      if (auto address = store::label_of(contacts_, sender, rt)) {
        it->second = std::move(*address);
      } else {
        it->second = "<" + crypto::b32(sender).substr(0, 20) + "\xE2\x80\xA6>";
      }
    }
    return it->second;
  }

 private:
  const std::vector<store::ContactIdentity>& contacts_;
  std::map<std::pair<Key, std::optional<std::string>>, std::string> cache_;
};

// The row of an envelope just opened.
RowRef new_row(Folder folder, const Entry& e, const Opening& o, const std::optional<std::string>& recipient,
               Labels& labels, const ReadState& read) {
  Row r;
  r.id = ops::b32_hex(e.id);
  r.from = folder == Folder::Sent ? recipient.value_or("") : labels.of(o.sender, o.reply_to);
  r.subject = o.subject;
  r.at = o.at;
  r.unread = !read.has(e.id);
  return std::make_shared<const Row>(std::move(r));
}

// An entry's row with the label as it is now, and the read state when `read` is given: the same
// row when neither changed. (A row made once keeps the read state it was made with: a read mark
// made since is given beside the rows, so that a mark never makes rows again.)
RowRef row_again(Folder folder, const Entry& e, Labels& labels, const ReadState* read) {
  const bool unread = read ? !read->has(e.id) : e.row->unread;
  const std::string& from = folder == Folder::Sent ? e.row->from : labels.of(e.sender, e.reply_to);
  if (e.row->unread == unread && e.row->from == from) return e.row;
  auto r = std::make_shared<Row>(*e.row);
  r->unread = unread;
  r->from = from;
  return r;
}

// The entry of a row just read, with its row when it opened or was taken over.
Entry entry_of(Folder folder, MailRow& r, Opened1& opened, Labels& labels, const ReadState& read) {
  Entry e{r.rowid, r.stored.id, r.stored.at, opened.print, false, {}, std::nullopt, nullptr};
  if (opened.earlier) {
    e.opened = true;
    e.sender = opened.earlier->sender;
    e.reply_to = opened.earlier->reply_to;
    e.row = opened.earlier->row;
    e.row = row_again(folder, e, labels, &read);
  } else if (opened.opening) {
    e.opened = true;
    e.sender = opened.opening->sender;
    e.row = new_row(folder, e, *opened.opening, r.stored.recipient, labels, read);
    e.reply_to = std::move(opened.opening->reply_to);
  }
  return e;
}

// What rows are made with: the contacts that name senders and the read marks. Read-only while a
// listing runs, so that the threads that open envelopes make their rows too.
struct RowMaker {
  const std::vector<store::ContactIdentity>& contacts;
  const ReadState& read;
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
  ReadState start_marks;  // the read marks as the starts count them (under start_mu)
  std::mutex given_mu;  // what was given, which listings and starts alike give from
  std::array<Given, 3> given;
  static Lister& instance() {
    static Lister* lister = new Lister;  // never destroyed: a task may still list while the process exits
    return *lister;
  }
};

// The folder a row of a table is listed in; none for an inbox row of another tier (only a file
// changed by hand holds one).
std::optional<Folder> folder_of(MailTable table, std::int64_t tier) {
  if (table == MailTable::Sent) return Folder::Sent;
  if (tier == 0) return Folder::Inbox;
  if (tier == 1) return Folder::Requests;
  return std::nullopt;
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
std::vector<Found> found_of(MailTable table, std::vector<MailRow>& rows, std::vector<Opened1>& opened,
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
      std::vector<Opened1> opened = openings(account, s->rows, false, earlier);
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

// The folder's list of rows again, one for every entry that opened. The rows of the entries
// before the first that changed are kept as they are, shared with the list before.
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

// A folder's messages in the order of the window's list, one at a time: the places of a start
// (those with no row left out) or the entries of a listing that opened, each with its place in
// the listing's order and its row (none for a row not known yet).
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

// The changes between two lists of the same folder, both in the listing's order, in one pass: a
// message on both sides stays (its row changed, or is known only now), one on one side only left
// or came.
template <class Before, class After>
RowChanges changes_between(Before before, After after) {
  RowChanges out;
  std::size_t i = 0, j = 0;
  std::size_t old_at = 0, new_at = 0;  // where the run being found starts
  auto flush = [&] {
    if (i > old_at || j > new_at) out.runs.push_back(RowRun{old_at, i - old_at, new_at, j - new_at});
  };
  while (!before.done() || !after.done()) {
    if (after.done() || (!before.done() && before.place() < after.place())) {
      before.next();  // left
      ++i;
    } else if (before.done() || after.place() < before.place()) {
      after.next();  // came
      ++j;
    } else {
      flush();
      const RowRef* was = before.row();
      const RowRef* now = after.row();
      if (was && now && *was != *now && **was != **now) out.changed.emplace_back(i, j);
      before.next();
      after.next();
      old_at = ++i;
      new_at = ++j;
    }
  }
  flush();
  return out;
}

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

// Looks at the store again for a complete memo: every row the store logged since (stored,
// updated or deleted) is dropped and read again as it is now, whatever its number, the rows above
// the highest number read are read, and envelopes that did not open are tried again. Returns
// false when the folders must be read whole instead.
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
        for (std::size_t n : folders_of(table)) {
          auto& entries = memo.folders[n]->entries;
          auto is_touched = [&](const Entry& e) { return touched[t].contains(e.rowid); };
          const auto first = std::find_if(entries.begin(), entries.end(), is_touched);
          if (first != entries.end()) {
            memo.folders[n]->changed(static_cast<std::size_t>(first - entries.begin()));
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
        std::vector<Opened1> opened = openings(account, again, true);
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
      held += memo.folders[n]->entries.size();
      for (const Entry& e : memo.folders[n]->entries) {
        if (!e.opened) retry.push_back(e.rowid);
      }
    }
    if (retry.empty()) continue;
    if (retry.size() > 256 && retry.size() > held / 4) return false;
    const auto table = static_cast<MailTable>(t);
    std::vector<MailRow> again = reader.mail_rows_at(table, retry, true);
    std::vector<Opened1> opened = openings(account, again, true);
    std::unordered_map<std::int64_t, std::size_t> by_row;  // the rows that opened now
    for (std::size_t i = 0; i < again.size(); ++i) {
      if (opened[i].ok()) by_row.emplace(again[i].rowid, i);
    }
    for (std::size_t n : folders_of(static_cast<MailTable>(t))) {
      auto& entries = memo.folders[n]->entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.opened) continue;
        if (auto it = by_row.find(e.rowid); it != by_row.end()) {
          e = entry_of(static_cast<Folder>(n), again[it->second], opened[it->second], labels, maker.read);
          memo.folders[n]->changed(i);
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
      if (auto at = merge_into(memo.folders[n]->entries, std::move(by_folder[n]))) {
        memo.folders[n]->changed(*at);
        dirty[n] = true;
      }
    }
  }
  return true;
}

// Every folder read whole. A table the store cannot read is read again a folder at a time, so
// that a folder the store cannot list is left out while the other is read.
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
        memo.folders[n] = FolderMemo{std::move(folders[n]), no_rows(), {}, 0, {}};
      } else {
        memo.folders[n].reset();
      }
    }
  }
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
  given.unlock();
  // Give back the pages of the envelopes just read, and of the listing before.
  if (whole) malloc_trim(0);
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
  // The read marks as ids, taken on a thread of their own while the places are read: every place
  // is counted read or unread, and the rows made read or not.
  ReadState& marks = lister.start_marks;
  std::optional<std::thread> marking;
  try {
    marking.emplace([&] { marks.take(read); });
  } catch (const std::system_error&) {
    marks.take(read);
  }
  struct Join {
    std::optional<std::thread>& t;
    ~Join() {
      if (t) t->join();
    }
  } join_marks{marking};
  // What was given before: the starts' openings are taken over, and a folder given whole already
  // is left to the listings.
  std::array<Given, 3> before;
  {
    std::lock_guard lock(lister.given_mu);
    for (std::size_t f = 0; f < 3; ++f) before[f] = lister.given[f].of(store);
  }

  struct Made {
    std::shared_ptr<Start> start;
    RowsRef rows;
    std::size_t total = 0;
    std::size_t unread = 0;
  };
  // Every place of each folder asked for; a folder the store cannot list is not given (the
  // listing that follows says why).
  std::array<std::optional<std::vector<MailPlace>>, 3> all;
  for (std::size_t f = 0; f < 3; ++f) {
    if (!folders[f] || before[f].whole()) continue;
    try {
      all[f] = f == 2 ? reader->places(MailTable::Sent) : reader->places(MailTable::Inbox, static_cast<std::uint8_t>(f));
    } catch (const Error&) {
    }
  }
  if (marking) {
    marking->join();
    marking.reset();
  }

  std::array<std::optional<Made>, 3> made;
  for (std::size_t f = 0; f < 3; ++f) {
    if (!all[f]) continue;
    const MailTable table = f == 2 ? MailTable::Sent : MailTable::Inbox;
    const Start* prev = before[f].start.get();
    try {
      auto start = std::make_shared<Start>();
      std::vector<MailPlace> places = std::move(*all[f]);
      const std::size_t count = places.size();
      // Opened: the first n places and the last `last`, and every place the start before had
      // opened that is still there, so that a row shown stays shown.
      std::size_t to = std::min(n, count);
      std::size_t from = count - std::min(last, count);
      if (prev) {
        std::unordered_set<Key, KeyHash> head, tail;
        for (std::size_t i = 0; i < prev->opened_to; ++i) head.insert(prev->places[i].id);
        for (std::size_t i = prev->opened_from; i < prev->places.size(); ++i) tail.insert(prev->places[i].id);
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
      if (from <= to) to = from = count;
      std::vector<std::int64_t> rowids;
      for (std::size_t i = 0; i < count; ++i) {
        if (i < to || i >= from) rowids.push_back(places[i].rowid);
      }
      std::sort(rowids.begin(), rowids.end());
      std::vector<MailRow> rows = reader->mail_rows_at(table, rowids, true);
      Earlier earlier;
      if (prev) {
        for (const Entry& e : prev->entries) earlier.add(e);
      }
      std::vector<Opened1> opened = openings(*account, rows, true, &earlier);
      std::unordered_map<std::int64_t, Entry> by_rowid;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        by_rowid.emplace(rows[i].rowid, entry_of(static_cast<Folder>(f), rows[i], opened[i], labels, marks));
      }
      std::vector<RowRef> shown;
      Made m;
      start->row_of.assign(count, Start::kUnknown);
      for (std::size_t i = 0; i < count; ++i) {
        if (i == to) start->unknown_at = shown.size();
        if (i >= to && i < from) continue;
        const MailPlace& p = places[i];
        auto it = by_rowid.find(p.rowid);
        if (it != by_rowid.end() && it->second.opened && it->second.id == p.id) {
          start->row_of[i] = static_cast<std::int32_t>(shown.size());
          shown.push_back(it->second.row);
        } else {
          // Does not open (or went since its place was read): no row, and not counted.
          start->row_of[i] = Start::kNoRow;
        }
        if (it != by_rowid.end()) start->entries.push_back(std::move(it->second));
      }
      if (to == count) start->unknown_at = shown.size();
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
      made[f] = std::move(m);
    } catch (const Error&) {
    }
  }

  FolderStarts out;
  std::lock_guard lock(lister.given_mu);
  for (std::size_t f = 0; f < 3; ++f) {
    Given& given = lister.given[f].of(store);
    // A folder given whole meanwhile, or a start that read the store later, stays as given.
    if (!made[f] || given.whole() || given.stamp > stamp) continue;
    Made& m = *made[f];
    FolderUpdate& u = out[f].update;
    u.base = given.rows->generation();
    u.changes = changes_between(StartCursor(given.start.get(), *given.rows), StartCursor(m.start.get(), *m.rows));
    u.rows = m.rows;
    u.read_count = read.count;
    u.listed = stamp;
    u.reading = FolderUpdate::Reading{m.total, m.unread, m.start->unknown_at};
    out[f].known = true;
    given = Given{m.rows, stamp, std::move(m.start), store.serial()};
  }
  return out;
}

void set_give_seam(std::function<void()> seam) { Lister::instance().give_seam = std::move(seam); }

void set_start_seam(std::function<void()> seam) { Lister::instance().start_seam = std::move(seam); }

void forget() {
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.mu);
  lister.memo = Memo{};
  lister.read = ReadState{};
  {
    std::lock_guard starting(lister.start_mu);
    lister.start_marks = ReadState{};
  }
  std::lock_guard given(lister.given_mu);
  lister.given = {};
}

std::uint64_t opened() { return g_opened.load(); }

std::uint64_t whole_reads() { return g_whole.load(); }

}  // namespace porvane::listing
