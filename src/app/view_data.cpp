#include "view_data.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "client_ops.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "parallel.hpp"

namespace porvane {

std::string_view store_name(Folder folder) {
  switch (folder) {
    case Folder::Inbox: return "inbox";
    case Folder::Requests: return "requests";
    case Folder::Sent: return "sent";
    case Folder::Drafts: return "drafts";
  }
  return "drafts";
}

std::string displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

namespace ops {
namespace {

// What a listing needs of an opened envelope. The sender label is not part of it: it depends on
// the contacts, which change.
struct Opening {
  Key sender{};
  std::int64_t at = 0;
  std::string subject;
  std::optional<std::string> reply_to;
};
using OpeningRef = std::shared_ptr<const Opening>;

std::atomic<std::uint64_t> g_opened{0};

// Names an envelope's exact bytes: its stored id, its length and a keyed 128-bit SipHash. The
// key is a random secret of this process, so nobody can make two envelopes collide on purpose.
struct Digest {
  Key id{};
  std::size_t size = 0;
  std::array<std::uint8_t, crypto_shorthash_siphashx24_BYTES> hash{};
  bool operator==(const Digest&) const = default;
};

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.hash.data(), sizeof h);
    return h;
  }
};

// Successful openings by the envelope's bytes, process-wide, for the whole mailbox. Opening is
// deterministic once it has succeeded: the result depends only on the envelope bytes and on the
// secret of the key the envelope names, and a later clock only makes the future-date check
// easier to pass. A hit is used only when the account still holds the key the envelope is
// addressed to. An entry goes when no listing refers to it any more (its envelope was deleted).
class OpenCache {
 public:
  static OpenCache& instance() {
    // Never destroyed: a background task may still list while the process exits.
    static OpenCache* cache = new OpenCache;
    return *cache;
  }

  Digest digest(const Stored& stored) const {
    Digest d;
    d.id = stored.id;
    d.size = stored.envelope.size();
    crypto_shorthash_siphashx24(d.hash.data(), stored.envelope.data(), stored.envelope.size(), key_.data());
    return d;
  }

  void find(const std::vector<Digest>& digests, std::vector<OpeningRef>& out) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      if (auto it = map_.find(digests[i]); it != map_.end()) out[i] = it->second;
    }
  }

  void add(const Digest& digest, OpeningRef opening) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(digest, std::move(opening));
  }

  // Drops the openings that nothing but the cache holds.
  void prune() {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }

  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }

 private:
  OpenCache() {
    crypto::ensure_sodium();
    crypto::random_bytes(key_.data(), key_.size());
  }

  std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> key_{};
  std::mutex mu_;
  std::unordered_map<Digest, OpeningRef, DigestHash> map_;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // ids are hashes already
    return h;
  }
};

// One envelope of a folder as the last listing saw it; `opening` is empty when it did not open.
struct Entry {
  Key id{};
  std::int64_t at = 0;
  std::optional<std::string> recipient;
  OpeningRef opening;
};

// A folder's envelopes in the store's order, and the highest row number among them.
struct FolderMemo {
  std::vector<Entry> entries;
  std::int64_t top = 0;
};

// What the last listing of a store found, and at which state of the store. While the mail
// epoch stays the same no stored row was deleted or changed, so an id that is still in its
// folder still names the same envelope and its opening is kept; while nothing at all changed,
// the folder is exactly as it was.
struct Memo {
  std::uint64_t serial = 0;
  std::pair<std::int64_t, std::int64_t> epoch{-1, -1};
  std::int64_t changes = -1;
  Key me{};
  std::uint32_t rotations = 0;
  std::array<std::optional<FolderMemo>, 3> folders;
};

// Listings run one at a time: one asked for while another runs waits, then finds what the
// other opened instead of opening the same envelopes again at the same time.
struct Lister {
  std::mutex mu;
  Memo memo;
  static Lister& instance() {
    static Lister* lister = new Lister;  // never destroyed, as the cache
    return *lister;
  }
};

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

// The sender label exactly as client::describe names it.
std::string label_of(const Store& store, const Key& sender, const std::optional<std::string>& reply_to) {
  std::optional<std::string_view> rt;
  if (reply_to) rt = *reply_to;
  if (auto address = store.address_of(sender, rt)) return std::move(*address);
  return "<" + crypto::b32(sender).substr(0, 20) + "\xE2\x80\xA6>";
}

