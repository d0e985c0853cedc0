// Fetching the own mailbox, deleting on the server, and describing a stored envelope.
#include <algorithm>
#include <exception>
#include <set>
#include <variant>

#include "client.hpp"
#include "client_ops.hpp"
#include "client_ops_detail.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "parallel.hpp"
#include "text.hpp"

namespace porvane::client {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 prefix at s[i] (1 to 4), or the length of its maximal
// ill-formed subpart as a negative number, so that each ill-formed subpart becomes one U+FFFD.
int utf8_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= s.size()) return -k;
    const std::uint8_t c = b(at);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return length;
}

std::optional<std::string_view> header(const HeaderMap& headers, const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct Position {
  std::uint64_t time = 0;
  Key id{};
};

// Whether the batch holds an id not handed out before in this run. A server that ignores the
// cursor sends the same entries again; no order of the server's is assumed. A body that cannot
// be read that far counts as new: the entry-by-entry pass then meets the fault at its place.
bool brings_new(ByteView body, const std::set<Key>& handed_out) {
  try {
    BodyReader r(body);
    const std::uint16_t count = r.u16();
    for (unsigned i = 0; i < count; ++i) {
      if (!handed_out.contains(r.key())) return true;
      r.u64();
      r.u8();
      r.take(r.u32());
    }
    return false;
  } catch (const Error&) {
    return true;
  }
}

// One entry that was read, checked and opened, waiting to be stored with its batch.
struct Arrived {
  Key id{};
  Bytes envelope;
  std::uint64_t time = 0;
  std::uint8_t tier = 0;
  Key sender{};
  std::optional<Key> token;
  std::optional<std::string> reply_to;
};

// What checking and opening one entry gives: the entry to store, or why it is refused.
using Checked = std::variant<Arrived, Rejected>;

Checked check_and_open(const Account& account, FetchEntry& entry) {
  if (message::message_id(entry.envelope) != entry.id) return Rejected{"id does not match the envelope", entry.id};
  Opened opened;
  try {
    opened = message::unseal(account.identities, entry.envelope, store::now());
  } catch (const Error& e) {
    return Rejected{e.display(), entry.id};
  }
  const auto [headers, body] = message::parse_frontmatter(lossy_text(opened.body));
  Arrived a{entry.id, std::move(entry.envelope), entry.time, entry.tier, opened.sender,
            message::accept_field(headers), std::nullopt};
  if (const auto reply_to = header(headers, "reply-to")) a.reply_to = std::string(*reply_to);
  return a;
}

// Opening an envelope (an agreement and a signature check) costs far more than storing it, so a
// batch is opened on a few threads at once; the results keep the entries' order. Anything one
// of them throws (a Fatal) is thrown here once all have finished.
std::vector<Checked> open_all(const Account& account, std::vector<FetchEntry>& entries) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 8;  // fewer entries than this are not worth a thread
  return parallel::map(entries.size(), kThreads, kPerThread,
                       [&](std::size_t i) { return check_and_open(account, entries[i]); });
}

// Stores a batch in one transaction and returns the ids to acknowledge. Only the store's work
// runs under its lock; opening the envelopes happened before. When a statement fails, the rows
// stored before it are committed and the failure ends the run with nothing acknowledged.
std::vector<Key> store_batch(const Store& store, const std::vector<Arrived>& arrived, bool keep, Fetched& result) {
  std::vector<Key> acknowledged;
  if (arrived.empty()) return acknowledged;
  store.transaction([&] {
    for (const Arrived& a : arrived) {
      if (!store.seen(a.id)) {
        // The token goes first: the inbox row also marks the id as seen, after which a later
        // run would only acknowledge the entry.
        if (a.token) {
          if (const auto sender = store.address_of(a.sender, a.reply_to)) store.save_token(*sender, *a.token);
        }
        store.store_inbox(a.id, a.envelope, static_cast<std::int64_t>(a.time), a.tier & 1, keep);
        ++result.stored;
      }
      acknowledged.push_back(a.id);
    }
  });
  return acknowledged;
}

bool cancelled(const FetchOptions& options) {
  return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

}  // namespace

