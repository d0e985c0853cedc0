// Listing a large mailbox: what a listing remembers never changes what it gives, listings run
// one at a time and away from the window, and the card comes before the mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "account.hpp"
#include "bytes_support.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "listing.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "raw_db.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "update.hpp"
#include "view_data.hpp"

namespace porvane {
namespace {

using porvane::testing::key_of;
using testing::TempDir;

constexpr std::int64_t kAt = 1'700'000'000;

Bytes letter(const Identity& from, const Key& to, std::string_view subject, std::int64_t at = kAt,
             std::optional<std::string> reply_to = std::nullopt) {
  HeaderList headers{{"Subject", std::string(subject)}};
  if (reply_to) headers.emplace_back("Reply-To", *reply_to);
  const std::string text = message::build_frontmatter(headers, "body");
  return message::seal(from, to, Bytes(text.begin(), text.end()), at, true);
}

// The folders exactly as a listing without any memory gives them: every envelope opened with
// client::describe, one that does not open left out.
FolderLists plain_lists(const Store& store, const Key& seed, const ReadSet& read) {
  const Account account = Account::new_(seed, store.rotations());
  FolderLists out;
  for (Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
    std::vector<Row> rows;
    for (const Stored& s : store.mail(store_name(folder))) {
      client::Description d;
      try {
        d = client::describe(store, account, s.envelope);
      } catch (const Error&) {
        continue;
      }
      const std::string id = ops::b32_hex(s.id);
      rows.push_back(
          Row{id, folder == Folder::Sent ? s.recipient.value_or("") : d.from, d.subject, d.sent_at, !read.contains(id)});
    }
    out[static_cast<std::size_t>(folder)] = rows;
  }
  return out;
}

struct Mailbox {
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed = key_of(1);
  Identity bob = Identity::from_seed(key_of(2));
  Identity eve = Identity::from_seed(key_of(3));

  Mailbox() { ops::clear_open_cache(); }
  Key me(std::uint32_t rotation = 0) const { return Account::new_(seed, rotation).me().key(); }
  Key inbox(const Bytes& env, std::uint8_t tier = 0, std::int64_t at = kAt) const {
    const Key id = message::message_id(env);
    store->store_inbox(id, env, at, tier, false);
    return id;
  }
};

// After every change of the store, the read marks or the account, a listing (which remembers
// what it opened) gives exactly what the plain listing gives.
TEST(ListingTest, WhatIsRememberedNeverChangesTheRows) {
  Mailbox mb;
  ReadSet read;
  Key first = mb.inbox(letter(mb.bob, mb.me(), "one"));
  Key second = mb.inbox(letter(mb.bob, mb.me(), "two", kAt + 1, "quop://bob@example.org/" + crypto::b32(mb.bob.key())),
                        0, kAt + 1);
  mb.inbox(letter(mb.eve, mb.me(), "a request"), 1);
  mb.inbox(letter(mb.eve, mb.bob.key(), "not for us"));  // does not open
  const Bytes sent = letter(Identity::from_seed(mb.seed), mb.bob.key(), "sent one");
  mb.store->store_sent(message::message_id(sent), "bob@example.org", sent, kAt);

  std::unique_ptr<Store> unused;
  // Only a store written by another connection, or another key, has the folders read whole: not
  // the envelopes that never open (the sent copy here), which are tried again alone.
  struct Step {
    std::string name;
    bool whole;
    std::function<void()> step;
  };
  const std::vector<Step> steps = {
      {"first listing", true, [] {}},
      {"nothing changed", false, [] {}},
      {"new mail", false, [&] { mb.inbox(letter(mb.bob, mb.me(), "three", kAt + 2), 0, kAt + 2); }},
      {"mail dated among the rest", false,
       [&] {
         mb.inbox(letter(mb.bob, mb.me(), "oldest", kAt - 1), 0, kAt - 1);
         mb.inbox(letter(mb.bob, mb.me(), "beside two", kAt + 1), 0, kAt + 1);
       }},
      {"a read mark", false, [&] { read.insert(ops::b32_hex(first)); }},
      {"a contact names the sender", false, [&] { mb.store->save_contact("bob@example.org", mb.bob.key(), true); }},
      {"a message deleted", false, [&] { mb.store->delete_local("inbox", first); }},
      {"an envelope changed under its id", false,
       [&] {
         const Bytes other = letter(mb.eve, mb.me(), "changed", kAt + 1);
         mb.store->one<std::int64_t>("UPDATE inbox SET envelope = ?1 WHERE id = ?2", {other, second});
       }},
      {"another connection writes", true,
       [&] {
         auto other = Store::open(mb.dir / "porvane.db");
         const Bytes env = letter(mb.eve, mb.me(), "from elsewhere", kAt + 3);
         other->store_inbox(message::message_id(env), env, kAt + 3, 1, false);
         other->one<std::int64_t>("UPDATE inbox SET envelope = ?1 WHERE id = ?2",
                                  {letter(mb.bob, mb.me(), "changed again", kAt + 1), second});
       }},
      {"the key rotated", true,
       [&] {
         mb.store->set_rotations(1);
         mb.inbox(letter(mb.bob, mb.me(1), "to the new key", kAt + 4), 0, kAt + 4);
       }},
      {"a sent copy deleted", false, [&] { mb.store->delete_local("sent", message::message_id(sent)); }},
  };
  for (const auto& [name, whole, step] : steps) {
    SCOPED_TRACE(name);
    step();
    const std::uint64_t wholes = listing::whole_reads();
    const auto listed = ops::lists(*mb.store, mb.seed, read);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listing::whole_reads(), wholes + (whole ? 1 : 0));
    EXPECT_EQ(listed.value(), plain_lists(*mb.store, mb.seed, read));
  }
}

TEST(ListingTest, AListingOpensOnlyEnvelopesItHasNotOpenedBefore) {
  Mailbox mb;
  for (int i = 0; i < 5; ++i) mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i);
  mb.inbox(letter(mb.eve, mb.bob.key(), "not for us"));
  const std::uint64_t start = ops::envelopes_opened();
  ASSERT_TRUE(ops::lists(*mb.store, mb.seed, {}).ok());
  EXPECT_EQ(ops::envelopes_opened() - start, 6u);
  // One that did not open is tried again (a later clock may let it open); the others are not.
  ASSERT_TRUE(ops::lists(*mb.store, mb.seed, {}).ok());
  EXPECT_EQ(ops::envelopes_opened() - start, 7u);
  mb.inbox(letter(mb.bob, mb.me(), "new", kAt + 9), 0, kAt + 9);
  ASSERT_TRUE(ops::lists(*mb.store, mb.seed, {}).ok());
  EXPECT_EQ(ops::envelopes_opened() - start, 9u);
}