Account derive_account(const Store& store, const Key& seed) {
  return Account::new_(seed, store.rotations());
}

// The stored envelope with this id in a folder, as Store::mail lists it, read by its id alone, so
// that opening one costs the same in a folder of any size.
std::optional<Stored> find_stored(const Store& store, Folder folder, const Key& id) {
  const bool sent = folder == Folder::Sent;
  const std::int64_t tier = folder == Folder::Requests ? 1 : 0;
  auto envelope = sent ? store.one<Bytes>("SELECT envelope FROM sent WHERE id = ?1", {id})
                       : store.one<Bytes>("SELECT envelope FROM inbox WHERE id = ?1 AND tier = ?2", {id, tier});
  if (!envelope) return std::nullopt;
  Stored s;
  s.id = id;
  s.envelope = std::move(*envelope);
  if (sent) {
    // Read as bytes, the text's own UTF-8.
    auto recipient = store.one<Bytes>("SELECT CAST(recipient AS BLOB) FROM sent WHERE id = ?1", {id});
    if (!recipient) return std::nullopt;  // deleted in between
    s.recipient.emplace(recipient->begin(), recipient->end());
  } else {
    auto kept = store.one<std::int64_t>("SELECT kept FROM inbox WHERE id = ?1 AND tier = ?2", {id, tier});
    if (!kept) return std::nullopt;  // deleted in between
    s.kept = *kept != 0;
  }
  return s;
}

// The openings of these envelopes, in their order: remembered ones from the cache, the others
// opened now; one that does not open stays empty. Each opening is an agreement and a
// verification, so the envelopes not seen before (at start, all of them, and the window waits
// for them) are shared out over every core.
std::vector<OpeningRef> openings(const Account& account, const std::vector<Stored>& mail) {
  constexpr std::size_t THREADS = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t PER_THREAD = 64;
  OpenCache& cache = OpenCache::instance();
  std::vector<Digest> digests;
  digests.reserve(mail.size());
  for (const auto& stored : mail) digests.push_back(cache.digest(stored));
  std::vector<OpeningRef> opened(mail.size());
  cache.find(digests, opened);
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (opened[i] && !addressed_to(account, mail[i])) opened[i].reset();
    if (!opened[i]) misses.push_back(i);
  }
  if (misses.empty()) return opened;
  const std::int64_t now = store::now();
  g_opened += misses.size();
  const std::thread::id caller = std::this_thread::get_id();
  auto fresh = parallel::map(misses.size(), THREADS, PER_THREAD, [&](std::size_t k) -> OpeningRef {
    // The helper threads yield to the window's thread, which shows the card meanwhile.
    thread_local bool yielding = false;
    if (!yielding && std::this_thread::get_id() != caller) {
      yielding = true;
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 4);
    }
    try {
      return std::make_shared<const Opening>(open_envelope(account, mail[misses[k]], now));
    } catch (const Error&) {
      return nullptr;  // an envelope that does not open gets no row
    }
  });
  for (std::size_t k = 0; k < misses.size(); ++k) {
    if (fresh[k]) cache.add(digests[misses[k]], fresh[k]);
    opened[misses[k]] = std::move(fresh[k]);
  }
  return opened;
}

Entry entry_of(const Stored& s, OpeningRef opening) {
  return Entry{s.id, s.at, s.recipient, std::move(opening)};
}

// Every envelope of a folder read and opened (through the cache).
std::vector<Entry> list_whole(const Account& account, const std::vector<Stored>& mail) {
  std::vector<OpeningRef> opened = openings(account, mail);
  std::vector<Entry> out;
  out.reserve(mail.size());
  for (std::size_t i = 0; i < mail.size(); ++i) out.push_back(entry_of(mail[i], std::move(opened[i])));
  return out;
}

std::int64_t top_row(const Store& store, Folder folder) {
  return *store.one<std::int64_t>(folder == Folder::Sent ? "SELECT coalesce(max(rowid), 0) FROM sent"
                                                         : "SELECT coalesce(max(rowid), 0) FROM inbox");
}

// Every envelope of a folder read and opened (through the cache). The highest row number is
// read first: a row stored meanwhile is then looked at again, never missed.
FolderMemo read_whole(const Store& store, const Account& account, Folder folder) {
  FolderMemo f;
  f.top = top_row(store, folder);
  f.entries = list_whole(account, store.mail(store_name(folder)));
  return f;
}

