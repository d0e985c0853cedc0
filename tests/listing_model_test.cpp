// A seeded random model of the mailbox: letters stored, changed and deleted through the store and
// through a second connection (now and then just as a listing takes its snapshot), in random
// order, with a listing after every few writes. Every
// listing must give exactly the letters each folder holds, in the listing's order, each with the
// subject of the envelope stored now.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "account.hpp"
#include "bytes_support.hpp"
#include "listing.hpp"
#include "message.hpp"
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

class MailboxModel {
 public:
  explicit MailboxModel(std::uint64_t seed) : rng_(seed) {
    listing::forget();
    ops::clear_open_cache();
  }

  // One step: one to three writes, then a listing checked against the store. Returns how the
  // listing differs from the store, if it does.
  std::optional<std::string> step() {
    const int writes = pick(1, 3);
    for (int i = 0; i < writes; ++i) write();
    return check();
  }

  const std::vector<std::string>& log() const { return log_; }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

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
    const auto listed = listing::list(*store_, seed_, ReadView{});
    store_->set_snapshot_seam(nullptr);
    if (!listed) return "the listing failed: " + listed.failure();
    for (const Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
      std::vector<std::string> want;
      for (const Stored& s : store_->mail(store_name(folder))) {
        want.push_back(ops::b32_hex(s.id) + " " + subjects_.at(message::message_id(s.envelope)));
      }
      std::vector<std::string> got;
      const RowsRef& rows = listed.value()[static_cast<std::size_t>(folder)].rows;
      for (std::size_t i = 0; i < rows->size(); ++i) got.push_back((*rows)[i].id + " " + (*rows)[i].subject);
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
};

std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const std::string& line : log) out += "  " + line + "\n";
  return out;
}

// The first three seeds found a letter that was never listed (a row number given again after a
// delete of the newest row) before the store logged every row it stored.
TEST(ListingModelTest, EveryListingGivesExactlyTheStoredLetters) {
  for (const std::uint64_t seed : {46u, 52u, 23u, 3u}) {
    MailboxModel model(seed);
    for (int i = 0; i < 150; ++i) {
      if (const auto wrong = model.step()) {
        ADD_FAILURE() << "seed " << seed << ", step " << i << ": " << *wrong << "after:\n" << joined(model.log());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace porvane