// What the store names as deleted or updated is all a listing reads again: a delete drops its
// own row, an updated row comes back as it is now (another tier moves it to the other folder),
// and the rows that stayed are the very same rows, with the changes that lead to the new list.
TEST(ListingTest, ADeleteOrAnUpdateReadsOnlyTheRowsItTouched) {
  Mailbox mb;
  std::vector<Key> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i));
  const ReadView none;
  auto first = listing::list(*mb.store, mb.seed, none);
  ASSERT_TRUE(first);
  const RowsRef before = first.value()[0].rows;
  ASSERT_EQ(before->size(), 20u);
  const std::uint64_t whole = listing::whole_reads();
  const std::uint64_t opened = ops::envelopes_opened();

  mb.store->delete_local("inbox", ids[5]);
  mb.store->delete_local("inbox", ids[12]);
  auto after = listing::list(*mb.store, mb.seed, none);
  ASSERT_TRUE(after);
  const FolderUpdate& inbox = after.value()[0];
  EXPECT_EQ(listing::whole_reads(), whole) << "no folder was read whole";
  EXPECT_EQ(ops::envelopes_opened(), opened);
  ASSERT_EQ(inbox.rows->size(), 18u);
  EXPECT_EQ(inbox.base, before->generation());
  EXPECT_EQ(inbox.changes.runs, (std::vector<RowRun>{{5, 1, 5, 0}, {12, 1, 11, 0}}));
  EXPECT_EQ(&(*inbox.rows)[0], &(*before)[0]) << "a row that stayed is the same row";
  EXPECT_EQ(after.value()[1].rows, first.value()[1].rows) << "an untouched folder is the same list";

  // Moved to the requests tier: it leaves the inbox and comes to requests.
  mb.store->one<std::int64_t>("UPDATE inbox SET tier = 1 WHERE id = ?1", {ids[0]});
  auto moved = listing::list(*mb.store, mb.seed, none);
  ASSERT_TRUE(moved);
  EXPECT_EQ(listing::whole_reads(), whole);
  EXPECT_EQ(moved.value()[0].rows->size(), 17u);
  ASSERT_EQ(moved.value()[1].rows->size(), 1u);
  EXPECT_EQ((*moved.value()[1].rows)[0].id, ops::b32_hex(ids[0]));

  // Every list is what a plain listing gives.
  const FolderLists plain = plain_lists(*mb.store, mb.seed, {});
  for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(RowList(moved.value()[n].rows), plain[n]) << n;
}

// A listing that must read the folders whole (another connection wrote to the store) takes over
// the openings of the one before: it opens only the envelope that is new.
TEST(ListingTest, AWholeReadOpensOnlyWhatItHasNotOpenedBefore) {
  Mailbox mb;
  for (int i = 0; i < 30; ++i) mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i);
  ASSERT_TRUE(ops::lists(*mb.store, mb.seed, {}).ok());
  const std::uint64_t opened = ops::envelopes_opened();
  const std::uint64_t whole = listing::whole_reads();
  {
    auto other = Store::open(mb.dir / "porvane.db");
    const Bytes env = letter(mb.eve, mb.me(), "from elsewhere", kAt + 40);
    other->store_inbox(message::message_id(env), env, kAt + 40, 0, false);
  }
  const auto listed = ops::lists(*mb.store, mb.seed, {});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listing::whole_reads(), whole + 1);
  EXPECT_EQ(ops::envelopes_opened(), opened + 1);
  EXPECT_EQ(listed.value()[0].size(), 31u);
  EXPECT_EQ(listed.value(), plain_lists(*mb.store, mb.seed, {}));
}

// A read mark makes no row again, however large the folder: the rows are the very same list, and
// the marked id goes beside them until a row is made again for it.
TEST(ListingTest, AReadMarkMakesNoRowAgain) {
  Mailbox mb;
  std::vector<Key> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i));
  ReadMarks marks;
  marks.path = mb.dir / "read.txt";
  auto first = listing::list(*mb.store, mb.seed, marks.view());
  ASSERT_TRUE(first);
  const RowsRef before = first.value()[0].rows;
  marks.mark(ops::b32_hex(ids[3]));
  marks.mark(ops::b32_hex(ids[1]));
  auto after = listing::list(*mb.store, mb.seed, marks.view());
  ASSERT_TRUE(after);
  const FolderUpdate& inbox = after.value()[0];
  EXPECT_EQ(inbox.rows, before);
  EXPECT_TRUE(inbox.changes.empty());
  EXPECT_EQ(inbox.read_count, 2u);
  EXPECT_EQ(inbox.marked, (std::vector<std::string>{std::min(ops::b32_hex(ids[1]), ops::b32_hex(ids[3])),
                                                    std::max(ops::b32_hex(ids[1]), ops::b32_hex(ids[3]))}));
  // The window shows them read, and counts them so.
  Porvane m;
  m.read = std::move(marks);
  ASSERT_TRUE(m.take_rows(0, inbox));
  EXPECT_FALSE(m.folders[0].unread(3));
  EXPECT_FALSE(m.folders[0].unread(1));
  EXPECT_TRUE(m.folders[0].unread(2));
  EXPECT_EQ(m.folders[0].unread_count(), 3u);
  // A row made again (its envelope changed) is made read; its id no longer goes beside it.
  mb.store->one<std::int64_t>("UPDATE inbox SET envelope = ?1 WHERE id = ?2",
                              {letter(mb.bob, mb.me(), "again", kAt + 3), ids[3]});
  auto again = listing::list(*mb.store, mb.seed, m.read.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()[0].marked, (std::vector<std::string>{ops::b32_hex(ids[1])}));
  EXPECT_FALSE((*again.value()[0].rows)[3].unread);
  // Another log of marks (the file read again), which no longer marks the letter: it is unread,
  // and no mark of the old log goes beside the rows.
  ReadMarks other;
  other.path = mb.dir / "read.txt";
  other.mark(ops::b32_hex(ids[3]));
  auto relogged = listing::list(*mb.store, mb.seed, other.view());
  ASSERT_TRUE(relogged);
  EXPECT_TRUE(relogged.value()[0].marked.empty());
  EXPECT_TRUE((*relogged.value()[0].rows)[1].unread);
  EXPECT_FALSE((*relogged.value()[0].rows)[3].unread);
}

