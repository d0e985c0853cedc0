// A seeded random model of the mailbox: letters stored, changed and deleted through the store and
// through a second connection (now and then just as a listing takes its snapshot), in random
// order, now and then more than the listing reads from the store at a time, and messages marked
// read, with a listing after every few writes. Every listing, taken as the window takes it, must
// show exactly the letters each folder holds, in the listing's order, each with the subject of
// the envelope stored now and read or unread as marked; and the changes it gives must lead from
// the rows given before to its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "account.hpp"
#include "bytes_support.hpp"
#include "listing.hpp"
#include "message.hpp"
#include "model.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "raw_db.hpp"
#include "store.hpp"
#include "view_data.hpp"

namespace porvane {
namespace {

using porvane::testing::key_of;
using testing::TempDir;

constexpr std::int64_t kAt = 1'700'000'000;
constexpr int kChunk = 1024;  // the rows a listing reads from the store at a time

// Applies a listing's changes to the rows the window held, as the list view does (each run at its
// place in the list as it stands then, the rows it adds taken from the new list): each row kept
// must be the same message at its new place, announced as changed exactly when its row changed.
// Returns what is wrong, if anything.
std::optional<std::string> wrong_changes(const FolderRows& before, const FolderUpdate& u) {
  const FolderRows& after = *u.rows;
  if (u.base != before.generation()) return std::string("the changes lead from other rows than those given before");
  // Where each place of the list comes from: a row before, or none for a row added.
  std::vector<std::optional<std::size_t>> from(before.size());
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;
  std::size_t old_end = 0, new_end = 0;
  for (const RowRun& r : u.changes.runs) {
    if (r.old_at < old_end || r.new_at < new_end || r.new_at - new_end != r.old_at - old_end ||
        r.new_at + r.removed > from.size()) {
      return "a run out of place: " + std::to_string(r.old_at) + " -" + std::to_string(r.removed) + ", " +
             std::to_string(r.new_at) + " +" + std::to_string(r.added);
    }
    const auto at = from.begin() + static_cast<std::ptrdiff_t>(r.new_at);
    from.erase(at, at + static_cast<std::ptrdiff_t>(r.removed));
    from.insert(from.begin() + static_cast<std::ptrdiff_t>(r.new_at), r.added, std::nullopt);
    old_end = r.old_at + r.removed;
    new_end = r.new_at + r.added;
  }
  if (from.size() != after.size()) {
    return "the changes make " + std::to_string(from.size()) + " rows of the " + std::to_string(before.size()) +
           " given before, the listing gives " + std::to_string(after.size());
  }
  const std::set<std::pair<std::size_t, std::size_t>> changed(u.changes.changed.begin(), u.changes.changed.end());
  for (const auto& [o, n] : changed) {
    if (n >= from.size() || from[n] != o) return "a change announced for a row that is not kept: " + std::to_string(n);
  }
  for (std::size_t n = 0; n < from.size(); ++n) {
    if (!from[n]) continue;
    const Row& was = before[*from[n]];
    if (was.id != after[n].id) return "row " + std::to_string(n) + " kept from another message";
    if ((was != after[n]) != changed.contains({*from[n], n})) {
      return "row " + std::to_string(n) + (was != after[n] ? " changed unannounced" : " announced as changed");
    }
  }
  return std::nullopt;
}

class MailboxModel {
 public:
  // The writes are chosen as they were before marks and large writes were made, from a stream of
  // their own, so that the seeds that found faults still make the same writes up to those.
  // Once, at one of the last steps of `steps` (a large table makes each step slower), a table
  // grows past a chunk.
  MailboxModel(std::uint64_t seed, int steps) : rng_(seed), more_(seed ^ 0x9e3779b97f4a7c15u) {
    listing::forget();
    ops::clear_open_cache();
    window_.read.path = dir_ / "read.txt";
    grow_at_ = std::uniform_int_distribution<int>(std::max(0, steps - 20), steps - 1)(more_);
  }

  // One step: one to three writes (or a table grown past a chunk), now and then messages marked
  // read, then a listing checked against the store. Returns how the listing differs from the
  // store, if it does.
  std::optional<std::string> step() {
    if (steps_++ == grow_at_) {
      grow(writer());
    } else {
      const int writes = pick(1, 3);
      for (int i = 0; i < writes; ++i) write();
    }
    if (chance(4)) mark();
    return check();
  }

