#include "rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <unordered_map>

namespace porvane {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// A slot of the index whose row has left: a search goes on past it.
constexpr std::uint32_t kLeft = UINT32_MAX;

std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

// A message in a list: its id and which of the rows with that id it is.
struct MsgKey {
  std::string_view id;
  std::uint32_t occurrence = 0;
  bool operator==(const MsgKey&) const = default;
};

struct MsgKeyHash {
  std::size_t operator()(const MsgKey& k) const { return hash_of(k.id) ^ (std::size_t{k.occurrence} * 0x9E3779B97F4A7C15ull); }
};

MsgKey key_at(const FolderRows& rows, std::size_t i) { return MsgKey{rows[i].id, rows.occurrence(i)}; }

bool same_message(const FolderRows& a, std::size_t i, const FolderRows& b, std::size_t j) {
  if (a.occurrence(i) != b.occurrence(j)) return false;
  return a.ref(i) == b.ref(j) || a[i].id == b[j].id;
}

}  // namespace

namespace {
const std::shared_ptr<const std::vector<RowRef>>& no_block() {
  static const auto empty = std::make_shared<const std::vector<RowRef>>();
  return empty;
}
}  // namespace

FolderRows::FolderRows() : head_(no_block()), generation_(++g_generation) {}

FolderRows::FolderRows(const std::vector<Row>& rows) : FolderRows([&] {
    std::vector<RowRef> refs;
    refs.reserve(rows.size());
    for (const Row& r : rows) refs.push_back(std::make_shared<const Row>(r));
    return refs;
  }()) {}

FolderRows::FolderRows(std::vector<RowRef> rows)
    : head_(std::make_shared<const std::vector<RowRef>>(std::move(rows))), head_n_(head_->size()),
      generation_(++g_generation) {
  build();
}

FolderRows::FolderRows(const FolderRows& before, std::vector<RowRef> rows)
    : head_(std::make_shared<const std::vector<RowRef>>(std::move(rows))), head_n_(head_->size()),
      generation_(++g_generation) {
  // New mail comes after the rows that were: their index and count are taken over, and only the
  // new rows are looked at, so new mail in a large folder costs what came. A row made again
  // under its id (a read mark, a new name) keeps its place in the index.
  const std::size_t k = before.size();
  bool extends = k > 0 && k <= size() && !before.repeats() && std::bit_ceil(size() * 2) == before.slots_.size();
  std::size_t unread = before.unread_;
  for (std::size_t i = 0; extends && i < k; ++i) {
    const RowRef& was = before.ref(i);
    const RowRef& now = ref(i);
    if (was == now) continue;
    extends = was->id == now->id;
    unread = unread - (was->unread ? 1 : 0) + (now->unread ? 1 : 0);
  }
  if (!extends) {
    if (!follow(before)) build();
    return;
  }
  slots_ = before.slots_;
  left_ = before.left_;
  unread_ = unread;
  for (std::size_t i = k; i < size(); ++i) unread_ += ref(i)->unread ? 1 : 0;
  if (!index_from(k).empty()) build();
}

FolderRows::FolderRows(const FolderRows& before, std::size_t keep, std::vector<RowRef> tail)
    : head_(before.head_), head_n_(std::min(keep, before.head_n_)), generation_(++g_generation) {
  keep = std::min(keep, before.size());
  tail_.reserve(keep - head_n_ + tail.size());
  for (std::size_t i = head_n_; i < keep; ++i) tail_.push_back(before.ref(i));
  for (RowRef& r : tail) tail_.push_back(std::move(r));
  // A tail grown long is made part of a block of its own, once in a while.
  if (tail_.size() > 4096 && tail_.size() > head_n_ / 8) {
    std::vector<RowRef> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) all.push_back(ref(i));
    head_ = std::make_shared<const std::vector<RowRef>>(std::move(all));
    head_n_ = head_->size();
    tail_.clear();
  }
  if (!follow(before, keep)) build();
}

