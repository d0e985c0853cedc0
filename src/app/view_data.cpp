#include "view_data.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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

// Successful openings, process-wide. Opening is deterministic once it has succeeded: the result
// depends only on the envelope bytes and on the secret of the key the envelope names, and a
// later clock only makes the future-date check easier to pass. A hit is used only when the
// account still holds the key the envelope is addressed to.
//
// Bounded by two generations: lookups promote into the current one, and when the current one
// is full it becomes the previous one and the old previous one is dropped.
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

  // Fills out[i] for each digest found; returns how many were found.
  std::size_t find(const std::vector<Digest>& digests, std::vector<std::optional<Opening>>& out) {
    std::lock_guard lock(mu_);
    std::size_t found = 0;
    for (std::size_t i = 0; i < digests.size(); ++i) {
      if (auto it = current_.find(digests[i]); it != current_.end()) {
        out[i] = it->second;
        ++found;
      } else if (auto old = previous_.find(digests[i]); old != previous_.end()) {
        out[i] = old->second;
        Opening moved = std::move(old->second);
        previous_.erase(old);
        put(digests[i], std::move(moved));
        ++found;
      }
    }
    return found;
  }

  void add(const Digest& digest, const Opening& opening) {
    std::lock_guard lock(mu_);
    put(digest, opening);
  }

  void clear() {
    std::lock_guard lock(mu_);
    current_.clear();
    previous_.clear();
    current_bytes_ = 0;
  }

 private:
  static constexpr std::size_t GENERATION_ENTRIES = 32768;
  static constexpr std::size_t GENERATION_BYTES = 16u << 20;

  OpenCache() {
    crypto::ensure_sodium();
    crypto::random_bytes(key_.data(), key_.size());
  }

  static std::size_t cost(const Opening& o) {
    return sizeof(Digest) + sizeof(Opening) + o.subject.size() + (o.reply_to ? o.reply_to->size() : 0);
  }

  void put(const Digest& digest, Opening opening) {
    if (current_.size() >= GENERATION_ENTRIES || current_bytes_ >= GENERATION_BYTES) {
      previous_ = std::move(current_);
      current_.clear();
      current_bytes_ = 0;
    }
    current_bytes_ += cost(opening);
    current_.insert_or_assign(digest, std::move(opening));
  }

  std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> key_{};
  std::mutex mu_;
  std::unordered_map<Digest, Opening, DigestHash> current_;
  std::unordered_map<Digest, Opening, DigestHash> previous_;
  std::size_t current_bytes_ = 0;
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

// The stored envelope with this id in a folder, as Store::mail lists it. A received message is
// read by its id alone, so opening one costs the same in a folder of any size.
std::optional<Stored> find_stored(const Store& store, Folder folder, const Key& id) {
  if (folder == Folder::Sent) {
    std::vector<Stored> mail = store.mail(store_name(folder));
    auto it = std::find_if(mail.begin(), mail.end(), [&](const Stored& s) { return s.id == id; });
    if (it == mail.end()) return std::nullopt;
    return std::move(*it);
  }
  const std::int64_t tier = folder == Folder::Requests ? 1 : 0;
  auto envelope = store.one<Bytes>("SELECT envelope FROM inbox WHERE id = ?1 AND tier = ?2", {id, tier});
  if (!envelope) return std::nullopt;
  auto kept = store.one<std::int64_t>("SELECT kept FROM inbox WHERE id = ?1 AND tier = ?2", {id, tier});
  if (!kept) return std::nullopt;  // deleted in between
  Stored s;
  s.id = id;
  s.envelope = std::move(*envelope);
  s.kept = *kept != 0;
  return s;
}

// The openings of a folder's envelopes, in their order: remembered ones from the cache, the
// others opened now; one that does not open stays empty. Each opening is an agreement and a
// verification, so the envelopes a listing has not seen before (at start, all of them, and the
// window waits for them) are shared out over every core.
std::vector<std::optional<Opening>> openings(const Account& account, const std::vector<Stored>& mail) {
  constexpr std::size_t THREADS = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t PER_THREAD = 64;
  OpenCache& cache = OpenCache::instance();
  std::vector<Digest> digests;
  digests.reserve(mail.size());
  for (const auto& stored : mail) digests.push_back(cache.digest(stored));
  std::vector<std::optional<Opening>> opened(mail.size());
  cache.find(digests, opened);
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (opened[i] && !addressed_to(account, mail[i])) opened[i].reset();
    if (!opened[i]) misses.push_back(i);
  }
  if (misses.empty()) return opened;
  const std::int64_t now = store::now();
  auto fresh = parallel::map(misses.size(), THREADS, PER_THREAD, [&](std::size_t k) -> std::optional<Opening> {
    try {
      return open_envelope(account, mail[misses[k]], now);
    } catch (const Error&) {
      return std::nullopt;  // an envelope that does not open gets no row
    }
  });
  for (std::size_t k = 0; k < misses.size(); ++k) {
    if (fresh[k]) cache.add(digests[misses[k]], *fresh[k]);
    opened[misses[k]] = std::move(fresh[k]);
  }
  return opened;
}

// The rows of one folder's envelopes, given their openings.
std::vector<Row> rows_of(const Store& store, Folder folder, const ReadSet& read, const std::vector<Stored>& mail,
                         std::vector<std::optional<Opening>>& opened) {
  // Within one listing the label of a (sender, reply-to) pair is asked of the store once.
  std::map<std::pair<Key, std::optional<std::string>>, std::optional<std::string>> labels;
  std::vector<Row> out;
  out.reserve(mail.size());
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (!opened[i]) continue;
    Opening& o = *opened[i];
    Row row;
    row.id = b32_hex(mail[i].id);
    if (folder == Folder::Sent) {
      row.from = mail[i].recipient.value_or("");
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
    row.subject = std::move(o.subject);
    row.at = o.at;
    row.unread = !read.contains(row.id);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

void clear_open_cache() { OpenCache::instance().clear(); }

std::vector<Row> rows(const Store& store, const Account& account, Folder folder, const ReadSet& read,
                      const std::vector<Stored>& mail) {
  auto opened = openings(account, mail);
  return rows_of(store, folder, read, mail, opened);
}

Outcome<FolderLists> lists(const Store& store, const Key& seed, const ReadSet& read) {
  std::optional<Account> account;
  try {
    account.emplace(derive_account(store, seed));
  } catch (const Error& e) {
    return Failure{explain(e)};
  }
  FolderLists out;
  // One folder at a time: only one folder's envelopes are held at once.
  for (Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
    std::vector<Stored> mail;
    try {
      mail = store.mail(store_name(folder));
    } catch (const Error&) {
      continue;  // a folder the store cannot list is shown empty
    }
    out[static_cast<std::size_t>(folder)] = rows(store, *account, folder, read, mail);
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
  Snapshot snap;
  auto listed = lists(store, seed, read);
  if (!listed) return Failure{listed.failure()};
  snap.lists = std::move(listed).value();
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