  const std::vector<std::string>& log() const { return log_; }
  int grown() const { return grown_; }
  std::size_t marked() const { return read_.size(); }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int one_in) { return std::uniform_int_distribution<int>(1, one_in)(more_) == 1; }

  // A new letter to the account, from Bob or (as a sent copy) from the account itself.
  Bytes letter(bool sent, std::int64_t at) {
    const std::string subject = "s" + std::to_string(letters_++);
    const std::string text = message::build_frontmatter({{"Subject", subject}}, "body");
    const Identity& me = account_.me();
    Bytes env = message::seal(sent ? me : bob_, me.key(), Bytes(text.begin(), text.end()), at, true);
    subjects_[message::message_id(env)] = subject;
    return env;
  }

  // Times fall among the rest, and often repeat, so that the listing's order is tested too.
  std::int64_t time() { return kAt + pick(0, 40); }

  const Store& writer() {
    if (pick(0, 4) == 0) {
      log_.push_back("(by the second connection)");
      return *second_;
    }
    return *store_;
  }

  // The rows of a table by number, lowest first, with their ids.
  std::vector<std::pair<std::int64_t, Key>> rows(const char* table) {
    std::vector<std::pair<std::int64_t, Key>> out;
    for (const std::string& row : raw_.rows(std::string("SELECT rowid, hex(id) FROM ") + table + " ORDER BY rowid")) {
      const std::size_t bar = row.find('|');
      out.emplace_back(std::stoll(row.substr(0, bar)), testing::key_hex(row.substr(bar + 1)));
    }
    return out;
  }

  void write() { write_by(writer()); }

  // More letters into one table in one go than the listing reads at a time: one envelope under
  // many ids (it opens under any).
  void grow(const Store& s) {
    const bool sent = chance(3);
    const int n = kChunk + std::uniform_int_distribution<int>(1, 64)(more_);
    const Bytes env = letter(sent, time());
    s.transaction([&] {
      for (int i = 0; i < n; ++i) {
        Key id{};
        for (auto& b : id) b = static_cast<std::uint8_t>(more_());
        const std::int64_t at = kAt + std::uniform_int_distribution<int>(0, 40)(more_);
        if (sent) {
          s.store_sent(id, "bob@example.org", env, at);
        } else {
          s.store_inbox(id, env, at, static_cast<std::uint8_t>(chance(2)), false);
        }
      }
    });
    ++grown_;
    log_.push_back("store " + std::to_string(n) + " into " + (sent ? "sent" : "inbox"));
  }

  // Marks one to four messages read as the window does, now and then one that is not stored.
  void mark() {
    const int n = std::uniform_int_distribution<int>(1, 4)(more_);
    for (int i = 0; i < n; ++i) {
      const auto held = rows(chance(3) ? "sent" : "inbox");
      Key id{};
      if (held.empty() || chance(8)) {
        for (auto& b : id) b = static_cast<std::uint8_t>(more_());
      } else {
        id = held[std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(more_)].second;
      }
      const std::string hex = ops::b32_hex(id);
      window_.read.mark(hex);
      read_.insert(hex);
      log_.push_back("mark " + hex.substr(0, 8) + " read");
    }
  }

  void write_by(const Store& s) {
    const bool sent = pick(0, 3) == 0;
    const char* table = sent ? "sent" : "inbox";
    const auto held = rows(table);
    const int what = held.empty() ? 0 : pick(0, 9);
    if (what <= 3) {
      const std::int64_t at = time();
      const Bytes env = letter(sent, at);
      const Key id = message::message_id(env);
      if (sent) {
        s.store_sent(id, "bob@example.org", env, at);
      } else {
        s.store_inbox(id, env, at, static_cast<std::uint8_t>(pick(0, 1)), false);
      }
      log_.push_back(std::string("store into ") + table);
      return;
    }
    // The newest row often: its number is given to the next row stored.
    const auto& [rowid, id] = what <= 5 ? held.back() : held[static_cast<std::size_t>(pick(0, static_cast<int>(held.size()) - 1))];
    const std::string where = std::string(table) + " row " + std::to_string(rowid);
    if (what <= 7) {
      s.delete_local(sent ? "sent" : "inbox", id);
      log_.push_back("delete " + where);
    } else if (what == 8 && !sent) {
      s.one<std::int64_t>("UPDATE inbox SET tier = 1 - tier WHERE rowid = ?1", {rowid});
      log_.push_back("move " + where + " to the other tier");
    } else if (what == 8) {
      s.one<std::int64_t>("UPDATE sent SET sent_at = ?1 WHERE rowid = ?2", {time(), rowid});
      log_.push_back("change the time of " + where);
    } else {
      const std::int64_t at = time();
      const Bytes env = letter(sent, at);
      s.one<std::int64_t>(sent ? "UPDATE sent SET envelope = ?1 WHERE rowid = ?2"
                               : "UPDATE inbox SET envelope = ?1 WHERE rowid = ?2",
                          {env, rowid});
      log_.push_back("another envelope in " + where);
    }
  }

