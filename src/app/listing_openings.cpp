/*
 * Builds what a listing keeps of each stored envelope. openings prints every envelope's bytes and
 * reuses an Earlier entry when the id and print match and the account still holds the addressed
 * key. It opens the rest now, serially or through parallel::map. open_one turns an Error into an
 * empty result, and yield_to_the_window lowers each worker thread's priority once.
 */
#include "listing_openings.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "client_ops.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "message.hpp"
#include "parallel.hpp"

namespace porvane::listing::detail {

std::atomic<std::uint64_t> g_opened{0};

namespace {

Print print_of(const Bytes& envelope) {
  // The key is made once per process on first use, so prints are comparable only between listings
  // of the same run.
  static const auto key = [] {
    crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> k{};
    crypto::random_bytes(k.data(), k.size());
    return k;
  }();
  Print p;
  // Lengths above UINT32_MAX are clamped in the size field; the hash still covers every byte.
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
  // Envelopes shorter than 37 bytes cannot hold the compared key bytes and are never counted as
  // addressed to the account.
  if (stored.envelope.size() < 37) return false;
  for (const auto& identity : account.identities) {
    if (std::equal(identity.key().begin(), identity.key().end(), stored.envelope.begin() + 5)) return true;
  }
  return false;
}

std::optional<Opening> open_one(const Account& account, const Stored& stored, std::int64_t now) {
  try {
    return open_envelope(account, stored, now);
  } catch (const Error&) {
    return std::nullopt;  // an envelope that does not open gets no row
  }
}

}  // namespace

void yield_to_the_window() {
  // The flag is per thread, so each thread calls setpriority at most once; gettid makes it lower
  // only the calling thread, not the whole process.
  thread_local bool yielding = false;
  if (yielding) return;
  yielding = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 4);
}

std::vector<EnvelopeOpening> openings(const Account& account, const std::vector<MailRow>& rows, bool spread,
                                      const Earlier* earlier) {
  std::vector<EnvelopeOpening> opened(rows.size());
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    opened[i].print = print_of(rows[i].stored.envelope);
    // An earlier entry is taken only when the key is still held, so an envelope whose key was
    // dropped is opened again.
    if (earlier && addressed_to(account, rows[i].stored)) {
      opened[i].earlier = earlier->find(rows[i].stored.id, opened[i].print);
    }
    if (!opened[i].earlier) misses.push_back(i);
  }
  if (misses.empty()) return opened;
  // One clock reading serves every opening of this call.
  const std::int64_t now = store::now();
  g_opened += misses.size();
  if (spread) {
    const std::thread::id caller = std::this_thread::get_id();
    auto fresh = parallel::map(misses.size(), std::numeric_limits<std::size_t>::max(), 64, [&](std::size_t k) {
      // The calling thread may run some of the work itself and keeps its priority; only other
      // threads yield.
      if (std::this_thread::get_id() != caller) yield_to_the_window();
      return open_one(account, rows[misses[k]].stored, now);
    });
    // fresh[k] belongs to row misses[k]: with three rows and only row 1 taken over, misses is {0,
    // 2}, so fresh[1] lands in opened[2].
    for (std::size_t k = 0; k < misses.size(); ++k) opened[misses[k]].opening = std::move(fresh[k]);
  } else {
    for (std::size_t i : misses) opened[i].opening = open_one(account, rows[i].stored, now);
  }
  return opened;
}

}  // namespace porvane::listing::detail