std::string lossy_text(ByteView bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const int step = utf8_step(s, i);
    if (step > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      out.append(REPLACEMENT);
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

Fetched fetch_with(const Store& store, const Account& account, const FetchOptions& options) {
  const std::optional<Address> own = store.account();
  if (!own) throw Error::NotRegistered();
  const Address server = detail::dialled(*own, options.dial);
  if (options.reset) store.set_cursor(0, Key{});
  Position cursor;
  if (options.keep) {
    const store::Cursor stored = store.cursor();
    cursor = {static_cast<std::uint64_t>(stored.time), stored.id};
  }

  Fetched result;
  result.deleted = !options.keep;
  std::set<Key> handed_out;  // every id the server gave in this run

  try {
    Session session = connect(store, server, true, options.timeout, options.cancel);
    Transport& transport = *session.transport;
    detail::authenticate_with_store(transport, server.user, account, store);

    while (true) {
      if (cancelled(options)) {
        result.cancelled = true;
        break;
      }
      const Response response = transport.request(command::FETCH, fetch_payload(cursor.time, cursor.id));
      error::expect_ok(response.status, op::FETCH);
      FetchReader reader(response.body);
      if (reader.count() == 0) break;
      if (!brings_new(response.body, handed_out)) break;

      // Read, check and open the entries first, then store them together: one commit per batch,
      // and that commit comes before the batch is acknowledged.
      std::vector<FetchEntry> entries;
      std::exception_ptr failure;
      try {
        for (unsigned i = 0; i < reader.count(); ++i) {
          if (cancelled(options)) {
            result.cancelled = true;
            break;
          }
          entries.push_back(reader.next());
          ++result.fetched;
          cursor = {entries.back().time, entries.back().id};
          handed_out.insert(entries.back().id);
        }
        if (!result.cancelled) reader.done();
      } catch (const Error&) {
        failure = std::current_exception();  // what was read before the fault is still stored
      }
      std::vector<Arrived> arrived;
      for (Checked& c : open_all(account, entries)) {
        if (auto* r = std::get_if<Rejected>(&c)) {
          result.rejected.push_back(std::move(*r));
        } else {
          arrived.push_back(std::move(std::get<Arrived>(c)));
        }
      }
      const std::vector<Key> acknowledged = store_batch(store, arrived, options.keep, result);
      if (failure) std::rethrow_exception(failure);

      if (options.keep) {
        store.set_cursor(static_cast<std::int64_t>(cursor.time), cursor.id);
      } else if (!acknowledged.empty()) {
        delete_ids(transport, acknowledged);
      }
      if (result.cancelled) break;
    }
    session.close();
  } catch (const Cancelled&) {
    // The flag ended a wait on the network. What was stored stays stored; the batch being
    // acknowledged when it came was stored before, so a later run acknowledges it again. The
    // connection is dropped without a shutdown: its state is unknown.
    result.cancelled = true;
  }

  if (!options.keep) store.set_cursor(0, Key{});
  return result;
}

std::uint16_t delete_(const Store& store, const Account& account, std::span<const Key> ids,
                      const std::optional<std::string>& dial, std::uint64_t timeout) {
  const std::optional<Address> own = store.account();
  if (!own) throw Error::NotRegistered();
  const Address server = detail::dialled(*own, dial);
  Session session = connect(store, server, true, timeout);
  detail::authenticate_with_store(*session.transport, server.user, account, store);
  const std::uint16_t count = delete_ids(*session.transport, ids);
  session.close();
  return count;
}

Description describe(const Store& store, const Account& account, ByteView envelope) {
  const Opened opened = message::unseal(account.identities, envelope, store::now());
  auto [headers, body] = message::parse_frontmatter(lossy_text(opened.body));
  Description d;
  if (auto from = store.address_of(opened.sender, header(headers, "reply-to"))) {
    d.from = std::move(*from);
  } else {
    d.from = "<" + crypto::b32(opened.sender).substr(0, 20) + "\xE2\x80\xA6>";
  }
  if (const auto subject = header(headers, "subject")) d.subject = std::string(*subject);
  d.body = std::move(body);
  d.sender = opened.sender;
  d.sent_at = opened.at;
  d.headers = std::move(headers);
  return d;
}

}  // namespace porvane::client