// Two listings asked for at once: one waits for the other and opens nothing again.
TEST(ListingTest, ListingsAtTheSameTimeOpenEachEnvelopeOnce) {
  Mailbox mb;
  for (int i = 0; i < 40; ++i) mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i);
  const std::uint64_t start = ops::envelopes_opened();
  std::optional<ops::Outcome<FolderLists>> a, b;
  std::thread t([&] { a.emplace(ops::lists(*mb.store, mb.seed, {})); });
  b.emplace(ops::lists(*mb.store, mb.seed, {}));
  t.join();
  EXPECT_EQ(ops::envelopes_opened() - start, 40u);
  ASSERT_TRUE(a->ok() && b->ok());
  EXPECT_EQ(a->value(), b->value());
  EXPECT_EQ(a->value()[0].size(), 40u);
}

// SQLite gives the number of a deleted newest row to the next row stored: whatever was deleted
// before it, every letter stored is listed, and listed once, in each folder.
TEST(ListingTest, EveryLetterStoredIsListedWhateverWasDeletedBeforeIt) {
  enum class Which { Newest, Oldest, Middle };
  for (const Folder folder : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
    for (const auto& [which, name] : {std::pair{Which::Newest, "newest"}, {Which::Oldest, "oldest"}, {Which::Middle, "middle"}}) {
      SCOPED_TRACE(std::string(store_name(folder)) + ", the " + name + " deleted");
      Mailbox mb;
      const Identity me = Identity::from_seed(mb.seed);
      std::vector<Key> ids;
      auto store_one = [&] {
        const std::int64_t at = kAt + static_cast<std::int64_t>(ids.size());
        const std::string subject = "m" + std::to_string(ids.size());
        if (folder == Folder::Sent) {
          const Bytes env = letter(me, mb.me(), subject, at);  // a copy to oneself opens
          ids.push_back(message::message_id(env));
          mb.store->store_sent(ids.back(), "bob@example.org", env, at);
        } else {
          ids.push_back(mb.inbox(letter(mb.bob, mb.me(), subject, at), folder == Folder::Requests ? 1 : 0, at));
        }
      };
      auto listed_is_stored = [&](const char* step, std::size_t rows) {
        SCOPED_TRACE(step);
        const auto listed = ops::lists(*mb.store, mb.seed, {});
        ASSERT_TRUE(listed.ok());
        EXPECT_EQ(listed.value(), plain_lists(*mb.store, mb.seed, {}));
        EXPECT_EQ(listed.value()[static_cast<std::size_t>(folder)].size(), rows);
      };
      for (int i = 0; i < 5; ++i) store_one();
      listed_is_stored("five stored", 5);
      const std::size_t at = which == Which::Newest ? ids.size() - 1 : which == Which::Oldest ? 0 : ids.size() / 2;
      mb.store->delete_local(folder == Folder::Sent ? "sent" : "inbox", ids[at]);
      listed_is_stored("one deleted", 4);
      store_one();
      listed_is_stored("one stored", 5);
      store_one();
      store_one();
      listed_is_stored("two more stored", 7);
    }
  }
}

// A second connection (a backup import, a second window) deletes letters and stores them again
// while listings run: each listing sees the table in one state, so no letter is there twice.
TEST(ListingTest, ListingsWhileAnotherConnectionDeletesAndStoresAgainShowEachLetterOnce) {
  Mailbox mb;
  constexpr std::size_t kLetters = 3000;  // more than one chunk of reading
  std::vector<std::pair<Key, Bytes>> letters;
  mb.store->transaction([&] {
    for (std::size_t i = 0; i < kLetters; ++i) {
      const auto at = kAt + static_cast<std::int64_t>(i);
      Bytes env = letter(mb.bob, mb.me(), "m" + std::to_string(i), at);
      letters.emplace_back(mb.inbox(env, 0, at), std::move(env));
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> moved{0};
  std::thread other([&] {
    auto second = Store::open(mb.dir / "porvane.db");
    // The oldest rows go first: each comes back after all the others, under a higher number.
    for (std::size_t i = 0; !stop; i = (i + 1) % kLetters, ++moved) {
      second->delete_local("inbox", letters[i].first);
      second->store_inbox(letters[i].first, letters[i].second, kAt + static_cast<std::int64_t>(i), 0, false);
    }
  });
  for (int n = 0; n < 20; ++n) {
    const std::size_t before = moved;
    const auto listed = listing::list(*mb.store, mb.seed, {});
    ASSERT_TRUE(listed);
    const RowsRef& inbox = listed.value()[0].rows;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < inbox->size(); ++i) {
      EXPECT_TRUE(ids.insert((*inbox)[i].id).second) << "listing " << n << ": " << (*inbox)[i].id << " twice";
    }
    // One letter at most is away between its delete and its store.
    EXPECT_GE(inbox->size(), kLetters - 1) << "listing " << n;
    if (::testing::Test::HasFailure()) break;
    // A listing that raced nothing proves nothing: wait until the other connection moved some.
    while (moved < before + 5) std::this_thread::yield();
  }
  stop = true;
  other.join();
}

// The ids of a folder as listed.
std::vector<std::string> listed_ids(const Mailbox& mb, Folder folder = Folder::Inbox) {
  const auto listed = listing::list(*mb.store, mb.seed, {});
  EXPECT_TRUE(listed);
  std::vector<std::string> out;
  if (!listed) return out;
  const RowsRef& rows = listed.value()[static_cast<std::size_t>(folder)].rows;
  for (std::size_t i = 0; i < rows->size(); ++i) out.push_back((*rows)[i].id);
  return out;
}

std::vector<std::string> hex_ids(const std::vector<Key>& ids) {
  std::vector<std::string> out;
  for (const Key& id : ids) out.push_back(ops::b32_hex(id));
  return out;
}

// SQLite gives the number of a deleted newest row to the next row stored. A letter stored there
// before the next listing is listed, by that listing and every one after.
TEST(ListingTest, ALetterStoredAtTheNumberOfADeletedRowIsListed) {
  Mailbox mb;
  std::vector<Key> ids;
  auto store_one = [&] {
    const auto at = kAt + static_cast<std::int64_t>(ids.size());
    ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(ids.size()), at), 0, at));
  };
  for (int i = 0; i < 3; ++i) store_one();
  EXPECT_EQ(listed_ids(mb), hex_ids(ids));
  mb.store->delete_local("inbox", ids[1]);
  EXPECT_EQ(listed_ids(mb), hex_ids({ids[0], ids[2]}));
  mb.store->delete_local("inbox", ids[2]);
  store_one();
  ASSERT_EQ(testing::Raw(mb.dir / "porvane.db").one("SELECT rowid FROM inbox WHERE id = x'" + hex(ids[3]) + "'"), "2");
  EXPECT_EQ(listed_ids(mb), hex_ids({ids[0], ids[3]}));
  EXPECT_EQ(listed_ids(mb), hex_ids({ids[0], ids[3]}));
  store_one();
  EXPECT_EQ(listed_ids(mb), hex_ids({ids[0], ids[3], ids[4]}));
}

