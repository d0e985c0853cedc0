#pragma once
// The read marks as a listing holds them: message ids in a set made for many lookups.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "files.hpp"

namespace porvane::listing::detail {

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
  std::size_t bytes() const { return prints_.capacity() * sizeof(std::uint64_t) + keys_.capacity() * sizeof(Key); }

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

}  // namespace porvane::listing::detail
