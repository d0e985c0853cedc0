#pragma once
// A folder's rows as one listing made them, and the changes between two such lists.
//
// A list of rows is never changed once made: the listing's memory, the model and the list view
// share one copy, a new listing of a large folder shares every row that stayed, and whoever
// drops the last reference frees it (the window hands its old lists to a worker for that).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace porvane {

// One line of a folder list.
struct Row {
  std::string id;       // message id as 64 lowercase hex digits (a draft id in the Drafts folder)
  std::string from;     // sender label; in Sent the recipient's address text
  std::string subject;  // empty when there is none
  std::int64_t at = 0;  // the sender's time, Unix seconds
  bool unread = false;  // the id is not among the read marks

  bool operator==(const Row&) const = default;
};

using RowRef = std::shared_ptr<const Row>;

// The four mail folders; the number is the folder's place in the lists and in row names.
enum class Folder : std::uint8_t { Inbox = 0, Requests = 1, Sent = 2, Drafts = 3 };

// Inbox, Requests and Sent, each whether it is meant (at their folder numbers).
using FolderMask = std::array<bool, 3>;
inline constexpr FolderMask kAllFolders{true, true, true};

// One folder's rows, in the listing's order, with what finding a row by its id needs.
class FolderRows {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  FolderRows();
  explicit FolderRows(std::vector<RowRef> rows);
  explicit FolderRows(const std::vector<Row>& rows);
  // These rows, which may begin with every row of `before` (new mail after them): then what
  // finding a row needs is taken over and made only for the rows that came.
  FolderRows(const FolderRows& before, std::vector<RowRef> rows);
  // The first `keep` rows of `before`, then `tail`: the rows kept are shared with `before`, not
  // copied, and what finding a row needs is taken over, so that a change near the end of a large
  // folder costs what changed.
  FolderRows(const FolderRows& before, std::size_t keep, std::vector<RowRef> tail);
  FolderRows(const FolderRows&) = delete;
  FolderRows& operator=(const FolderRows&) = delete;

  std::size_t size() const { return head_n_ + tail_.size(); }
  bool empty() const { return size() == 0; }
  const Row& operator[](std::size_t i) const { return *ref(i); }
  const RowRef& ref(std::size_t i) const { return i < head_n_ ? (*head_)[i] : tail_[i - head_n_]; }
  // How many first rows this list shares with another (the same rows, known without looking).
  std::size_t shared_with(const FolderRows& other) const {
    return head_ == other.head_ ? std::min(head_n_, other.head_n_) : 0;
  }

  // Unique among every list made in this process, and larger for a list made later.
  std::uint64_t generation() const { return generation_; }
  // How many rows are unread.
  std::size_t unread() const { return unread_; }

  // The position of the first row with this id, or npos.
  std::size_t find(std::string_view id) const;
  // How many rows before position i carry the same id (0 unless an id repeats).
  std::uint32_t occurrence(std::size_t i) const { return occurrence_.empty() ? 0 : occurrence_[i]; }
  bool repeats() const { return !occurrence_.empty(); }

  // The rows as plain values (tests and small folders).
  std::vector<Row> copy() const;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;
    const_iterator() = default;
    const_iterator(const FolderRows* rows, std::size_t at) : rows_(rows), at_(at) {}
    reference operator*() const { return (*rows_)[at_]; }
    pointer operator->() const { return &(*rows_)[at_]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto c = *this; ++at_; return c; }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const FolderRows* rows_ = nullptr;
    std::size_t at_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  friend bool operator==(const FolderRows& a, const std::vector<Row>& b);
  friend bool operator==(const FolderRows& a, const FolderRows& b);

 private:
  void build();
  // Takes over the index of `before` when these rows are its rows with some left, some come and
  // some made again under their ids, moving each row that stayed to its new place without
  // looking at it; false when it cannot (an id repeats, the index would be too full).
  bool follow(const FolderRows& before, std::size_t keep = 0);
  // Indexes the rows from this position on; returns the rows whose id an earlier row has, with
  // the position of that row.
  std::vector<std::pair<std::size_t, std::size_t>> index_from(std::size_t from);
  void index_one(std::size_t i, std::vector<std::pair<std::size_t, std::size_t>>& repeated);

  // The rows: the first head_n_ of a block that lists made from this one may share, then the
  // list's own.
  std::shared_ptr<const std::vector<RowRef>> head_;
  std::size_t head_n_ = 0;
  std::vector<RowRef> tail_;
  std::uint64_t generation_;
  std::size_t unread_ = 0;
  std::vector<std::uint32_t> slots_;        // open addressing: position + 1, 0 for a free slot
  std::size_t left_ = 0;                    // slots of rows that left
  std::vector<std::uint32_t> occurrence_;   // only when an id repeats
};

