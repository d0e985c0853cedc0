// One background task per operation, run against a real store and the loopback test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "account.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "parties.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

using testing::TempDir;
using testing::TestServer;

using testing::kTimeout;
using testing::random_key;

// One mailbox that runs background tasks.
struct Party : testing::Party {
  // Builds the task's input from this party's store and the shared kTimeout. The secret comes from
  // the party's own seed unless `other_seed` is given, so a test can run the same store under a
  // different seed.
  TaskInput input(std::optional<Key> other_seed = std::nullopt) const {
    return TaskInput{store, SecretKey(other_seed.value_or(seed)), kTimeout, {}};
  }
  // Runs one operation as a background task under the party's own seed and blocks until its result
  // is back.
  OpResult run(PendingOp op) const { return run_task(op, input()); }
};

// The line of a plain result, or a test failure naming what it said instead.
std::string line_of(const OpResult& r) {
  // Only a Generic result carries a plain line. For any other kind, or for a failed outcome, this
  // records a non-fatal failure and returns an empty string, so the calling EXPECT still prints
  // what it compared against.
  const auto* g = r.get_if<OpResult::Generic>();
  if (!g) {
    ADD_FAILURE() << "not a plain result";
    return {};
  }
  if (!g->outcome) {
    ADD_FAILURE() << "failed: " << g->outcome.failure();
    return {};
  }
  return g->outcome.value();
}

// Gives an empty string when the operation succeeded. A check like EXPECT_NE(failure_of(r), "")
// therefore fails both on success and on an empty failure message.
std::string failure_of(const OpResult& r) {
  EXPECT_FALSE(r.ok()) << "succeeded";
  return r.ok() ? std::string() : r.failure();
}