bool FolderRows::follow(const FolderRows& before, std::size_t keep) {
  const std::size_t k = before.size();
  const std::size_t m = size();
  if (k == 0 || m == 0 || before.repeats() || std::bit_ceil(m * 2) != before.slots_.size()) return false;
  // Where each row of before from `keep` on went (kLeft: it left), and the rows that came. Rows
  // are compared by pointer first, so a row that stayed is not looked at.
  std::vector<std::uint32_t> to(k - keep, kLeft);
  std::vector<std::size_t> came;
  std::size_t unread = before.unread_;
  std::size_t i = keep;
  std::size_t j = keep;
  while (i < k && j < m) {
    const RowRef& was = before.ref(i);
    const RowRef& now = ref(j);
    if (was == now || was->id == now->id) {
      unread = unread - (was->unread ? 1 : 0) + (now->unread ? 1 : 0);
      to[i++ - keep] = static_cast<std::uint32_t>(j++);
      continue;
    }
    const std::size_t p = before.find(now->id);
    if (p == npos || p < i) {
      // New, or met again after it left (a row with its id twice is found as it is indexed).
      unread += now->unread ? 1 : 0;
      came.push_back(j++);
      continue;
    }
    for (; i < p; ++i) unread -= before.ref(i)->unread ? 1 : 0;
  }
  for (; i < k; ++i) unread -= before.ref(i)->unread ? 1 : 0;
  for (; j < m; ++j) {
    unread += ref(j)->unread ? 1 : 0;
    came.push_back(j);
  }
  slots_ = before.slots_;
  left_ = before.left_;
  auto move = [&](std::uint32_t& slot) {
    const std::uint32_t at = to[slot - 1 - keep];
    if (at == kLeft) {
      slot = kLeft;
      ++left_;
    } else {
      slot = at + 1;
    }
  };
  if ((k - keep) * 8 < slots_.size()) {
    // Few rows of before moved or left (new mail near the end of a large folder): their slots
    // are found by their ids, all of them before any is changed (a changed slot holds a new
    // position, which that of a row not found yet may equal), so that the cost is what moved.
    const std::size_t mask = slots_.size() - 1;
    std::vector<std::size_t> slot_of(k - keep);
    for (std::size_t r = keep; r < k; ++r) {
      std::size_t s = hash_of(before.ref(r)->id) & mask;
      for (; slots_[s] != r + 1; s = (s + 1) & mask) {
        if (slots_[s] == 0) return false;
      }
      slot_of[r - keep] = s;
    }
    for (std::size_t s : slot_of) move(slots_[s]);
  } else {
    for (std::uint32_t& slot : slots_) {
      if (slot == 0 || slot == kLeft || slot <= keep) continue;
      move(slot);
    }
  }
  // An index too full of rows that left is made again.
  if ((m + left_) * 4 > slots_.size() * 3) return false;
  unread_ = unread;
  std::vector<std::pair<std::size_t, std::size_t>> repeated;
  for (std::size_t at : came) index_one(at, repeated);
  return repeated.empty();
}

void FolderRows::build() {
  const std::size_t n = size();
  left_ = 0;
  unread_ = 0;
  for (std::size_t i = 0; i < n; ++i) unread_ += ref(i)->unread ? 1 : 0;
  slots_.clear();
  occurrence_.clear();
  if (n == 0) return;
  slots_.assign(std::bit_ceil(n * 2), 0);
  const auto repeated = index_from(0);
  if (repeated.empty()) return;
  // Only a hand-edited drafts file repeats an id: each row of it is then told apart by its place
  // among the rows with that id.
  occurrence_.assign(n, 0);
  std::unordered_map<std::size_t, std::uint32_t> seen;  // first position -> rows met so far
  for (const auto& [i, first] : repeated) occurrence_[i] = ++seen[first];
}

std::vector<std::pair<std::size_t, std::size_t>> FolderRows::index_from(std::size_t from) {
  std::vector<std::pair<std::size_t, std::size_t>> repeated;  // (position, first position)
  for (std::size_t i = from; i < size(); ++i) index_one(i, repeated);
  return repeated;
}

void FolderRows::index_one(std::size_t i, std::vector<std::pair<std::size_t, std::size_t>>& repeated) {
  const std::size_t mask = slots_.size() - 1;
  const std::string& id = ref(i)->id;
  for (std::size_t s = hash_of(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0) {
      slots_[s] = static_cast<std::uint32_t>(i + 1);
      return;
    }
    if (slots_[s] == kLeft) continue;
    if (ref(slots_[s] - 1)->id == id) {
      repeated.emplace_back(i, slots_[s] - 1);
      return;
    }
  }
}