// Another connection commits just before the listing's snapshot is taken (here it moves a letter
// to a new number): the listing knows its snapshot holds a commit it has not accounted for, reads
// whole, and lists each letter once.
TEST(ListingTest, ACommitJustBeforeTheSnapshotIsListedOnce) {
  Mailbox mb;
  std::vector<Key> ids;
  std::vector<Bytes> envelopes;
  for (int i = 0; i < 6; ++i) {
    envelopes.push_back(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i));
    ids.push_back(mb.inbox(envelopes.back(), 0, kAt + i));
  }
  EXPECT_EQ(listed_ids(mb), hex_ids(ids));
  auto other = Store::open(mb.dir / "porvane.db");
  mb.store->set_snapshot_seam([&] {
    other->delete_local("inbox", ids[0]);
    other->store_inbox(ids[0], envelopes[0], kAt, 0, false);
  });
  const std::uint64_t wholes = listing::whole_reads();
  EXPECT_EQ(listed_ids(mb), hex_ids(ids));
  mb.store->set_snapshot_seam(nullptr);
  EXPECT_EQ(listing::whole_reads(), wholes + 1);
  EXPECT_EQ(listed_ids(mb), hex_ids(ids));
}

// A row whose id is not 32 bytes (a file changed by hand) is left out, and only it: the first
// rows count every other letter of its table, and the listing lists them, past every chunk.
TEST(ListingTest, ADamagedIdLeavesOutItsOwnRowOnly) {
  constexpr int kRows = 4'500;  // more than a chunk of the listing
  Mailbox mb;
  const Bytes env = letter(mb.bob, mb.me(), "one of many");  // opens under any id
  mb.store->transaction([&] {
    for (int i = 0; i < kRows; ++i) {
      Key id{};
      std::memcpy(id.data(), &i, sizeof i);
      mb.store->store_inbox(id, env, kAt + i, 0, false);
    }
  });
  testing::Raw(mb.dir / "porvane.db").exec("UPDATE inbox SET id = substr(id, 1, 31) WHERE rowid = 100");
  ASSERT_EQ(mb.store->mail("inbox").size(), kRows - 1u);
  const auto first = listing::first_rows(*mb.store, mb.seed, {}, 10, 10);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value()[0].update.reading);
  EXPECT_EQ(first.value()[0].update.reading->total, kRows - 1u);
  EXPECT_EQ(first.value()[0].update.reading->unread, kRows - 1u);
  EXPECT_EQ(listed_ids(mb).size(), kRows - 1u);
}

// First rows are made without taking the read marks from the listing: a mark made after one
// listing shows in the next, whatever first rows were made in between.
TEST(ListingTest, FirstRowsLeaveTheReadMarksToTheListing) {
  Mailbox mb;
  std::vector<Key> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i));
  ReadMarks marks;
  marks.path = mb.dir / "read.txt";
  ASSERT_TRUE(listing::list(*mb.store, mb.seed, marks.view()));
  marks.mark(ops::b32_hex(ids[3]));
  const auto first = listing::first_rows(*mb.store, mb.seed, marks.view(), 10, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value()[0].given, false) << "the folder was given whole already";
  // A start that takes the marks: of the same file, opened again, whose folders are not given
  // yet. The listing of the first store then still finds the mark new.
  const auto reopened = Store::open(mb.dir / "porvane.db");
  const auto again = listing::first_rows(*reopened, mb.seed, marks.view(), 10, 10);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again.value()[0].update.reading);
  EXPECT_EQ(again.value()[0].update.reading->unread, 4u);
  const auto listed = listing::list(*mb.store, mb.seed, marks.view());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value()[0].marked, std::vector<std::string>{ops::b32_hex(ids[3])});
  Porvane m;
  m.read = marks;
  ASSERT_TRUE(m.take_rows(0, listed.value()[0]));
  ASSERT_EQ(m.folders[0].size(), 5u);
  EXPECT_FALSE(m.folders[0].unread(3));
  EXPECT_EQ(m.folders[0].unread_count(), 4u);
  // Read whole, the rows are made with the mark.
  listing::forget();
  const auto whole = listing::list(*mb.store, mb.seed, marks.view());
  ASSERT_TRUE(whole);
  const RowsRef& inbox = whole.value()[0].rows;
  ASSERT_EQ(inbox->size(), 5u);
  EXPECT_FALSE((*inbox)[3].unread);
  EXPECT_EQ(inbox->unread(), 4u);
}