class TasksTest : public testing::BasicServerParties<Party> {
 protected:
  // Pins the server key before registering, because registration connects and needs the pin.
  // Registration goes through ops::register_ directly rather than as a task. An ASSERT inside a
  // void helper only returns from the helper, so the calling test goes on after a failed join.
  void join(const Party& p) const {
    pin(p);
    ASSERT_TRUE(ops::register_(*p.store, p.seed, p.address, std::nullopt, kTimeout));
  }
  // Breaks every later statement on the table.
  static void drop(const Party& p, const char* table) {
    // The statement runs through the store's one<std::int64_t>. Any later read or write of the
    // table then fails, which lets a test make the store fail at one chosen step.
    p.store->one<std::int64_t>(std::string("DROP TABLE ") + table);
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(TasksTest, RefreshLoadsASnapshotOrForwardsTheFailure) {
  join(alice);
  const Bytes env = letter(bob, alice);
  const Key id = message::message_id(env);
  alice.store->store_inbox(id, env, store::now(), 0, false);

  // The ReadView names the stored message by its b32_hex id. The snapshot's first folder holds the
  // inbox rows checked below.
  const OpResult r = alice.run(PendingOp::Refresh{ReadView::of({ops::b32_hex(id)})});
  const auto* loaded = r.get_if<OpResult::SnapshotLoaded>();
  ASSERT_TRUE(loaded && loaded->outcome) << (r.ok() ? "" : r.failure());
  const Snapshot& s = loaded->outcome.value();
  ASSERT_TRUE(loaded->folders);
  const RowsRef& inbox = (*loaded->folders)[0].rows;
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_FALSE((*inbox)[0].unread);
  EXPECT_EQ(s.who.address, alice.short_());
  EXPECT_EQ(s.who.key, crypto::b32(alice.key()));

  // Writes a username containing a space and an '@' so that the stored account no longer parses.
  // The result keeps the SnapshotLoaded kind but carries the failure, and rfind(..., 0) == 0
  // checks that the message starts with the expected text.
  alice.store->one<std::int64_t>("UPDATE state SET username = 'a b@c' WHERE id = 1");
  const OpResult bad = alice.run(PendingOp::Refresh{});
  EXPECT_TRUE(bad.is<OpResult::SnapshotLoaded>());
  EXPECT_EQ(failure_of(bad).rfind("stored account is not parseable", 0), 0u);
}

TEST_F(TasksTest, RegisterWithoutAKeyUsesTheStoredPin) {
  pin(alice);
  // An empty key string means no typed key, so the connection relies on the pin set just above.
  EXPECT_EQ(line_of(alice.run(PendingOp::Register{alice.address, "", std::nullopt})), "registered");
  EXPECT_EQ(server.user_key("alice"), alice.key());
  EXPECT_EQ(alice.store->account(), alice.address);
}

TEST_F(TasksTest, RegisterPinsATypedKeyFirst) {
  // The typed key is the b32 form of the server's static key. It must be stored as the pin for
  // HOST:port before the connection is made.
  EXPECT_EQ(line_of(alice.run(PendingOp::Register{alice.address, crypto::b32(server.static_key()), std::nullopt})),
            "registered");
  EXPECT_EQ(alice.store->server_pin(TestServer::HOST, server.port()), server.static_key());
  EXPECT_TRUE(server.has_user("alice"));
}

TEST_F(TasksTest, RegisterStopsAtTheFirstFailingStep) {
  // A key that does not decode: nothing pinned, nothing registered, no connection.
  const OpResult bad_key = alice.run(PendingOp::Register{alice.address, "abc", std::nullopt});
  EXPECT_TRUE(bad_key.is<OpResult::Generic>());
  // Comparing with ops::parse_key("abc") ties the message to the decoder's own wording. A
  // connection count of zero shows the task stopped before connecting.
  EXPECT_EQ(failure_of(bad_key), ops::parse_key("abc").failure());
  EXPECT_TRUE(alice.store->pins().empty());
  EXPECT_EQ(server.connections(), 0u);

  // A pin that cannot be stored: nothing registered.
  drop(alice, "servers");
  // With the servers table gone, storing the typed pin fails. The server then sees no connection
  // and no user.
  const OpResult no_pin = alice.run(PendingOp::Register{alice.address, crypto::b32(server.static_key()), std::nullopt});
  EXPECT_NE(failure_of(no_pin), "");
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_FALSE(server.has_user("alice"));
}

TEST_F(TasksTest, RegisterHandsOverTheInvite) {
  // A separate server that requires an invite code. `at` builds alice's address on this server
  // instead of the fixture's.
  TestServer::Options o;
  o.invite_code = "let-me-in";
  TestServer guarded(o);
  const Address a = at("alice", guarded);
  const std::string key = crypto::b32(guarded.static_key());
  EXPECT_NE(failure_of(alice.run(PendingOp::Register{a, key, std::string("wrong")})), "");
  EXPECT_FALSE(guarded.has_user("alice"));
  EXPECT_EQ(line_of(alice.run(PendingOp::Register{a, key, std::string("let-me-in")})), "registered");
  EXPECT_TRUE(guarded.has_user("alice"));
}

TEST_F(TasksTest, OnlyASuccessfulRegistrationOrRecallSaysTheAccountIsSet) {
  // Only Generic results carry account_set; any other kind counts as not set.
  auto account_set = [](const OpResult& r) {
    const auto* g = r.get_if<OpResult::Generic>();
    return g && g->account_set;
  };
  EXPECT_FALSE(account_set(alice.run(PendingOp::Register{alice.address, "abc", std::nullopt})));
  // The restore fails because alice never registered, so no account is set.
  EXPECT_FALSE(account_set(alice.run(PendingOp::Restore{alice.address, ""})));
  pin(alice);
  EXPECT_TRUE(account_set(alice.run(PendingOp::Register{alice.address, "", std::nullopt})));
  // A fresh party given alice's seed stands for the same person on a new store, which is what
  // Restore recalls from.
  Party again;
  again.seed = alice.seed;
  EXPECT_TRUE(account_set(again.run(PendingOp::Restore{alice.address, ""})));
  // A contact import, even a failing one, never reports the account as set.
  EXPECT_FALSE(account_set(alice.run(PendingOp::ImportContact{"quop://bob@h/abc"})));
}

TEST_F(TasksTest, RestoreRecallsTheAddressOfTheSeed) {
  join(alice);
  Party again;
  again.seed = alice.seed;
  // "rotation 0" because alice never rotated her key.
  EXPECT_EQ(line_of(again.run(PendingOp::Restore{alice.address, ""})), "restored at rotation 0");
  EXPECT_EQ(again.store->account(), alice.address);

  Party stranger;
  // A party that never registered gets a Generic failure, and no account is written to its store.
  const OpResult r = stranger.run(PendingOp::Restore{alice.address, ""});
  EXPECT_TRUE(r.is<OpResult::Generic>());
  EXPECT_NE(failure_of(r), "");
  EXPECT_FALSE(stranger.store->account());
}

// A typed server key is pinned before the recall connects, and enforced.
TEST_F(TasksTest, RestorePinsATypedKeyFirst) {
  join(alice);
  Party again;
  again.seed = alice.seed;
  EXPECT_EQ(line_of(again.run(PendingOp::Restore{alice.address, crypto::b32(server.static_key())})),
            "restored at rotation 0");
  EXPECT_EQ(again.store->server_pin(TestServer::HOST, server.port()), server.static_key());
  EXPECT_EQ(again.store->pins().size(), 1u);
  EXPECT_EQ(again.store->account(), alice.address);

  // A wrong key: the server's own key does not match it, and nothing is recalled.
  Party wrong;
  wrong.seed = alice.seed;
  const Key typed = random_key();
  // The typed random key is pinned first. The handshake then proves the server's real key, and the
  // failure is the PinMismatch text naming host, port, the typed key and the real one.
  const OpResult r = wrong.run(PendingOp::Restore{alice.address, crypto::b32(typed)});
  EXPECT_TRUE(r.is<OpResult::Generic>());
  EXPECT_EQ(failure_of(r), ops::explain(Error::PinMismatch(TestServer::HOST, server.port(), typed, server.static_key())));
  EXPECT_FALSE(wrong.store->account());
  // The wrongly typed pin stays stored after the failed recall.
  EXPECT_EQ(wrong.store->server_pin(TestServer::HOST, server.port()), typed);

  // A key that does not decode: nothing pinned, no connection.
  Party undecodable;
  undecodable.seed = alice.seed;
  // The count is taken before the call, so an unchanged count shows that an undecodable key opens
  // no connection.
  const std::size_t before = server.connections();
  EXPECT_EQ(failure_of(undecodable.run(PendingOp::Restore{alice.address, "abc"})), ops::parse_key("abc").failure());
  EXPECT_TRUE(undecodable.store->pins().empty());
  EXPECT_FALSE(undecodable.store->account());
  EXPECT_EQ(server.connections(), before);
}

TEST_F(TasksTest, LearnKeyOffersAnUnpinnedKey) {
  // With no pin stored, LearnKey connects, offers the pair (address, server key) and stores
  // nothing itself.
  const OpResult r = alice.run(PendingOp::LearnKey{alice.address});
  const auto* offered = r.get_if<OpResult::PinOffered>();
  ASSERT_TRUE(offered && offered->outcome) << (r.ok() ? "" : r.failure());
  ASSERT_TRUE(offered->outcome.value());
  EXPECT_EQ(offered->outcome.value()->first, alice.address);
  EXPECT_EQ(offered->outcome.value()->second, server.static_key());
  EXPECT_TRUE(alice.store->pins().empty());

  pin(alice);
  const std::size_t connections = server.connections();
  // Once a pin exists, the offer is an empty optional and no new connection is made.
  const OpResult none = alice.run(PendingOp::LearnKey{alice.address});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.get_if<OpResult::PinOffered>()->outcome.value());
  EXPECT_EQ(server.connections(), connections);
}

TEST_F(TasksTest, LearnKeyFromAServerThatIsGone) {
  TestServer gone;
  const Address a = at("alice", gone);
  // The server is stopped before the task runs, so the connection fails. The result still has the
  // PinOffered kind.
  gone.stop();
  const OpResult r = alice.run(PendingOp::LearnKey{a});
  EXPECT_TRUE(r.is<OpResult::PinOffered>());
  EXPECT_NE(failure_of(r), "");
}

TEST_F(TasksTest, PinStoresTheKeyUnderTheAddresssHost) {
  // Pin only writes to the store and never connects, so the host need not be the test server. The
  // key is filed as "host:port".
  const Address a = Address::parse("me@example.org:8080");
  const OpResult r = alice.run(PendingOp::Pin{a, server.static_key()});
  EXPECT_TRUE(r.is<OpResult::Pinned>());
  EXPECT_TRUE(r.ok());
  ASSERT_EQ(alice.store->pins().size(), 1u);
  EXPECT_EQ(alice.store->pins()[0].host_key, "example.org:8080");

  drop(alice, "servers");
  const OpResult bad = alice.run(PendingOp::Pin{a, server.static_key()});
  EXPECT_TRUE(bad.is<OpResult::Pinned>());
  EXPECT_NE(failure_of(bad), "");
}

TEST_F(TasksTest, FetchStoresWhatWaitsAndObeysTheStopFlag) {
  join(alice);
  server.inject("alice", letter(bob, alice));
  // The stop flag is shared with the task. While it stays false, the injected letter is fetched
  // and stored.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(line_of(alice.run(PendingOp::Fetch{stop})), "1 fetched, 1 stored");
  EXPECT_EQ(alice.store->mail("inbox").size(), 1u);

  server.inject("alice", letter(bob, alice));
  // Setting the flag before the run cancels at once, and the second letter stays on the server.
  stop->store(true);
  EXPECT_EQ(line_of(alice.run(PendingOp::Fetch{stop})), "0 fetched, 0 stored (cancelled)");

  const OpResult none = run_task(PendingOp::Fetch{stop}, alice.input(Key{}));
  EXPECT_EQ(failure_of(none), ops::NO_IDENTITY);
}

// Cancel while the fetch waits for the server's answer ends the task at once, as a cancelled
// run, instead of at the time-out.
TEST_F(TasksTest, CancelEndsAFetchThatWaitsOnTheServer) {
  join(alice);
  server.inject("alice", letter(bob, alice));
  constexpr std::uint8_t kFetch = 3;
  // Only FETCH answers trickle, at one byte every 2 s. The answer would take far longer than the
  // one-second bound checked below, so the task can only end in time through the stop flag.
  server.set_trickle(std::chrono::seconds(2), kFetch);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::size_t before = server.requests().size();
  std::optional<OpResult> result;
  std::thread task([&] { result = alice.run(PendingOp::Fetch{stop}); });
  // AUTH and FETCH both received means the task is already waiting for the FETCH answer. The 200
  // ms sleep lets it settle into that wait.
  const bool waiting = server.wait_for_requests(before + 2);  // AUTH and FETCH
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The time is measured from setting the flag to the task's end, not from the task's start.
  const auto set_at = std::chrono::steady_clock::now();
  stop->store(true);
  task.join();
  const auto took = std::chrono::steady_clock::now() - set_at;
  // Trickling is cleared before any ASSERT can end the test early.
  server.set_trickle(std::nullopt);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(result);
  EXPECT_EQ(line_of(*result), "0 fetched, 0 stored (cancelled)");
  EXPECT_LT(took, std::chrono::seconds(1)) << "the time-out is " << kTimeout << " s";
  EXPECT_TRUE(alice.store->mail("inbox").empty());
  // Nothing was fetched, so the letter is still on the server.
  EXPECT_EQ(server.mailbox("alice").size(), 1u);
}

TEST_F(TasksTest, SendPassesAnEmptySubjectAsAbsent) {
  join(alice);
  join(bob);
  // An empty subject must produce no subject header; "Hi" must produce one. SCOPED_TRACE labels
  // any failure with the subject.
  for (const std::string subject : {"", "Hi"}) {
    SCOPED_TRACE(subject);
    PendingOp::Send send{bob.uri(), subject, "body", {{"X-Ticket", "7"}}, "irt", Compose{}};
    std::set<Key> before;
    // Ids already in bob's mailbox are collected so the new envelope can be found regardless of
    // its sort position.
    for (const auto& e : server.mailbox("bob")) before.insert(e.id);
    const std::string line = line_of(alice.run(send));
    EXPECT_EQ(line.rfind("sent to " + bob.short_() + " (", 0), 0u) << line;
    // The server orders by time and id: find the new envelope by its id.
    const auto mail = server.mailbox("bob");
    const auto it = std::find_if(mail.begin(), mail.end(), [&](const auto& e) { return !before.count(e.id); });
    ASSERT_NE(it, mail.end());
    // Bob opens the envelope with his own identity. Header names are looked up in lower case
    // below.
    const Opened o = message::unseal({bob.account().me()}, it->envelope, store::now());
    const auto [headers, body] = message::parse_frontmatter(to_string(o.body));
    EXPECT_EQ(headers.count("subject"), subject.empty() ? 0u : 1u);
    EXPECT_EQ(headers.at("x-ticket"), "7");
    EXPECT_EQ(headers.at("in-reply-to"), "irt");
    EXPECT_EQ(body, "body");
  }
  // Both loop passes, empty subject included, filed a copy in sent.
  EXPECT_EQ(alice.store->mail("sent").size(), 2u);
}

TEST_F(TasksTest, AFailedSendCarriesTheFormBack) {
  join(alice);
  TestServer gone;
  const Address to = at("carol", gone);
  gone.stop();
  const Compose form{"carol", "s", "what I typed", {"X: 1"}, std::nullopt};
  // The recipient is carol on a stopped server, with a random key in her address, so the send
  // fails at the connection.
  const OpResult r = alice.run(PendingOp::Send{to.uri(random_key()), "s", "what I typed", {}, std::nullopt, form});
  ASSERT_TRUE(r.is<OpResult::Generic>());
  EXPECT_NE(failure_of(r), "");
  // The Compose form comes back unchanged in `unsent`, so the window can reopen what was typed.
  EXPECT_EQ(r.get_if<OpResult::Generic>()->unsent, form);
}

TEST_F(TasksTest, DeleteLocallyAndOnTheServer) {
  join(alice);
  const Bytes env = letter(bob, alice);
  const Key id = message::message_id(env);
  // The same envelope is held locally and on the server. Passing true to Delete removes it in both
  // places, and the server records the id.
  alice.store->store_inbox(id, env, store::now(), 0, true);
  server.inject("alice", env);
  EXPECT_EQ(line_of(alice.run(PendingOp::Delete{ops::b32_hex(id), true, Folder::Inbox})), "deleted");
  EXPECT_TRUE(alice.store->mail("inbox").empty());
  EXPECT_EQ(server.deleted("alice"), std::vector<Key>{id});

  // Ids must be 64 hex characters; "xyz" is rejected.
  EXPECT_EQ(failure_of(alice.run(PendingOp::Delete{"xyz", false, Folder::Inbox})),
            "message ids are 64 hex characters");
}

// An operation that fails part way may have changed the store already (a delete that removed
// the local copy, then found the server gone): its failure names the folders it may have
// changed, as its success does, so that the window shows them as they are.
TEST_F(TasksTest, AFailureNamesTheFoldersItsOperationMayHaveChanged) {
  join(alice);
  const Bytes env = letter(bob, alice);
  const Key id = message::message_id(env);
  alice.store->store_inbox(id, env, store::now(), 0, true);
  // The server is stopped after the local copy is stored, so every case below fails at the network
  // step.
  server.stop();
  struct Case {
    PendingOp op;
    FolderMask touched;
  };
  // Each case's expected folder mask, compared position by position with the result's `touched`
  // field. Delete marks the first folder, Send the third, and Fetch the first two.
  const Case cases[] = {
      {PendingOp::Delete{ops::b32_hex(id), true, Folder::Inbox}, {true, false, false}},
      {PendingOp::Send{bob.uri(), "s", "body", {}, std::nullopt, Compose{}}, {false, false, true}},
      {PendingOp::Fetch{std::make_shared<std::atomic<bool>>(false)}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.op)));
    const OpResult r = alice.run(c.op);
    EXPECT_NE(failure_of(r), "");
    ASSERT_TRUE(r.is<OpResult::Generic>());
    EXPECT_EQ(r.get_if<OpResult::Generic>()->touched, c.touched);
  }
  // The delete removed the local copy before it found the server gone.
  EXPECT_TRUE(alice.store->mail("inbox").empty()) << "the delete's local part was done";
}

