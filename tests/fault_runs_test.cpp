// Fetching through a server that breaks: an answer cut in the middle of a frame, garbage instead
// of an answer, a connection dropped or a server that dies between FETCH and DELETE. Whatever
// went wrong, a later good fetch brings every envelope into the store exactly once and leaves
// the server's mailbox empty.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "client.hpp"
#include "client_ops.hpp"
#include "error.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

using testing::ReplyBreak;
using testing::ReplyFault;
using testing::TempDir;
using testing::TestServer;

constexpr std::uint64_t kTimeout = 5;
constexpr std::size_t kLetters = 5;  // three batches of at most two
constexpr std::size_t kBatch = 2;
constexpr std::uint8_t FETCH = client::command::FETCH;
constexpr std::uint8_t DELETE = client::command::DELETE;

const std::string kEof = "unexpected end of file";
const std::string kReset = "Connection reset by peer (os error 104)";
const std::string kNotAuthentic = "noise error: decryption failed: message not authentic";

Key random_key() {
  Key k{};
  crypto::random_bytes(k.data(), k.size());
  return k;
}

// One registered mailbox on its own server, with kLetters envelopes waiting for it (alternately
// in the main tier and the requests tier, at distinct times so that the batches are fixed).
struct Mailbox {
  TestServer server;
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed = random_key();
  Address address = Address::parse("alice@" + std::string(TestServer::HOST) + ":" + std::to_string(server.port()));
  std::vector<Key> ids;  // the letters, in the server's order

  Mailbox() {
    store->pin_server(TestServer::HOST, server.port(), server.static_key());
    auto registered = ops::register_(*store, seed, address, std::nullopt, kTimeout);
    if (!registered) throw std::runtime_error(registered.failure());
    server.set_batch_size(kBatch);
    const Account sender = Account::new_(random_key(), 0);
    const Key me = Account::new_(seed, 0).me().key();
    const std::uint64_t base = static_cast<std::uint64_t>(store::now());
    for (std::size_t i = 0; i < kLetters; ++i) {
      const std::string text =
          message::build_frontmatter({{"Subject", "letter " + std::to_string(i)}}, "body " + std::to_string(i));
      const Bytes envelope = message::seal(sender.me(), me, Bytes(text.begin(), text.end()), store::now(), true);
      ids.push_back(server.inject("alice", envelope, static_cast<std::uint8_t>(i % 2), base + i));
    }
  }

  ops::Outcome<std::string> fetch() {
    return ops::fetch(*store, seed, std::make_shared<std::atomic<bool>>(false), kTimeout);
  }

  // How many times each letter is in the store (both tiers).
  std::map<Key, std::size_t> copies() const {
    std::map<Key, std::size_t> n;
    for (const Stored& s : store->mail("all")) ++n[s.id];
    return n;
  }
  std::size_t rows() const { return store->mail("all").size(); }
  std::size_t on_server() const { return server.mailbox("alice").size(); }

  // A good fetch after the faults stores exactly what is still missing; then every letter is
  // here once and none is left there.
  void recover() {
    const std::size_t before = rows();
    const std::size_t waiting = on_server();
    auto line = fetch();
    ASSERT_TRUE(line) << line.failure();
    EXPECT_EQ(line.value(), std::to_string(waiting) + " fetched, " + std::to_string(kLetters - before) +
                                " stored");
    std::map<Key, std::size_t> expected;
    for (const Key& id : ids) expected[id] = 1;
    EXPECT_EQ(copies(), expected);
    EXPECT_EQ(store->mail("requests").size(), kLetters / 2);  // each in the tier it was sent to
    EXPECT_EQ(on_server(), 0u);
    EXPECT_EQ(store->cursor(), store::Cursor{});
  }
};

std::string failure_of(const ops::Outcome<std::string>& outcome) {
  EXPECT_FALSE(outcome) << "succeeded: " << outcome.value();
  return outcome ? std::string() : outcome.failure();
}

// ---------------------------------------------------------------------------------------------
// Broken answers: what the failed run leaves behind, and the recovery

struct Case {
  const char* name;
  ReplyBreak fault;
  std::string failure;     // what the failed fetch reports
  std::size_t rows;        // letters stored by the failed run
  std::size_t on_server;   // letters the server still holds after it
};