// A folder's start is exact before any envelope but its first and last few is opened: its size,
// its unread count and the place of every row, whatever mix of Inbox and Requests the mailbox had
// over time. The rows opened are the listing's own rows at the same places, read state and all.
TEST(ListingTest, TheStartOfALargeFolderIsExact) {
  constexpr int kRows = 20'000;
  constexpr std::size_t kEnds = 10;
  struct Case {
    const char* name;
    std::function<std::uint8_t(int)> tier;
  };
  const std::vector<Case> cases = {
      {"requests among the rest", [](int i) { return static_cast<std::uint8_t>(i % 4 == 3); }},
      // The first 16,000 letters all in the Inbox, then every other one a request.
      {"the mix changed over time", [](int i) { return static_cast<std::uint8_t>(i >= 16'000 && i % 2 == 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox mb;
    listing::forget();
    const Bytes env = letter(mb.bob, mb.me(), "one of many");  // opens under any id
    ReadMarks marks;
    marks.path = mb.dir / "read.txt";
    std::array<std::size_t, 2> counts{};
    std::array<std::size_t, 2> read{};
    mb.store->transaction([&] {
      for (int i = 0; i < kRows; ++i) {
        Key id{};
        std::memcpy(id.data(), &i, sizeof i);
        // Each pair stored the later one first.
        mb.store->store_inbox(id, env, kAt + (i ^ 1), c.tier(i), false);
        ++counts[c.tier(i)];
        if (i % 3 == 0) {
          marks.mark(ops::b32_hex(id));
          ++read[c.tier(i)];
        }
      }
    });
    for (int i = 0; i < 3; ++i) {
      const Bytes copy = letter(Identity::from_seed(mb.seed), mb.me(), "sent " + std::to_string(i), kAt + i);
      mb.store->store_sent(message::message_id(copy), "bob@example.org", copy, kAt + i);
    }
    const auto first = listing::first_rows(*mb.store, mb.seed, marks.view(), kEnds, kEnds);
    ASSERT_TRUE(first);
    const auto listed = listing::list(*mb.store, mb.seed, marks.view());
    ASSERT_TRUE(listed);
    for (std::size_t f = 0; f < 2; ++f) {
      SCOPED_TRACE(f);
      const FolderUpdate& start = first.value()[f].update;
      ASSERT_TRUE(first.value()[f].given);
      ASSERT_TRUE(start.reading);
      EXPECT_EQ(start.reading->total, counts[f]);
      EXPECT_EQ(start.reading->unread, counts[f] - read[f]);
      EXPECT_EQ(start.reading->unknown_at, kEnds);
      // The rows opened are the first and the last of the listing's, as they are.
      const RowsRef& all = listed.value()[f].rows;
      ASSERT_EQ(all->size(), counts[f]);
      ASSERT_EQ(start.rows->size(), 2 * kEnds);
      for (std::size_t i = 0; i < kEnds; ++i) {
        EXPECT_EQ((*start.rows)[i], (*all)[i]) << i;
        EXPECT_EQ((*start.rows)[kEnds + i], (*all)[all->size() - kEnds + i]) << i;
      }
      // Every row came where the start had it: nothing to announce but what the start did not know.
      EXPECT_EQ(listed.value()[f].base, start.rows->generation());
      EXPECT_TRUE(listed.value()[f].changes.runs.empty());
    }
    const FolderUpdate& sent = first.value()[2].update;
    EXPECT_EQ(sent.reading, (FolderUpdate::Reading{3, 3, 3}));
    EXPECT_EQ(RowList(sent.rows), RowList(listed.value()[2].rows));
  }
}

// A letter that does not open has no row: a start knows it only when it opened it; otherwise the
// listing announces its place going, exactly there. Letters stored and deleted meanwhile are
// announced where they come and go, and a start made after an operation shows it.
TEST(ListingTest, TheListingAnnouncesExactlyWhatTheStartDidNotKnow) {
  Mailbox mb;
  listing::forget();
  std::vector<Key> ids;
  for (int i = 0; i < 30; ++i) {
    // The one at 14 is for another key: it does not open.
    const Key to = i == 14 ? mb.bob.key() : mb.me();
    ids.push_back(mb.inbox(letter(mb.bob, to, "m" + std::to_string(i), kAt + i), 0, kAt + i));
  }
  const auto first = listing::first_rows(*mb.store, mb.seed, {}, 5, 5);
  ASSERT_TRUE(first);
  const FolderUpdate& start = first.value()[0].update;
  EXPECT_EQ(start.reading, (FolderUpdate::Reading{30, 30, 5}));
  EXPECT_EQ(start.changes.runs, (std::vector<RowRun>{{0, 0, 0, 30}}));

  // One deleted among the rows not known yet, one among the first: a start made now has them go.
  mb.store->delete_local("inbox", ids[20]);
  mb.store->delete_local("inbox", ids[2]);
  const auto again = listing::first_rows(*mb.store, mb.seed, {}, 5, 5);
  ASSERT_TRUE(again);
  const FolderUpdate& second = again.value()[0].update;
  EXPECT_EQ(second.base, start.rows->generation());
  EXPECT_EQ(second.reading, (FolderUpdate::Reading{28, 28, 5}));
  EXPECT_EQ(second.changes.runs, (std::vector<RowRun>{{2, 1, 2, 0}, {20, 1, 19, 0}}));

  // A letter stored at the end: the listing brings it, and the letter that does not open goes.
  const Key late = mb.inbox(letter(mb.bob, mb.me(), "late", kAt + 40), 0, kAt + 40);
  const auto listed = listing::list(*mb.store, mb.seed, {});
  ASSERT_TRUE(listed);
  const FolderUpdate& whole = listed.value()[0];
  EXPECT_EQ(whole.base, second.rows->generation());
  EXPECT_FALSE(whole.reading);
  EXPECT_EQ(whole.changes.runs, (std::vector<RowRun>{{13, 1, 13, 0}, {28, 0, 27, 1}}));
  EXPECT_EQ(whole.rows->size(), 28u);
  EXPECT_EQ((*whole.rows)[27].id, ops::b32_hex(late));
  // Given whole, a folder gets no start any more.
  const auto after = listing::first_rows(*mb.store, mb.seed, {}, 5, 5);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after.value()[0].given);
}

// A start keeps what the next start takes over (its places, its openings, the read marks it
// counted) only while a folder is still read: once a listing gave the folders whole, none of it
// stays, and a start made after keeps nothing either.
TEST(ListingTest, WhatTheStartsHoldGoesOnceTheFoldersAreGivenWhole) {
  Mailbox mb;
  listing::forget();
  ReadMarks marks;
  marks.path = mb.dir / "read.txt";
  for (int i = 0; i < 40; ++i) {
    const Key id = mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i);
    if (i % 3 == 0) marks.mark(ops::b32_hex(id));
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(listing::first_rows(*mb.store, mb.seed, marks.view(), 5, 5));
  EXPECT_GT(listing::start_bytes(), 0u);
  ASSERT_TRUE(listing::list(*mb.store, mb.seed, marks.view()));
  EXPECT_EQ(listing::start_bytes(), 0u);
  const auto after = listing::first_rows(*mb.store, mb.seed, marks.view(), 5, 5);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after.value()[0].given);
  EXPECT_EQ(listing::start_bytes(), 0u);
}

// A start made while a listing reads the mailbox (after an operation deleted a letter) read the
// store later than the listing: the listing catches up past it before it gives its rows, so its
// rows keep what the start showed, and its changes lead from that start.
TEST(ListingTest, AListingCatchesUpWithAStartMadeWhileItRead) {
  Mailbox mb;
  listing::forget();
  std::vector<Key> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i));
  ASSERT_TRUE(listing::first_rows(*mb.store, mb.seed, {}, 3, 3));
  std::optional<listing::FolderStarts> during;
  listing::set_give_seam([&] {
    if (during) return;
    mb.store->delete_local("inbox", ids[5]);
    auto made = listing::first_rows(*mb.store, mb.seed, {}, 3, 3);
    ASSERT_TRUE(made);
    during = std::move(made).value();
  });
  const auto listed = listing::list(*mb.store, mb.seed, {});
  listing::set_give_seam(nullptr);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(during && (*during)[0].given);
  const FolderUpdate& start = (*during)[0].update;
  ASSERT_TRUE(start.reading);
  EXPECT_EQ(start.reading->total, 11u);
  const FolderUpdate& whole = listed.value()[0];
  EXPECT_GT(whole.listed, start.listed);
  EXPECT_EQ(whole.base, start.rows->generation());
  EXPECT_TRUE(whole.changes.runs.empty());
  std::vector<Key> kept = ids;
  kept.erase(kept.begin() + 5);
  std::vector<std::string> got;
  for (const Row& r : *whole.rows) got.push_back(r.id);
  EXPECT_EQ(got, hex_ids(kept));
}