TEST_F(TasksTest, AcceptAndBlockReportTheAddressAsCarried) {
  join(alice);
  // Blocking an address that was never accepted only reports it. Accept stores bob's key and
  // leaves one token on the server for alice, and the later Block removes the accepted identity.
  EXPECT_EQ(line_of(alice.run(PendingOp::Block{bob.short_()})), bob.short_() + " was not blocked");
  EXPECT_EQ(line_of(alice.run(PendingOp::Accept{bob.short_(), bob.key()})), "accepted " + bob.short_());
  EXPECT_EQ(alice.store->accepted_identity(bob.short_()), bob.key());
  EXPECT_EQ(server.tokens("alice").size(), 1u);
  EXPECT_EQ(line_of(alice.run(PendingOp::Block{bob.short_()})), "blocked " + bob.short_());
  EXPECT_FALSE(alice.store->accepted_identity(bob.short_()));

  const OpResult r = run_task(PendingOp::Accept{bob.short_(), bob.key()}, alice.input(Key{}));
  EXPECT_EQ(failure_of(r), ops::NO_IDENTITY);

  // Another key for the same address is not "accepted".
  const Key other = random_key();
  // An address already accepted under one key refuses a different key. The message shows both
  // fingerprints.
  EXPECT_EQ(failure_of(alice.run(PendingOp::Accept{bob.short_(), other})),
            bob.short_() + " was accepted earlier with another key\n  accepted: " + crypto::fingerprint(bob.key()) +
                "\n  this one: " + crypto::fingerprint(other));
}