TEST(FaultRunTest, EveryLetterArrivesOnceAfterABrokenAnswer) {
  const Case cases[] = {
      // The first FETCH answer: nothing stored, nothing deleted.
      {"fetch answer lost", {ReplyFault::RunThenClose, FETCH}, kEof, 0, kLetters},
      {"frame cut in its length", {ReplyFault::CutFrame, FETCH, 0, 3}, kEof, 0, kLetters},
      {"frame cut after its status", {ReplyFault::CutFrame, FETCH, 0, 6}, kEof, 0, kLetters},
      {"frame cut in an entry", {ReplyFault::CutFrame, FETCH, 0, 300}, kEof, 0, kLetters},
      {"noise length cut", {ReplyFault::CutWire, FETCH, 0, 1}, kEof, 0, kLetters},
      {"noise message cut", {ReplyFault::CutWire, FETCH, 0, 100}, kEof, 0, kLetters},
      {"garbage message", {ReplyFault::Garbage, FETCH, 0, 64}, kNotAuthentic, 0, kLetters},
      {"garbage shorter than a tag", {ReplyFault::Garbage, FETCH, 0, 5},
       "noise error: message shorter than its authentication tag", 0, kLetters},
      {"fetch reset", {ReplyFault::Reset, FETCH}, kReset, 0, kLetters},
      // The second FETCH answer: the first batch is stored and acknowledged.
      {"second frame cut", {ReplyFault::CutFrame, FETCH, 1, 200}, kEof, 2, kLetters - 2},
      {"second answer garbage", {ReplyFault::Garbage, FETCH, 1, 40}, kNotAuthentic, 2, kLetters - 2},
      // Between FETCH and DELETE: the batch is stored, the server keeps it.
      {"dropped before delete", {ReplyFault::Close, DELETE}, kEof, 2, kLetters},
      {"reset before delete", {ReplyFault::Reset, DELETE}, kReset, 2, kLetters},
      {"delete answer garbage", {ReplyFault::Garbage, DELETE, 0, 30}, kNotAuthentic, 2, kLetters},
      // The server deleted, but the answer never came or came in part.
      {"delete answer lost", {ReplyFault::RunThenClose, DELETE}, kEof, 2, kLetters - 2},
      {"delete frame cut", {ReplyFault::CutFrame, DELETE, 0, 4}, kEof, 2, kLetters - 2},
      {"second delete dropped", {ReplyFault::Close, DELETE, 1}, kEof, 4, kLetters - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box;
    box.server.break_reply(c.fault);
    EXPECT_EQ(failure_of(box.fetch()), c.failure);
    EXPECT_EQ(box.server.broken_replies(), 1u);
    EXPECT_EQ(box.rows(), c.rows);
    EXPECT_EQ(box.on_server(), c.on_server);
    box.recover();
  }
}

// Plaintext garbage inside a well-formed Noise message: a frame that cannot be one, a body that
// ends too early, and a whole good batch followed by stray bytes.
TEST(FaultRunTest, GarbageFramesAndBodies) {
  struct Scripted {
    const char* name;
    Bytes (*answer)(const Mailbox&);
    std::string failure;
    std::size_t rows;
  };
  const Scripted cases[] = {
      {"absurd frame length", [](const Mailbox&) { return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0}; },
       "server sent a frame of length 4294967295", 0},
      {"frame too short", [](const Mailbox&) { return Bytes{0, 0, 0, 1, 0}; }, "server sent a frame of length 1", 0},
      {"count without entries", [](const Mailbox&) { return TestServer::frame(0, Bytes{0, 2, 0xAB, 0xCD}); },
       "truncated response from server", 0},
      {"good batch, stray bytes",
       [](const Mailbox& box) {
         Bytes body{0, 2};
         const auto mail = box.server.mailbox("alice");
         for (std::size_t i = 0; i < 2; ++i) {
           append(body, mail[i].id);
           put_u64(body, mail[i].time);
           put_u8(body, mail[i].tier);
           put_u32(body, static_cast<std::uint32_t>(mail[i].envelope.size()));
           append(body, mail[i].envelope);
         }
         body.push_back(0x00);
         return TestServer::frame(0, body);
       },
       "trailing bytes in response", 2},
  };
  for (const Scripted& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box;
    // AUTH comes first and gets a plain answer (the client ignores its count); then FETCH.
    box.server.script_reply(TestServer::frame(0, Bytes{0, 0}));
    box.server.script_reply(c.answer(box));
    EXPECT_EQ(failure_of(box.fetch()), c.failure);
    EXPECT_EQ(box.rows(), c.rows);
    EXPECT_EQ(box.on_server(), kLetters);
    box.recover();
  }
}