// A start and a listing wait for the store together (behind a fetch's batch, say), and the
// listing reads it first; an operation changes the store before the start reads it. Stamped in
// the order they read, the window, taking each as it comes, ends showing the store as it is.
TEST(ListingTest, AStartAndAListingAreStampedInTheOrderTheyReadTheStore) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&, std::vector<Key>&)> change;
  };
  const std::vector<Case> cases = {
      {"a delete",
       [](Mailbox& mb, std::vector<Key>& ids) {
         mb.store->delete_local("inbox", ids[2]);
         ids.erase(ids.begin() + 2);
       }},
      {"a letter stored",
       [](Mailbox& mb, std::vector<Key>& ids) {
         ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "late", kAt + 10), 0, kAt + 10));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox mb;
    listing::forget();
    std::vector<Key> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(mb.inbox(letter(mb.bob, mb.me(), "m" + std::to_string(i), kAt + i), 0, kAt + i));
    // Each side waits for the step before it; the deadline only keeps a failure from hanging.
    std::mutex mu;
    std::condition_variable cv;
    int step = 0;
    const auto reach = [&](int s) {
      std::lock_guard lock(mu);
      step = s;
      cv.notify_all();
    };
    const auto reached = [&](int s) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60), [&] { return step >= s; });
    };
    // 1: the start waits for the store; 2: the listing read it; 3: the change is made, and the
    // start reads; 4: the start was given, and the listing goes on.
    listing::set_start_seam([&] {
      reach(1);
      reached(3);
    });
    bool held = false;
    listing::set_give_seam([&] {
      if (std::exchange(held, true)) return;
      reach(2);
      reached(4);
    });
    std::optional<ops::Outcome<listing::FolderStarts>> start;
    std::optional<ops::Outcome<listing::FolderUpdates>> listed;
    std::thread starting([&] { start.emplace(listing::first_rows(*mb.store, mb.seed, {}, 10, 10)); });
    EXPECT_TRUE(reached(1));
    std::thread lister([&] { listed.emplace(listing::list(*mb.store, mb.seed, {})); });
    EXPECT_TRUE(reached(2));
    c.change(mb, ids);
    reach(3);
    starting.join();
    reach(4);
    lister.join();
    listing::set_start_seam(nullptr);
    listing::set_give_seam(nullptr);
    ASSERT_TRUE(start && *start && listed && *listed);
    ASSERT_TRUE(start->value()[0].given);
    Porvane m;
    m.take_rows(0, start->value()[0].update);
    m.take_rows(0, listed->value()[0]);
    std::vector<std::string> shown;
    for (const Row& r : m.folders[0]) shown.push_back(r.id);
    EXPECT_EQ(shown, hex_ids(ids));
  }
}

// ---------------------------------------------------------------------------------------------
// The component with a real store: tasks wait until the test runs them.

class ComponentListingTest : public ::testing::Test {
 protected:
  ComponentListingTest() {
    ops::clear_open_cache();
    std::filesystem::create_directories(dir.path());
    EXPECT_TRUE(ops::save_key(dir / "porvane.key", seed).ok());
    auto store = Store::open(dir / "porvane.db");
    store->set_account(Address::parse("me@example.org"));
    store->save_contact("bob@example.org", bob.key(), true);
    for (int i = 0; i < 3; ++i) {
      const Bytes env = letter(bob, Account::new_(seed, 0).me().key(), "m" + std::to_string(i), kAt + i);
      store->store_inbox(message::message_id(env), env, kAt + i, 0, false);
    }
    auto init = init_model(dir.path());
    EXPECT_TRUE(init.ok());
    first = std::move(init.value().first_refresh);
    component.emplace(std::move(init.value().model), std::make_shared<SystemEnv>(), TaskRunner(inbox, executor));
  }
  Porvane& m() { return component->model(); }
  std::size_t pending() const { return executor->pending(); }
  void run(std::size_t i) {
    executor->run(i);
    component->drain();
  }