TEST_F(TasksTest, ImportAContactFromASelfCertifyingAddress) {
  // bob.uri() carries bob's key, so the import is marked verified.
  EXPECT_EQ(line_of(alice.run(PendingOp::ImportContact{bob.uri()})), "imported " + bob.short_() + " (verified)");
  const auto c = alice.store->contact(bob.short_());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, bob.key());
  EXPECT_TRUE(c->verified);

  // The window's way back from a key taken by mistake: another key over it, then the first again.
  const Key stranger = Identity::from_seed(random_key()).key();
  // Importing a stranger's key over bob and then bob's again ends with bob's verified key, and no
  // history is kept for the contact.
  for (const std::string& uri : {bob.address.uri(stranger), bob.uri()}) {
    EXPECT_EQ(line_of(alice.run(PendingOp::ImportContact{uri})), "imported " + bob.short_() + " (verified)");
  }
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());

  // An address without a key is refused.
  EXPECT_EQ(failure_of(alice.run(PendingOp::ImportContact{"carol@example.org"})),
            "import needs a self-certifying quop:// address carrying a key");
}

TEST_F(TasksTest, RotateShowsTwelveCharactersOfTheNewKey) {
  // Before join there is no account, so rotation fails.
  EXPECT_NE(failure_of(alice.run(PendingOp::Rotate{})), "");  // no account yet
  join(alice);
  const std::string line = line_of(alice.run(PendingOp::Rotate{}));
  EXPECT_EQ(alice.store->rotations(), 1u);
  // The line shows the first 12 b32 characters of the new key, followed by the UTF-8 bytes of a
  // horizontal ellipsis.
  EXPECT_EQ(line, "rotated to index 1; new key " + crypto::b32(alice.key()).substr(0, 12) + "\xE2\x80\xA6");
}

