#pragma once
// The openings of stored envelopes, and what a listing keeps of each envelope: its place, the
// print of its bytes and its row, which a later listing or start takes over rather than open
// the envelope again.
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bytes.hpp"
#include "mail_reader.hpp"
#include "rows.hpp"
#include "store.hpp"

namespace porvane::listing::detail {

// What a listing needs of an opened envelope. The sender label is not part of it: it depends on
// the contacts, which change.
struct Opening {
  Key sender{};
  std::int64_t at = 0;
  std::string subject;
  std::optional<std::string> reply_to;
};

// How many envelopes listings have opened in this process.
extern std::atomic<std::uint64_t> g_opened;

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

// A thread that opens envelopes for a listing yields to the window's thread, which shows what is
// known meanwhile.
void yield_to_the_window();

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

inline bool before(const Entry& a, const Entry& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); }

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
struct EnvelopeOpening {
  std::optional<Opening> opening;
  const Entry* earlier = nullptr;
  Print print;
  bool ok() const { return opening || earlier; }
};

// The openings of these rows' envelopes, in their order: earlier ones taken over, the others
// opened now, on every core when `spread`; one that does not open has none.
std::vector<EnvelopeOpening> openings(const Account& account, const std::vector<MailRow>& rows, bool spread,
                                      const Earlier* earlier = nullptr);

}  // namespace porvane::listing::detail