  std::optional<std::string> check() {
    // Now and then the second connection commits just as the listing takes its snapshot.
    const bool during = pick(0, 5) == 0;
    if (during) {
      store_->set_snapshot_seam([this] {
        log_.push_back("(by the second connection, as the snapshot is taken)");
        write_by(*second_);
      });
    }
    log_.push_back("list");
    // Now and then messages are marked read while the listing runs: the window shows them read.
    const ReadView read = window_.read.view();
    if (chance(6)) mark();
    auto listed = listing::list(*store_, seed_, read);
    store_->set_snapshot_seam(nullptr);
    if (!listed) return "the listing failed: " + listed.failure();
    for (const Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
      const auto n = static_cast<std::size_t>(folder);
      const std::string name(store_name(folder));
      FolderUpdate& update = listed.value()[n];
      if (auto wrong = wrong_changes(*window_.folders[n].rows, update)) return "in " + name + ": " + *wrong + "\n";
      for (const std::string& id : update.marked) {
        const std::size_t at = update.rows->find(id);
        if (!read_.contains(id) || at == FolderRows::npos || !(*update.rows)[at].unread) {
          return "in " + name + " the listing gives " + id + " as marked read\n";
        }
      }
      if (!window_.take_rows(n, std::move(update))) return "the window did not take the rows of " + name + "\n";
      std::vector<std::string> want;
      for (const Stored& s : store_->mail(store_name(folder))) {
        const std::string id = ops::b32_hex(s.id);
        want.push_back(id + " " + subjects_.at(message::message_id(s.envelope)) + (read_.contains(id) ? "" : " unread"));
      }
      std::vector<std::string> got;
      const FolderView& shown = window_.folders[n];
      for (std::size_t i = 0; i < shown.size(); ++i) {
        got.push_back(shown[i].id + " " + shown[i].subject + (shown.unread(i) ? " unread" : ""));
      }
      if (got != want) {
        std::string text = "in " + std::string(store_name(folder)) + " the listing gave\n";
        for (const std::string& g : got) text += "  " + g + "\n";
        text += "where the store holds\n";
        for (const std::string& w : want) text += "  " + w + "\n";
        return text;
      }
    }
    return std::nullopt;
  }

  std::mt19937_64 rng_;
  TempDir dir_;
  std::shared_ptr<Store> store_ = Store::open(dir_ / "porvane.db");
  std::shared_ptr<Store> second_ = Store::open(dir_ / "porvane.db");
  Key seed_ = key_of(1);
  Account account_ = Account::new_(seed_, 0);
  testing::Raw raw_{dir_ / "porvane.db"};  // only reads
  Identity bob_ = Identity::from_seed(key_of(2));
  std::map<Key, std::string> subjects_;  // by the envelope's own id
  int letters_ = 0;
  std::vector<std::string> log_;
  std::mt19937_64 more_;     // marks and large writes
  Porvane window_;           // takes each listing as the window does, and holds the read marks
  std::set<std::string> read_;
  int grown_ = 0;
  int steps_ = 0;
  int grow_at_ = 0;
};

std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const std::string& line : log) out += "  " + line + "\n";
  return out;
}

// The first three seeds found a letter that was never listed (a row number given again after a
// delete of the newest row) before the store logged every row it stored.
TEST(ListingModelTest, EveryListingGivesExactlyTheStoredLetters) {
  int grown = 0;
  std::size_t marked = 0;
  for (const std::uint64_t seed : {46u, 52u, 23u, 3u}) {
    constexpr int kSteps = 150;
    MailboxModel model(seed, kSteps);
    for (int i = 0; i < kSteps; ++i) {
      if (const auto wrong = model.step()) {
        ADD_FAILURE() << "seed " << seed << ", step " << i << ": " << *wrong << "after:\n" << joined(model.log());
        break;
      }
    }
    grown += model.grown();
    marked += model.marked();
  }
  // The seeds do what the model is for.
  EXPECT_GT(grown, 0);
  EXPECT_GT(marked, 0u);
}

}  // namespace
}  // namespace porvane