// A folder listed again with what the last listing found: envelopes it opened keep their
// openings; only the others (new ones, and ones that did not open) are read and opened.
// `whole` tells that the folder had to be read whole.
FolderMemo list_again(const Store& store, const Account& account, Folder folder, FolderMemo known, bool unchanged,
                      bool& whole) {
  const std::string_view name = store_name(folder);
  FolderMemo now;
  if (unchanged) {
    now = std::move(known);
  } else {
    // Only rows stored since can be new: both lists are in the store's order (time, then id),
    // so one walk merges them; a row already known keeps its entry.
    std::vector<MailRef> fresh = store.mail_refs(name, known.top);
    now.top = known.top;
    now.entries.reserve(known.entries.size() + fresh.size());
    std::size_t k = 0;
    auto key = [](const auto& e) { return std::tie(e.at, e.id); };
    for (MailRef& r : fresh) {
      now.top = std::max(now.top, r.rowid);
      while (k < known.entries.size() && key(known.entries[k]) < key(r)) now.entries.push_back(std::move(known.entries[k++]));
      if (k < known.entries.size() && key(known.entries[k]) == key(r)) continue;
      now.entries.push_back(Entry{r.id, r.at, std::move(r.recipient), nullptr});
    }
    while (k < known.entries.size()) now.entries.push_back(std::move(known.entries[k++]));
  }
  std::vector<Key> missing;
  for (const Entry& e : now.entries) {
    if (!e.opening) missing.push_back(e.id);
  }
  if (missing.empty()) return now;
  // Reading a few envelopes by id costs a look-up each; many are cheaper read in one sweep.
  if (missing.size() > now.entries.size() / 4) {
    whole = true;
    return read_whole(store, account, folder);
  }
  std::vector<Stored> mail = store.mail_with(name, missing);
  std::vector<OpeningRef> opened = openings(account, mail);
  std::unordered_map<Key, OpeningRef, KeyHash> by_id;
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (opened[i]) by_id.emplace(mail[i].id, std::move(opened[i]));
  }
  for (Entry& e : now.entries) {
    if (e.opening) continue;
    if (auto it = by_id.find(e.id); it != by_id.end()) e.opening = it->second;
  }
  return now;
}

// The read marks as a hash set over the caller's texts: a listing asks once per row.
class ReadIndex {
 public:
  explicit ReadIndex(const ReadSet& read) {
    ids_.reserve(read.size());
    for (const std::string& id : read) ids_.insert(id);
  }
  bool contains(std::string_view id) const { return ids_.contains(id); }

 private:
  std::unordered_set<std::string_view> ids_;
};

// The rows of one folder's envelopes, given their openings.
std::vector<Row> rows_of(const Store& store, Folder folder, const ReadIndex& read, const std::vector<Entry>& entries) {
  // Within one listing the label of a (sender, reply-to) pair is asked of the store once.
  std::map<std::pair<Key, std::optional<std::string>>, std::optional<std::string>> labels;
  std::vector<Row> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    if (!e.opening) continue;
    const Opening& o = *e.opening;
    Row row;
    row.id = b32_hex(e.id);
    if (folder == Folder::Sent) {
      row.from = e.recipient.value_or("");
    } else {
      auto [it, fresh] = labels.try_emplace({o.sender, o.reply_to});
      if (fresh) {
        try {
          it->second = label_of(store, o.sender, o.reply_to);
        } catch (const Error&) {
          it->second.reset();  // as if the envelope had not opened
        }
      }
      if (!it->second) continue;
      row.from = *it->second;
    }
    row.subject = o.subject;
    row.at = o.at;
    row.unread = !read.contains(row.id);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

void clear_open_cache() {
  OpenCache::instance().clear();
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.mu);
  lister.memo = Memo{};
}

std::uint64_t envelopes_opened() { return g_opened.load(); }

std::vector<Row> rows(const Store& store, const Account& account, Folder folder, const ReadSet& read,
                      const std::vector<Stored>& mail) {
  return rows_of(store, folder, ReadIndex(read), list_whole(account, mail));
}