using RowsRef = std::shared_ptr<const FolderRows>;

// A number larger than every generation and every such number given before: what a listing is
// stamped with when it reads the store, so that the newer of two listings can be told.
std::uint64_t next_stamp();

// A shared empty list (never null where a list is expected).
RowsRef no_rows();
RowsRef make_rows(std::vector<RowRef> rows);
RowsRef make_rows(const FolderRows& before, std::vector<RowRef> rows);
RowsRef make_rows(const FolderRows& before, std::size_t keep, std::vector<RowRef> tail);
RowsRef make_rows(const std::vector<Row>& rows);

// A folder list as a value: a handle on one never-changed list of rows, compared by its rows.
class RowList {
 public:
  RowList() : rows_(no_rows()) {}
  RowList(RowsRef rows) : rows_(rows ? std::move(rows) : no_rows()) {}
  RowList(std::initializer_list<Row> rows) : rows_(make_rows(std::vector<Row>(rows))) {}
  RowList(const std::vector<Row>& rows) : rows_(make_rows(rows)) {}

  std::size_t size() const { return rows_->size(); }
  bool empty() const { return rows_->empty(); }
  const Row& operator[](std::size_t i) const { return (*rows_)[i]; }
  FolderRows::const_iterator begin() const { return rows_->begin(); }
  FolderRows::const_iterator end() const { return rows_->end(); }
  const RowsRef& ref() const { return rows_; }

  friend bool operator==(const RowList& a, const RowList& b) { return *a.rows_ == *b.rows_; }
  friend bool operator==(const RowList& a, const std::vector<Row>& b) { return *a.rows_ == b; }

 private:
  RowsRef rows_;
};

// One announced change: `removed` rows of the old list from `old_at` give way to `added` rows of
// the new list from `new_at`. Runs are in order and do not touch.
struct RowRun {
  std::size_t old_at = 0;
  std::size_t removed = 0;
  std::size_t new_at = 0;
  std::size_t added = 0;
  bool operator==(const RowRun&) const = default;
};

// What turns one list into another: the runs of messages that left and came, and the messages
// that stayed with another row (their read state or label, say), at their old and new positions.
// A message is known by its id and, where an id repeats, by which of its rows it is.
struct RowChanges {
  std::vector<RowRun> runs;
  std::vector<std::pair<std::size_t, std::size_t>> changed;
  bool empty() const { return runs.empty() && changed.empty(); }
  bool operator==(const RowChanges&) const = default;
};

// The changes from `before` to `after`, found by the ids in one pass: the common head and tail,
// then between them a message on both sides stays where the order allows it, one on one side
// only left or came, and one that moved leaves and comes back. Rows shared by both lists
// compare without looking at their texts.
RowChanges diff_rows(const FolderRows& before, const FolderRows& after);

// The changes between two lists of the same folder, both in the listing's order, in one pass: a
// message on both sides stays (its row changed, or is known only now), one on one side only left
// or came. Each list is read through a cursor: done(), place() (its message's place in the
// listing's order), row() (null for a row not known yet) and next().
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

// A folder's rows as a listing sends them, with the changes that lead to them from the rows the
// previous listing sent (generation `base`; 0 when there are none), so that the list view need
// not compare the folder. `read_count` is how many read marks the rows are shown with, `listed`
// when the listing read the store (next_stamp; 0: when the rows were made).
struct FolderUpdate {
  RowsRef rows = no_rows();
  std::uint64_t base = 0;
  RowChanges changes;
  std::size_t read_count = 0;
  std::uint64_t listed = 0;
  // Rows made unread whose ids are among the `read_count` read marks (a mark does not make a
  // row again): they are shown read.
  std::vector<std::string> marked;
  // While the folder is still read whole (a start): the rows are those opened so far, the others
  // stand after the first `unknown_at` of them as rows not known yet, `total` in all, of which
  // `unread` are unread. The changes count those rows as rows. None: the rows are the folder.
  struct Reading {
    std::size_t total = 0;
    std::size_t unread = 0;
    std::size_t unknown_at = 0;
    bool operator==(const Reading&) const = default;
  };
  std::optional<Reading> reading;

  std::uint64_t stamp() const { return listed != 0 ? listed : rows->generation(); }
};

}  // namespace porvane