std::size_t FolderRows::find(std::string_view id) const {
  if (slots_.empty()) return npos;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash_of(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0) return npos;
    if (slots_[s] == kLeft) continue;
    if (ref(slots_[s] - 1)->id == id) return slots_[s] - 1;
  }
}

std::vector<Row> FolderRows::copy() const {
  std::vector<Row> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

bool operator==(const FolderRows& a, const std::vector<Row>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const FolderRows& a, const FolderRows& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::uint64_t next_stamp() { return ++g_generation; }

RowsRef no_rows() {
  static const RowsRef empty = std::make_shared<const FolderRows>();
  return empty;
}

RowsRef make_rows(std::vector<RowRef> rows) { return std::make_shared<const FolderRows>(std::move(rows)); }

RowsRef make_rows(const FolderRows& before, std::vector<RowRef> rows) {
  return std::make_shared<const FolderRows>(before, std::move(rows));
}

RowsRef make_rows(const FolderRows& before, std::size_t keep, std::vector<RowRef> tail) {
  return std::make_shared<const FolderRows>(before, keep, std::move(tail));
}

RowsRef make_rows(const std::vector<Row>& rows) { return std::make_shared<const FolderRows>(rows); }

RowChanges diff_rows(const FolderRows& a, const FolderRows& b) {
  RowChanges out;
  const std::size_t old_n = a.size();
  const std::size_t new_n = b.size();
  auto keep = [&](std::size_t i, std::size_t j) {
    if (a.ref(i) != b.ref(j) && a[i] != b[j]) out.changed.emplace_back(i, j);
  };
  const std::size_t both = std::min(old_n, new_n);
  // Rows the lists share are the same messages with the same rows.
  std::size_t head = std::min(both, a.shared_with(b));
  while (head < both && same_message(a, head, b, head)) keep(head, head), ++head;
  std::size_t tail = 0;
  while (tail < both - head && same_message(a, old_n - 1 - tail, b, new_n - 1 - tail)) {
    keep(old_n - 1 - tail, new_n - 1 - tail);
    ++tail;
  }
  const std::size_t old_end = old_n - tail;
  const std::size_t new_end = new_n - tail;
  if (head == old_end || head == new_end) {
    // Only added or only removed between head and tail: one run, nothing to look up.
    if (head < old_end || head < new_end) out.runs.push_back(RowRun{head, old_end - head, head, new_end - head});
  } else {
    std::unordered_map<MsgKey, std::size_t, MsgKeyHash> old_at;
    std::unordered_map<MsgKey, std::size_t, MsgKeyHash> new_at;
    old_at.reserve(old_end - head);
    new_at.reserve(new_end - head);
    for (std::size_t i = head; i < old_end; ++i) old_at.emplace(key_at(a, i), i);
    for (std::size_t j = head; j < new_end; ++j) new_at.emplace(key_at(b, j), j);
    std::size_t i = head;
    std::size_t j = head;
    auto step = [&](bool remove) {
      if (out.runs.empty() || out.runs.back().old_at + out.runs.back().removed != i ||
          out.runs.back().new_at + out.runs.back().added != j) {
        out.runs.push_back(RowRun{i, 0, j, 0});
      }
      if (remove) {
        ++out.runs.back().removed;
        ++i;
      } else {
        ++out.runs.back().added;
        ++j;
      }
    };
    while (i < old_end || j < new_end) {
      if (i < old_end && j < new_end && same_message(a, i, b, j)) {
        keep(i++, j++);
        continue;
      }
      if (i < old_end) {
        auto there = new_at.find(key_at(a, i));
        if (there == new_at.end() || there->second < j) {
          step(true);
          continue;
        }
      }
      if (j < new_end) {
        auto was = old_at.find(key_at(b, j));
        if (was == old_at.end() || was->second < i) {
          step(false);
          continue;
        }
      }
      step(i < old_end);  // both further on the other side: the old one moved
    }
  }
  std::sort(out.changed.begin(), out.changed.end());
  return out;
}

}  // namespace porvane