// One fault after another, each on its own fetch, and only then a good one.
TEST(FaultRunTest, FaultsInARowStillBringEachLetterOnce) {
  Mailbox box;
  const struct {
    ReplyBreak fault;
    std::size_t rows, on_server;
  } steps[] = {
      {{ReplyFault::Close, DELETE}, 2, 5},                // first batch stored, not acknowledged
      {{ReplyFault::CutFrame, FETCH, 1, 100}, 2, 3},      // it is acknowledged, the second cut
      {{ReplyFault::Garbage, FETCH, 0, 50}, 2, 3},        // nothing moves
      {{ReplyFault::RunThenClose, DELETE}, 4, 1},         // second batch stored and deleted
      {{ReplyFault::Reset, DELETE}, 5, 1},                // the last one stored, not acknowledged
  };
  for (const auto& step : steps) {
    box.server.break_reply(step.fault);
    EXPECT_FALSE(box.fetch());
    EXPECT_EQ(box.rows(), step.rows);
    EXPECT_EQ(box.on_server(), step.on_server);
  }
  EXPECT_EQ(box.server.broken_replies(), std::size(steps));
  box.recover();
}

// The user deletes a letter that a broken run stored but could not acknowledge: the next fetch
// acknowledges it on the server without bringing it back.
TEST(FaultRunTest, ALetterDeletedAfterABrokenRunStaysDeleted) {
  Mailbox box;
  box.server.break_reply({ReplyFault::Close, DELETE});
  EXPECT_EQ(failure_of(box.fetch()), kEof);
  ASSERT_EQ(box.rows(), 2u);
  const Key gone = box.ids[0];
  ASSERT_TRUE(ops::delete_(*box.store, box.seed, ops::b32_hex(gone), Folder::Inbox, false, kTimeout));
  auto line = box.fetch();
  ASSERT_TRUE(line) << line.failure();
  EXPECT_EQ(line.value(), "5 fetched, 3 stored");
  EXPECT_EQ(box.rows(), kLetters - 1);
  EXPECT_EQ(box.copies().count(gone), 0u);
  EXPECT_EQ(box.on_server(), 0u);
}

// The server dies after answering FETCH, before it runs DELETE: the connection goes, and until
// it is back every connection is refused. Its mail survives, as a server's disk would.
TEST(FaultRunTest, ServerDiesBetweenFetchAndDelete) {
  Mailbox box;
  box.server.break_reply({ReplyFault::Die, DELETE});
  EXPECT_EQ(failure_of(box.fetch()), kEof);
  EXPECT_TRUE(box.server.down());
  EXPECT_EQ(box.rows(), 2u);

  const std::size_t connections = box.server.connections();
  const std::string refused = "cannot reach " + std::string(TestServer::HOST) + ":" +
                              std::to_string(box.server.port()) + ": Connection refused (os error 111)";
  EXPECT_EQ(failure_of(box.fetch()), refused);
  EXPECT_EQ(box.server.connections(), connections);
  EXPECT_EQ(box.rows(), 2u);

  box.server.revive();
  EXPECT_FALSE(box.server.down());
  EXPECT_EQ(box.on_server(), kLetters);
  box.recover();
}

// The server accepts a rotation but its answer is lost: the store keeps the old index, so the
// server refuses every authentication signed with the retired key. Recalling the address finds
// the new index, and the mail then arrives once as usual.
TEST(FaultRunTest, ALostRotationAnswerIsMendedByARecall) {
  Mailbox box;
  box.server.break_reply({ReplyFault::RunThenClose, client::command::REGISTER});
  const auto rotated = ops::rotate(*box.store, box.seed, kTimeout);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.failure(), kEof);
  EXPECT_EQ(box.server.user_key("alice"), Account::new_(box.seed, 1).me().key());
  EXPECT_EQ(box.store->rotations(), 0u);
  EXPECT_EQ(failure_of(box.fetch()), Error::AuthFailed(std::string(client::op::AUTH)).display());
  EXPECT_EQ(box.rows(), 0u);

  EXPECT_EQ(client::restore(*box.store, box.seed, box.address, kTimeout), 1u);
  box.recover();
}

}  // namespace
}  // namespace porvane