Outcome<FolderLists> lists(const Store& store, const Key& seed, const ReadSet& read) {
  std::optional<Account> account;
  std::uint32_t rotations = 0;
  try {
    rotations = store.rotations();
    account.emplace(Account::new_(seed, rotations));
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
  Lister& lister = Lister::instance();
  std::lock_guard lock(lister.mu);
  Memo& memo = lister.memo;
  // The state of the store before it is read: a change while it is read shows next time.
  std::pair<std::int64_t, std::int64_t> epoch{-1, -1};
  std::int64_t changes = -1;
  bool known = false;
  try {
    epoch = store.mail_epoch();
    changes = store.changes();
    known = memo.serial == store.serial() && memo.epoch == epoch && memo.me == account->me().key() &&
            memo.rotations == rotations;
  } catch (const Error&) {
    known = false;
  }
  if (!known) memo = Memo{};
  const bool unchanged = known && memo.changes == changes;
  const ReadIndex index(read);
  FolderLists out;
  bool whole = false;
  for (Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
    const auto n = static_cast<std::size_t>(folder);
    std::optional<FolderMemo> before = std::move(memo.folders[n]);
    memo.folders[n].reset();
    try {
      FolderMemo listed;
      if (before) {
        listed = list_again(store, *account, folder, std::move(*before), unchanged, whole);
      } else {
        // One folder at a time: only one folder's envelopes are held at once.
        listed = read_whole(store, *account, folder);
        whole = true;
      }
      out[n] = rows_of(store, folder, index, listed.entries);
      memo.folders[n] = std::move(listed);
    } catch (const Error&) {
      out[n].clear();  // a folder the store cannot list is shown empty
    }
  }
  memo.serial = store.serial();
  memo.epoch = epoch;
  memo.changes = changes;
  memo.me = account->me().key();
  memo.rotations = rotations;
  if (whole) {
    // Forget the openings of deleted envelopes, and give back the pages of the envelopes just
    // read (only after a whole read: pages given back are faulted in again by the next rows).
    OpenCache::instance().prune();
    malloc_trim(0);
  }
  return out;
}

std::vector<Contact> contacts(const std::vector<store::ContactRow>& rows) {
  std::vector<Contact> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Contact c;
    c.address = r.address;
    c.key = crypto::b32(r.key);
    c.fingerprint = crypto::fingerprint(r.key);
    c.verified = r.verified;
    if (r.accepted) c.accepted = *r.accepted == 1;
    out.push_back(std::move(c));
  }
  return out;
}

Outcome<Snapshot> snapshot(const Store& store, const Key& seed, const ReadSet& read) {
  auto listed = lists(store, seed, read);
  if (!listed) return Failure{listed.failure()};
  auto snap = card(store, seed);
  if (!snap) return snap;
  snap.value().lists = std::move(listed).value();
  return snap;
}

Outcome<Snapshot> card(const Store& store, const Key& seed) {
  Snapshot snap;
  try {
    snap.contacts = contacts(store.contact_rows());
    for (auto& pin : store.pins()) snap.pins.emplace_back(std::move(pin.host_key), pin.key);
    const std::uint32_t rotations = store.rotations();
    const Account account = Account::new_(seed, rotations);
    if (auto address = store.account()) snap.who.address = address->short_();
    const Key& me = account.me().key();
    snap.who.key = crypto::b32(me);
    snap.who.fingerprint = crypto::fingerprint(me);
    snap.who.rotations = rotations;
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
  return snap;
}

Outcome<OpenedMsg> open(const Store& store, const Key& seed, std::string_view id, Folder folder) {
  auto wanted = hex32(id);
  if (!wanted) return Failure{wanted.failure()};
  try {
    const Account account = derive_account(store, seed);
    const std::optional<Stored> it = find_stored(store, folder, wanted.value());
    if (!it) return Failure{"message not found"};
    client::Description d = client::describe(store, account, it->envelope);
    OpenedMsg m;
    m.id = std::string(id);
    m.from = folder == Folder::Sent ? it->recipient.value_or("") : std::move(d.from);
    m.subject = std::move(d.subject);
    m.body = std::move(d.body);
    m.key = crypto::b32(d.sender);
    for (auto& [key, value] : d.headers) {
      if (key == "accept" || key == "subject") continue;
      if (key == "reply-to") {
        m.reply_to = value;
        continue;
      }
      m.headers.emplace_back(key, std::move(value));
    }
    m.at = d.sent_at;
    m.kept = it->kept;
    return m;
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
}

}  // namespace ops
}  // namespace porvane