  TempDir dir;
  Key seed = key_of(1);
  Identity bob = Identity::from_seed(key_of(2));
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::optional<PendingOp> first;
  std::optional<Component> component;
};

TEST_F(ComponentListingTest, TheCardAndTheContactsComeBeforeTheMail) {
  ASSERT_TRUE(first);
  component->spawn(std::move(*first));
  executor->run(0);
  auto items = inbox->take_all();
  ASSERT_EQ(items.size(), 2u);
  const auto* card = std::get_if<OpResult>(&items[0]);
  ASSERT_TRUE(card && card->is<OpResult::CardLoaded>());
  const Snapshot c = card->get_if<OpResult::CardLoaded>()->outcome.value();
  EXPECT_EQ(c.who.address, "me@example.org");
  ASSERT_EQ(c.contacts.size(), 1u);
  EXPECT_EQ(c.contacts[0].address, "bob@example.org");
  EXPECT_EQ(c.lists, FolderLists{});
  const auto* full = std::get_if<OpResult>(&items[1]);
  ASSERT_TRUE(full && full->is<OpResult::SnapshotLoaded>());

  // The card shows the identity, the contacts and the first rows and size of each folder.
  const auto& starts = card->get_if<OpResult::CardLoaded>()->starts;
  ASSERT_TRUE(starts[0] && starts[1] && starts[2]);
  EXPECT_EQ(starts[0]->reading, (FolderUpdate::Reading{3, 3, 3}));
  EXPECT_EQ(starts[0]->rows->size(), 3u);
  ASSERT_TRUE(starts[1]->reading && starts[2]->reading);
  EXPECT_EQ(starts[1]->reading->total + starts[2]->reading->total, 0u);
  component->update_cmd_with_view(std::move(std::get<OpResult>(items[0])));
  ASSERT_TRUE(m().snapshot);
  EXPECT_EQ(m().snapshot->who, c.who);
  EXPECT_EQ(m().snapshot->contacts, c.contacts);
  EXPECT_TRUE(m().folders[0].known);
  EXPECT_FALSE(m().folders[0].loaded);
  EXPECT_EQ(m().folders[0].size(), 3u);
  EXPECT_EQ(m().folders[0].unread_count(), 3u);
  EXPECT_TRUE(m().refreshing);
  const RowsRef first_rows = m().folders[0].rows;
  component->update_cmd_with_view(std::move(std::get<OpResult>(items[1])));
  EXPECT_EQ(m().folders[0].size(), 3u);
  EXPECT_TRUE(m().folders[0].loaded);
  // The whole listing leads from the first rows: the three messages stay where they are.
  EXPECT_EQ(m().folders[0].base, first_rows->generation());
  EXPECT_TRUE(m().folders[0].changes.runs.empty());
  EXPECT_FALSE(m().refreshing);
  EXPECT_EQ(m().snapshot->who, c.who);
}

TEST_F(ComponentListingTest, ARefreshAskedForWhileOneRunsStartsOnceAfterIt) {
  component->spawn(std::move(*first));
  component->update_with_view(Message::GotoMail(Folder::Requests));
  EXPECT_EQ(m().folder, Folder::Requests);
  EXPECT_FALSE(m().fetching);
  EXPECT_TRUE(m().refresh_again);
  EXPECT_EQ(pending(), 1u) << "not started a second time";
  run(0);
  // The first one's result is in; the one asked for starts now, and only one.
  EXPECT_EQ(m().folders[0].size(), 3u);
  EXPECT_TRUE(m().refreshing);
  EXPECT_FALSE(m().refresh_again);
  ASSERT_EQ(pending(), 1u);
  run(0);
  EXPECT_FALSE(m().fetching);
  EXPECT_FALSE(m().refreshing);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(m().shown_lists(), plain_lists(*m().store, seed, m().read.ids));
}

TEST_F(ComponentListingTest, TicksWhileAListingRunsAreServedByOneListingAfterIt) {
  component->spawn(std::move(*first));
  run(0);
  m().fetching = true;  // as FetchPressed sets it
  const Bytes env = letter(bob, Account::new_(seed, 0).me().key(), "new", kAt + 9);
  m().store->store_inbox(message::message_id(env), env, kAt + 9, 0, false);

  const std::uint64_t opened = ops::envelopes_opened();
  component->update_with_view(Message::FetchTick());
  // Nothing is listed on this thread: a task does it.
  EXPECT_EQ(ops::envelopes_opened(), opened);
  EXPECT_EQ(m().folders[0].size(), 3u);
  ASSERT_EQ(pending(), 1u);
  component->update_with_view(Message::FetchTick());
  component->update_with_view(Message::FetchTick());
  EXPECT_EQ(pending(), 1u) << "a listing asked for while one runs is not started";
  run(0);
  EXPECT_EQ(ops::envelopes_opened(), opened + 1);
  EXPECT_EQ(m().folders[0].size(), 4u);
  EXPECT_TRUE(m().fetching);
  ASSERT_EQ(pending(), 1u) << "the ticks that came meanwhile are served by one listing";
  run(0);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(m().shown_lists(), plain_lists(*m().store, seed, m().read.ids));
}

TEST_F(ComponentListingTest, OpeningARowNotListedYetListsInTheBackground) {
  component->spawn(std::move(*first));
  run(0);
  const Bytes env = letter(bob, Account::new_(seed, 0).me().key(), "not listed yet", kAt + 9);
  const Key id = message::message_id(env);
  m().store->store_inbox(id, env, kAt + 9, 0, false);
  const std::uint64_t opened = ops::envelopes_opened();
  component->update_with_view(Message::MessageSelected(Folder::Inbox, ops::b32_hex(id)));
  ASSERT_TRUE(m().opened);
  EXPECT_EQ(ops::envelopes_opened(), opened);
  EXPECT_EQ(m().folders[0].size(), 3u);
  ASSERT_EQ(pending(), 1u);
  run(0);
  ASSERT_EQ(m().folders[0].size(), 4u);
  EXPECT_FALSE(m().folders[0].unread(3));
  EXPECT_EQ(m().shown_lists(), plain_lists(*m().store, seed, m().read.ids));
}