TEST_F(TasksTest, UnpinReportsTheHostKeyAsCarried) {
  pin(alice);
  // Pins are addressed as "HOST:port", the same form as the host_key in pins().
  const std::string host_key = std::string(TestServer::HOST) + ":" + std::to_string(server.port());
  EXPECT_EQ(line_of(alice.run(PendingOp::Unpin{host_key})), "unpinned " + host_key);
  EXPECT_TRUE(alice.store->pins().empty());
}

TEST_F(TasksTest, ExportWritesTheBackupAndImportReadsItBack) {
  join(alice);
  alice.store->save_contact(bob.short_(), bob.key(), true);
  // The outcome holds the report line and the backup text. The file is named with the
  // porvane-backup- prefix inside the given directory.
  const OpResult r = alice.run(PendingOp::Export{alice.dir.path()});
  const auto* e = r.get_if<OpResult::Exported>();
  ASSERT_TRUE(e && e->outcome) << (r.ok() ? "" : r.failure());
  const auto& [line, text] = e->outcome.value();
  const std::string prefix = "backup written to " + (alice.dir / "porvane-backup-").string();
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The path is read back out of the report line, and the file's bytes must equal the returned
  // text.
  std::ifstream in(line.substr(std::string("backup written to ").size()), std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), text);

  Party again;
  again.seed = alice.seed;
  // A new store with the same seed imports the text and gains bob as a contact.
  const std::string summary = line_of(again.run(PendingOp::Import{text}));
  EXPECT_FALSE(summary.empty());
  EXPECT_TRUE(again.store->contact(bob.short_()));

  EXPECT_NE(failure_of(again.run(PendingOp::Import{"not a backup"})), "");
  // Exporting into a missing directory fails with a message that begins with that path.
  const OpResult nowhere = alice.run(PendingOp::Export{alice.dir / "missing"});
  EXPECT_TRUE(nowhere.is<OpResult::Exported>());
  EXPECT_EQ(failure_of(nowhere).rfind((alice.dir / "missing").string(), 0), 0u);
}

}  // namespace
}  // namespace porvane