// A refresh made while nothing the lists are made of changed sends no rows; the folders shown
// are still exactly the listing.
TEST_F(ComponentListingTest, ARefreshOfAnUnchangedMailboxKeepsTheRowsShown) {
  component->spawn(std::move(*first));
  run(0);
  auto refresh_to = [&](Folder f) {
    component->update_with_view(Message::GotoMail(f));
    EXPECT_EQ(pending(), 1u);
    executor->run(0);
    auto items = inbox->take_all();
    EXPECT_EQ(items.size(), 1u);
    const bool kept = std::get<OpResult>(items[0]).get_if<OpResult::SnapshotLoaded>()->lists_kept;
    component->update_cmd_with_view(std::move(std::get<OpResult>(items[0])));
    EXPECT_FALSE(m().fetching);
    EXPECT_EQ(m().shown_lists(), plain_lists(*m().store, seed, m().read.ids));
    return kept;
  };
  EXPECT_TRUE(refresh_to(Folder::Requests));
  const Bytes env = letter(bob, Account::new_(seed, 0).me().key(), "new", kAt + 9);
  m().store->store_inbox(message::message_id(env), env, kAt + 9, 0, false);
  EXPECT_FALSE(refresh_to(Folder::Inbox)) << "a message was stored";
  EXPECT_TRUE(refresh_to(Folder::Sent));
  // A message marked read where it is listed: the folders shown are the listing with the mark.
  component->update_with_view(Message::MessageSelected(Folder::Inbox, m().folders[0][1].id));
  EXPECT_FALSE(m().folders[0].unread(1));
  EXPECT_TRUE(refresh_to(Folder::Requests));
  m().read.mark(ops::b32_hex(key_of(9)));  // a mark of a message not listed
  EXPECT_FALSE(refresh_to(Folder::Sent)) << "a message was marked read";
  {
    auto other = Store::open(dir / "porvane.db");
    other->delete_local("inbox", message::message_id(env));
  }
  EXPECT_FALSE(refresh_to(Folder::Inbox)) << "another connection deleted a message";
  EXPECT_EQ(m().folders[0].size(), 3u);
}

// A listing that read the store before the rows shown were made is older than them.
TEST_F(ComponentListingTest, AListingOlderThanTheRowsShownIsDropped) {
  component->spawn(std::move(*first));
  run(0);
  m().fetching = true;
  m().tick_listed = std::pair<std::int64_t, std::size_t>{-1, 0};
  component->update_with_view(Message::FetchTick());
  ASSERT_EQ(pending(), 1u);
  executor->run(0);  // the listing reads the store; its result waits in the inbox
  Snapshot newer;
  newer.lists[0] = {Row{"newer", "", "", 0, true}};
  component->update_cmd_with_view(OpResult::SnapshotLoaded{newer});
  m().fetching = true;
  component->drain();
  ASSERT_EQ(m().folders[0].size(), 1u);
  EXPECT_EQ(m().folders[0][0].id, "newer");
  EXPECT_FALSE(m().listing);
}

// A listing that read the store after a refresh's listing is newer, whichever result comes in
// first.
TEST_F(ComponentListingTest, TheNewerOfTwoListingsWinsWhicheverComesFirst) {
  component->spawn(std::move(*first));
  run(0);
  const Bytes env = letter(bob, Account::new_(seed, 0).me().key(), "new", kAt + 9);
  m().store->store_inbox(message::message_id(env), env, kAt + 9, 0, false);
  component->update_with_view(Message::GotoMail(Folder::Requests));  // a refresh
  m().fetching = true;
  m().refreshing = false;
  component->update_with_view(Message::FetchTick());
  ASSERT_EQ(pending(), 2u);
  executor->run(0);  // the refresh lists first
  const Bytes later = letter(bob, Account::new_(seed, 0).me().key(), "later", kAt + 10);
  m().store->store_inbox(message::message_id(later), later, kAt + 10, 0, false);
  executor->run(0);  // then the tick's listing, which sees one more message
  auto items = inbox->take_all();
  ASSERT_EQ(items.size(), 2u);
  // The tick's listing comes in first, then the refresh's, which read the store before it.
  component->update_cmd_with_view(std::move(std::get<OpResult>(items[1])));
  ASSERT_EQ(m().folders[0].size(), 5u);
  component->update_cmd_with_view(std::move(std::get<OpResult>(items[0])));
  EXPECT_EQ(m().folders[0].size(), 5u);
  EXPECT_EQ(m().shown_lists(), plain_lists(*m().store, seed, m().read.ids));
}

// A store that breaks while a listing or a start holds its snapshot, the log past its limit: the
// failure goes on to the task, which reports it, and nothing ends the program. Run apart, as an
// end that throws would end the process.
TEST(ListingTest, AStoreThatBreaksMidwayFailsTheListingOnly) {
  const std::function<void(const Mailbox&)> reads[] = {
      [](const Mailbox& mb) { (void)listing::list(*mb.store, mb.seed, ReadView{}); },
      [](const Mailbox& mb) { (void)listing::first_rows(*mb.store, mb.seed, ReadView{}, 10, 2); },
  };
  for (const auto& read : reads) {
    EXPECT_EXIT(
        {
          Mailbox mb;
          const Bytes big(64 << 10, 7);
          mb.store->transaction([&] {
            for (std::uint8_t i = 0; i < 80; ++i) mb.store->store_inbox(key_of(i), big, kAt, 0, false);
          });
          mb.store->set_snapshot_seam([&] {
            store::set_test_clock(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
            try {
              mb.store->pin_server("h", 1961, key_of(1));
            } catch (const Fatal&) {
            }
            store::set_test_clock(std::nullopt);
          });
          try {
            read(mb);
          } catch (const Fatal& e) {
            _exit(std::strcmp(e.what(), "store mutex poisoned") == 0 ? 0 : 1);
          }
          _exit(2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace porvane
