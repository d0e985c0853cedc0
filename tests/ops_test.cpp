#include "ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "bytes_support.hpp"
#include "account.hpp"
#include "address.hpp"
#include "client.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "export.hpp"
#include "message.hpp"
#include "parties.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

using testing::ServerEntry;
using testing::TempDir;
using testing::TestServer;

using porvane::testing::key_of;

using testing::kTimeout;
using testing::Party;
using testing::random_key;

class OpsTest : public testing::ServerParties {
 protected:
  void join(const Party& p) const {
    pin(p);
    ASSERT_TRUE(ops::register_(*p.store, p.seed, p.address, std::nullopt, kTimeout));
  }
};

template <class T>
std::string failure_of(const ops::Outcome<T>& outcome) {
  EXPECT_FALSE(outcome) << "succeeded";
  return outcome ? std::string() : outcome.failure();
}

// ---------------------------------------------------------------------------------------------
// Common rules

TEST(TimeoutTest, ClampedToOneToSixHundredSeconds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {30, 30}, {600, 600}, {601, 600}, {std::numeric_limits<std::uint64_t>::max(), 600}};
  for (auto [in, out] : cases) EXPECT_EQ(ops::clamp_timeout(in), out) << in;
}

TEST_F(OpsTest, NothingSignsSealsOrExportsWithTheZeroSeed) {
  join(alice);
  const Key zero{};
  const std::string no = std::string(ops::NO_IDENTITY);
  const std::size_t before = server.requests().size();
  EXPECT_EQ(failure_of(ops::send(*alice.store, zero, bob.uri(), std::nullopt, "b", std::nullopt, {}, kTimeout)), no);
  EXPECT_EQ(failure_of(ops::fetch(*alice.store, zero, nullptr, kTimeout)), no);
  EXPECT_EQ(failure_of(ops::accept_contact(*alice.store, zero, "x@h", key_of(7), kTimeout)), no);
  EXPECT_EQ(failure_of(ops::block_contact(*alice.store, zero, "x@h", kTimeout)), no);
  EXPECT_EQ(failure_of(ops::rotate(*alice.store, zero, kTimeout)), no);
  EXPECT_EQ(failure_of(ops::register_(*alice.store, zero, alice.address, std::nullopt, kTimeout)), no);
  EXPECT_EQ(failure_of(ops::export_backup(*alice.store, zero, alice.dir.path())), no);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_FALSE(alice.store->accepted_identity("x@h"));
  EXPECT_TRUE(alice.store->mail("sent").empty());
  for (const auto& entry : std::filesystem::directory_iterator(alice.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("porvane-backup-")) << entry.path();
  }
}

// ---------------------------------------------------------------------------------------------
// send

TEST_F(OpsTest, SendLinesTellHowTheKeyWasLearned) {
  join(alice);
  join(bob);
  Party carol;
  carol.address = at("carol");
  join(carol);
  const struct {
    const char* name;
    std::string to;
    bool pinned;
    std::string note;
  } cases[] = {
      {"self-certifying", bob.uri(), true, ""},
      {"pinned server", carol.short_(), true, "; new contact learned (trust on first use)"},
      {"unpinned server", carol.short_(), false, "; new contact learned from an unpinned server (unverified)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Party sender;
    sender.seed = alice.seed;
    sender.store->set_account(alice.address);
    if (c.pinned) pin(sender);
    auto line = ops::send(*sender.store, sender.seed, c.to, std::string("s"), "body", std::nullopt, {}, kTimeout);
    ASSERT_TRUE(line) << line.failure();
    const Address to = Address::parse(c.to);
    const auto mail = server.mailbox(to.user);
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(line.value(),
              "sent to " + to.short_() + " (" + std::to_string(mail.back().envelope.size()) + " bytes)" + c.note);
  }
}

TEST_F(OpsTest, SendWithTokenAndForeignIdWarning) {
  join(alice);
  join(bob);
  alice.store->save_token(bob.short_(), key_of(8));
  server.script_reply(TestServer::frame(0, Bytes(32, 0xEE)));
  auto line = ops::send(*alice.store, alice.seed, bob.uri(), std::nullopt, "b", std::nullopt, {{"X-A", "1"}}, kTimeout);
  ASSERT_TRUE(line) << line.failure();
  // The sent copy is sealed from the same text with the same padding: the same size.
  const auto sent = alice.store->mail("sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(line.value(), "sent to " + bob.short_() + " (" + std::to_string(sent[0].envelope.size()) +
                              " bytes), accept token attached; " + std::string(client::FOREIGN_ID_WARNING));
}

TEST_F(OpsTest, SendFailures) {
  join(alice);
  join(bob);
  server.force_status(7, client::command::SEND);
  EXPECT_EQ(failure_of(ops::send(*alice.store, alice.seed, bob.uri(), std::nullopt, "b", std::nullopt, {}, kTimeout)),
            Error::TooLarge(client::op::sending_to(bob.short_())).display());
  server.force_status(std::nullopt);
  EXPECT_TRUE(alice.store->mail("sent").empty());

  const std::size_t before = server.requests().size();
  EXPECT_EQ(failure_of(ops::send(*alice.store, alice.seed, bob.uri(), std::string("a\nReply-To: x"), "b",
                                 std::nullopt, {}, kTimeout)),
            "a subject must stay on one line");
  std::string parse_error;
  try {
    Address::parse("no at sign");
  } catch (const Error& e) {
    parse_error = e.display();
  }
  EXPECT_EQ(failure_of(ops::send(*alice.store, alice.seed, "no at sign", std::nullopt, "b", std::nullopt, {}, kTimeout)),
            parse_error);
  EXPECT_EQ(server.requests().size(), before);
}

// Replies to Bob's letters before and after his rotation go out; a stranger's key for his
// address is refused, and the text says how to take it on purpose.
TEST_F(OpsTest, SendToAnEarlierKeyGoesOutAndAStrangersKeySaysHowToTakeIt) {
  join(alice);
  join(bob);
  const std::string at_k0 = bob.uri();
  auto send_to = [&](const std::string& to) {
    return ops::send(*alice.store, alice.seed, to, std::nullopt, "b", std::nullopt, {}, kTimeout);
  };
  ASSERT_TRUE(send_to(at_k0));
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  auto rotated = send_to(bob.uri());
  ASSERT_TRUE(rotated) << rotated.failure();
  EXPECT_NE(rotated.value().find("; contact rotated to a new key (chain verified)"), std::string::npos);
  auto earlier = send_to(at_k0);
  ASSERT_TRUE(earlier) << earlier.failure();
  EXPECT_EQ(earlier.value(), "sent to " + bob.short_() + " (" +
                                 std::to_string(server.mailbox("bob").back().envelope.size()) + " bytes)");

  const Key stranger = Party{}.key();
  const std::string forged = bob.address.uri(stranger);
  EXPECT_EQ(failure_of(send_to(forged)), Error::KeyChanged(bob.short_(), bob.key(), stranger).display() +
                                             "\nTo take the offered key on purpose, import " + forged +
                                             " under contacts.");
  EXPECT_EQ(alice.store->contact(bob.short_())->key, bob.key());
}

// Bob rotated k0 -> k1 before Alice imported him at k1, so his contact has no history. A reply to
// his older letter carries k0: it is sealed to k1, the contact stays at k1, and k0 is recorded as
// an earlier key, so importing it afterwards is refused.
TEST_F(OpsTest, AReplyCarryingAKeyRetiredBeforeTheContactsKeyGoesToTheContactsKey) {
  join(alice);
  join(bob);
  const std::string at_k0 = bob.uri();
  const Key k0 = bob.key();
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k1 = bob.key();
  ASSERT_TRUE(ops::import_contact(*alice.store, bob.uri()));
  ASSERT_TRUE(alice.store->history(bob.short_()).empty());

  auto reply = ops::send(*alice.store, alice.seed, at_k0, std::nullopt, "a reply", std::nullopt, {}, kTimeout);
  ASSERT_TRUE(reply) << reply.failure();
  const auto mail = server.mailbox("bob");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(reply.value(), "sent to " + bob.short_() + " (" + std::to_string(mail[0].envelope.size()) + " bytes)");
  // The recipient key stands after "QUOP" and the version byte.
  EXPECT_TRUE(std::equal(k1.begin(), k1.end(), mail[0].envelope.begin() + 5));
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k1, true}));
  const auto history = alice.store->history(bob.short_());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].key, k0);

  EXPECT_EQ(failure_of(ops::import_contact(*alice.store, at_k0)),
            bob.short_() + ": this key is an earlier key of the contact and is not imported; its current key is " +
                crypto::fingerprint(k1));
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k1, true}));
}

// A key that a verified certificate shows retired, but that no chain links to the server's
// current key: refused, and the refusal says it is an earlier key instead of offering to import it.
TEST_F(OpsTest, TheRefusalNeverOffersARetiredKey) {
  join(alice);
  join(bob);
  const std::string at_k0 = bob.uri();
  const Key k0 = bob.key();
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k1 = bob.key();
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  ASSERT_TRUE(ops::import_contact(*alice.store, bob.address.uri(k1)));
  server.set_chain("bob", {server.chain("bob").at(0)});  // k0 -> k1 only

  const auto refused = ops::send(*alice.store, alice.seed, at_k0, std::nullopt, "b", std::nullopt, {}, kTimeout);
  EXPECT_EQ(failure_of(refused), Error::KeyChanged(bob.short_(), k1, k0).display() +
                                     "\nThe offered key is an earlier key of " + bob.short_() +
                                     ": a verified rotation retired it. Do not import it.");
  EXPECT_EQ(failure_of(refused).find("import quop://"), std::string::npos);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k1, true}));
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());
  EXPECT_TRUE(server.mailbox("bob").empty());
}

// The key an envelope is sealed to: it stands after "QUOP" and the version byte.
Key recipient_of(const ServerEntry& entry) {
  Key key{};
  std::copy(entry.envelope.begin() + 5, entry.envelope.begin() + 37, key.begin());
  return key;
}

// Alice's parties for the hand-taken keys: Mallory has an account of her own on Bob's server,
// which hands every envelope sealed to her key to her.
class HandTakenKeyTest : public OpsTest {
 protected:
  void SetUp() override {
    mallory.address = at("mallory");
    join(alice);
    join(bob);
    join(mallory);
  }
  ops::Outcome<std::string> send_to(const std::string& to) {
    return ops::send(*alice.store, alice.seed, to, std::nullopt, "b", std::nullopt, {}, kTimeout);
  }
  // The reply address of a letter that `from` wrote to Alice claiming `reply_to`, as Alice opens it.
  std::string reply_address(const Party& from, const std::string& reply_to) {
    const Key id = server.inject("alice", letter(from, alice, {{"Reply-To", reply_to}}));
    EXPECT_TRUE(ops::fetch(*alice.store, alice.seed, nullptr, kTimeout));
    const auto opened = ops::open(*alice.store, alice.seed, ops::b32_hex(id), Folder::Inbox);
    EXPECT_TRUE(opened) << opened.failure();
    return opened && opened.value().reply_to ? *opened.value().reply_to : std::string();
  }
  std::string refused(const Key& known, const std::string& at) {
    const Address to = Address::parse(at);
    return Error::KeyChanged(bob.short_(), known, *to.identity).display() + "\n" + ops::key_change_hint(at);
  }
  Party mallory;
};

// A letter claims Bob's address with Mallory's key, and Alice takes it as the refusal offers. A
// reply to Bob's genuine letter is then refused with the usual text, never sealed to Mallory; the
// import of Bob's key again is taken, and from then on mail reaches Bob.
TEST_F(HandTakenKeyTest, AStrangersKeyTakenByHandCanBeGivenBack) {
  const Key k = bob.key();
  const Key m = mallory.key();
  ASSERT_TRUE(ops::import_contact(*alice.store, bob.uri()));
  const std::string at_m = reply_address(mallory, bob.address.uri(m));
  const std::string at_k = reply_address(bob, bob.uri());
  ASSERT_EQ(at_m, bob.address.uri(m));
  ASSERT_EQ(at_k, bob.uri());

  EXPECT_EQ(failure_of(send_to(at_m)), refused(k, at_m));
  ASSERT_TRUE(ops::import_contact(*alice.store, at_m));
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{m, true}));
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());

  EXPECT_EQ(failure_of(send_to(at_k)), refused(m, at_k));
  EXPECT_TRUE(server.mailbox("mallory").empty());
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{m, true}));

  const auto back = ops::import_contact(*alice.store, at_k);
  ASSERT_TRUE(back) << back.failure();
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k, true}));
  for (const std::string& to : {bob.short_(), at_k}) {
    SCOPED_TRACE(to);
    const auto sent = send_to(to);
    ASSERT_TRUE(sent) << sent.failure();
  }
  EXPECT_TRUE(server.mailbox("mallory").empty());
  const auto mail = server.mailbox("bob");
  ASSERT_EQ(mail.size(), 2u);
  for (const ServerEntry& e : mail) EXPECT_EQ(recipient_of(e), k);
  const auto fetched = ops::fetch(*bob.store, bob.seed, nullptr, kTimeout);
  ASSERT_TRUE(fetched) << fetched.failure();
  EXPECT_EQ(fetched.value(), "2 fetched, 2 stored");
}

// Bob rotated k0 -> k1 and Alice followed on a reply. k0 is retired by Bob's own signature: a
// reply carrying it goes to Bob's current key and importing it is refused, also after Alice took
// Mallory's key by hand and gave it back.
TEST_F(HandTakenKeyTest, AKeyRetiredByAVerifiedRotationStaysRetired) {
  const std::string at_k0 = bob.uri();
  ASSERT_TRUE(ops::import_contact(*alice.store, at_k0));
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k1 = bob.key();
  ASSERT_TRUE(send_to(bob.uri()));
  ASSERT_EQ(alice.store->history(bob.short_()).size(), 1u);
  const std::string refusal = bob.short_() + ": this key is an earlier key of the contact and is not imported; "
                                             "its current key is ";

  const struct {
    const char* name;
    std::optional<Key> by_hand;  // imported before, then given back
  } cases[] = {{"after the rotation", std::nullopt}, {"after Mallory's key was taken and given back", mallory.key()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.by_hand) {
      ASSERT_TRUE(ops::import_contact(*alice.store, bob.address.uri(*c.by_hand)));
      EXPECT_EQ(failure_of(ops::import_contact(*alice.store, at_k0)), refusal + crypto::fingerprint(*c.by_hand));
      ASSERT_TRUE(ops::import_contact(*alice.store, bob.uri()));
    }
    const auto reply = send_to(at_k0);
    ASSERT_TRUE(reply) << reply.failure();
    const auto mail = server.mailbox("bob");
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(recipient_of(mail.back()), k1);
    EXPECT_EQ(failure_of(ops::import_contact(*alice.store, at_k0)), refusal + crypto::fingerprint(k1));
    EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k1, true}));
    ASSERT_EQ(alice.store->history(bob.short_()).size(), 1u);
  }
  EXPECT_TRUE(server.mailbox("mallory").empty());
}

// A reply to a letter Bob wrote before his rotation, after Alice took Mallory's key by hand: the
// history holds k0, yet no verified chain links k0 to the key the contact holds now, so the reply
// is refused with the key-changed text and reaches no one.
TEST_F(HandTakenKeyTest, AReplyCarryingAnEarlierKeyNeverGoesToAKeyTakenByHand) {
  // 1. Bob registers with k0, and Alice imports him.
  const Key k0 = bob.key();
  ASSERT_TRUE(ops::import_contact(*alice.store, bob.uri()));
  const std::string at_k0 = reply_address(bob, bob.uri());
  ASSERT_EQ(at_k0, bob.uri());
  // 2. Bob rotates to k1; Alice's next send follows the verified chain, and k0 goes to history.
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k1 = bob.key();
  const auto followed = send_to(bob.uri());
  ASSERT_TRUE(followed) << followed.failure();
  ASSERT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k1, true}));
  ASSERT_EQ(alice.store->history(bob.short_()).size(), 1u);
  ASSERT_EQ(alice.store->history(bob.short_())[0].key, k0);
  // 3. Mallory's letter claims Bob's address with her key; its reply is refused with the hint to
  // import her key, and Alice does so.
  const Key m = mallory.key();
  const std::string at_m = reply_address(mallory, bob.address.uri(m));
  EXPECT_EQ(failure_of(send_to(at_m)), refused(k1, at_m));
  ASSERT_TRUE(ops::import_contact(*alice.store, at_m));
  ASSERT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{m, true}));
  // 4. and 5. A reply to Bob's letter from before the rotation carries k0.
  const std::size_t at_bob = server.mailbox("bob").size();
  EXPECT_EQ(failure_of(send_to(at_k0)), Error::KeyChanged(bob.short_(), m, k0).display() + "\n" +
                                            ops::retired_key_note(bob.short_()));
  EXPECT_TRUE(server.mailbox("mallory").empty());
  EXPECT_EQ(server.mailbox("bob").size(), at_bob);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{m, true}));
  ASSERT_EQ(alice.store->history(bob.short_()).size(), 1u);
}

// The same state reached through a backup: Alice's phone took Mallory's key by hand, and the
// backup of her first device, which followed Bob's rotation, brings k0 into its history (the
// merge keeps Mallory's key). A reply carrying k0 on the phone is refused and reaches no one.
TEST_F(HandTakenKeyTest, AnEarlierKeyFromABackupNeverGoesToAKeyTakenByHand) {
  const std::string at_k0 = bob.uri();
  const Key k0 = bob.key();
  ASSERT_TRUE(ops::import_contact(*alice.store, at_k0));
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  ASSERT_TRUE(send_to(bob.uri()));
  ASSERT_EQ(alice.store->history(bob.short_()).size(), 1u);
  const auto exported = ops::export_backup(*alice.store, alice.seed, alice.dir.path());
  ASSERT_TRUE(exported) << exported.failure();

  Party phone;
  phone.seed = alice.seed;
  pin(phone);
  const Key m = mallory.key();
  ASSERT_TRUE(ops::import_contact(*phone.store, bob.address.uri(m)));
  const auto merged = ops::import_backup(*phone.store, phone.seed, exported.value().second);
  ASSERT_TRUE(merged) << merged.failure();
  ASSERT_EQ(phone.store->contact(bob.short_()), (store::ContactKey{m, true}));
  ASSERT_EQ(phone.store->history(bob.short_()).size(), 1u);
  ASSERT_EQ(phone.store->history(bob.short_())[0].key, k0);

  const std::size_t at_bob = server.mailbox("bob").size();
  const auto reply = ops::send(*phone.store, phone.seed, at_k0, std::nullopt, "a reply", std::nullopt, {}, kTimeout);
  EXPECT_EQ(failure_of(reply), Error::KeyChanged(bob.short_(), m, k0).display() + "\n" +
                                   ops::retired_key_note(bob.short_()));
  EXPECT_TRUE(server.mailbox("mallory").empty());
  EXPECT_EQ(server.mailbox("bob").size(), at_bob);
  EXPECT_EQ(phone.store->contact(bob.short_()), (store::ContactKey{m, true}));
}

// Mallory rotated m0 -> m1 under Bob's name, and a hostile server shows that chain with Bob's
// key. Her key is no earlier key of Bob: the refusal offers it as any stranger's key.
TEST_F(HandTakenKeyTest, AStrangersSelfRotatedKeyIsNoEarlierKeyOfTheContact) {
  ASSERT_TRUE(ops::import_contact(*alice.store, bob.uri()));
  const Identity m0 = Account::new_(mallory.seed, 0).me();
  const Identity m1 = Account::new_(mallory.seed, 1).me();
  server.set_chain("bob", {RotationCert::build(m0, m1, "bob", static_cast<std::uint64_t>(store::now())).to_bytes()});
  const std::string at_m0 = reply_address(mallory, bob.address.uri(m0.key()));

  const std::string text = failure_of(send_to(at_m0));
  EXPECT_EQ(text, refused(bob.key(), at_m0));
  EXPECT_EQ(text.find("an earlier key"), std::string::npos);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_TRUE(server.mailbox("mallory").empty());
}

// ---------------------------------------------------------------------------------------------
// fetch, and the round of accepting: a token that comes back with the next message

TEST_F(OpsTest, FetchLines) {
  join(alice);
  join(bob);
  auto empty = ops::fetch(*alice.store, alice.seed, std::make_shared<std::atomic<bool>>(false), kTimeout);
  ASSERT_TRUE(empty) << empty.failure();
  EXPECT_EQ(empty.value(), "0 fetched, 0 stored");

  server.inject("alice", letter(bob, alice));
  server.inject("alice", letter(bob, alice), 1);
  server.inject_entry("alice", ServerEntry{key_of(1), 5, 0, letter(bob, alice)});  // wrong id
  auto three = ops::fetch(*alice.store, alice.seed, nullptr, kTimeout);
  ASSERT_TRUE(three) << three.failure();
  EXPECT_EQ(three.value(), "3 fetched, 2 stored, 1 rejected");

  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = ops::fetch(*alice.store, alice.seed, stop, kTimeout);
  ASSERT_TRUE(cancelled) << cancelled.failure();
  EXPECT_EQ(cancelled.value(), "0 fetched, 0 stored (cancelled)");
  EXPECT_EQ(stop.use_count(), 1);  // the operation let its reference go

  Party nobody;
  EXPECT_EQ(failure_of(ops::fetch(*nobody.store, nobody.seed, nullptr, kTimeout)), Error::NotRegistered().display());
}

TEST_F(OpsTest, AcceptedSenderGetsATokenAndLandsInTheInbox) {
  join(alice);
  join(bob);
  ASSERT_TRUE(ops::accept_contact(*bob.store, bob.seed, alice.short_(), alice.key(), kTimeout));
  EXPECT_EQ(server.tokens("bob").size(), 1u);
  ASSERT_TRUE(ops::send(*bob.store, bob.seed, alice.uri(), std::nullopt, "hi", std::nullopt, {}, kTimeout));
  ASSERT_EQ(ops::fetch(*alice.store, alice.seed, nullptr, kTimeout).value(), "1 fetched, 1 stored");
  auto line = ops::send(*alice.store, alice.seed, bob.uri(), std::nullopt, "re", std::nullopt, {}, kTimeout);
  ASSERT_TRUE(line) << line.failure();
  EXPECT_NE(line.value().find(", accept token attached"), std::string::npos) << line.value();
  EXPECT_EQ(server.mailbox("bob").back().tier, 0);
}

// ---------------------------------------------------------------------------------------------
// delete

TEST_F(OpsTest, DeleteLocalWorksWithoutAccountOrIdentity) {
  const Bytes env = letter(bob, alice);
  const Key id = message::message_id(env);
  alice.store->store_inbox(id, env, 1, 0, false);
  ASSERT_TRUE(ops::delete_(*alice.store, Key{}, ops::b32_hex(id), Folder::Inbox, false, kTimeout));
  EXPECT_TRUE(alice.store->mail("inbox").empty());
  EXPECT_TRUE(alice.store->seen(id));
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(OpsTest, DeleteEverywhere) {
  join(alice);
  const Key id = server.inject("alice", letter(bob, alice));
  alice.store->store_inbox(id, server.mailbox("alice")[0].envelope, 1, 0, true);
  ASSERT_TRUE(ops::delete_(*alice.store, alice.seed, ops::b32_hex(id), Folder::Inbox, true, kTimeout));
  EXPECT_EQ(server.deleted("alice"), std::vector<Key>{id});
  EXPECT_TRUE(alice.store->mail("inbox").empty());
}

TEST_F(OpsTest, DeleteFailures) {
  const Bytes env = letter(bob, alice);
  const Key id = message::message_id(env);
  alice.store->store_sent(id, "bob@h", env, 1);
  const std::string hex = ops::b32_hex(id);
  EXPECT_EQ(failure_of(ops::delete_(*alice.store, alice.seed, hex.substr(1), Folder::Sent, false, kTimeout)),
            "message ids are 64 hex characters");
  EXPECT_EQ(failure_of(ops::delete_(*alice.store, alice.seed, hex, Folder::Drafts, false, kTimeout)),
            "drafts are not kept in the mailbox");
  // Without an identity nothing is deleted, so the copy is not lost to a half-done delete.
  EXPECT_EQ(failure_of(ops::delete_(*alice.store, Key{}, hex, Folder::Sent, true, kTimeout)), ops::NO_IDENTITY);
  EXPECT_EQ(alice.store->mail("sent").size(), 1u);
  // A failing server delete leaves the local copy deleted.
  EXPECT_EQ(failure_of(ops::delete_(*alice.store, alice.seed, hex, Folder::Sent, true, kTimeout)),
            Error::NotRegistered().display());
  EXPECT_TRUE(alice.store->mail("sent").empty());
}

// ---------------------------------------------------------------------------------------------
// accept, block, import a contact

TEST_F(OpsTest, AcceptAndBlockUploadTheTokenSet) {
  join(alice);
  const std::size_t auths = count(client::command::AUTH);
  auto never = ops::block_contact(*alice.store, alice.seed, bob.short_(), kTimeout);
  ASSERT_TRUE(never) << never.failure();
  EXPECT_FALSE(never.value());
  EXPECT_EQ(count(client::command::AUTH), auths + 1);

  ASSERT_TRUE(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout));
  EXPECT_EQ(server.tokens("alice"), std::vector<Key>{alice.account().token_for(bob.key())});
  auto blocked = ops::block_contact(*alice.store, alice.seed, bob.short_(), kTimeout);
  ASSERT_TRUE(blocked) << blocked.failure();
  EXPECT_TRUE(blocked.value());
  EXPECT_TRUE(server.tokens("alice").empty());
}

TEST_F(OpsTest, AcceptStaysWhenTheUploadFails) {
  alice.store->set_account(alice.address);  // no pin
  EXPECT_EQ(failure_of(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout)),
            Error::NoPinnedKey(TestServer::HOST, server.port()).display());
  EXPECT_EQ(alice.store->accepted_identity(bob.short_()), bob.key());
  EXPECT_EQ(failure_of(ops::block_contact(*alice.store, alice.seed, bob.short_(), kTimeout)),
            Error::NoPinnedKey(TestServer::HOST, server.port()).display());
  EXPECT_FALSE(alice.store->accepted_identity(bob.short_()));
}

// An address accepted with one key, accepted again with another: the first acceptance stays as
// it was, active or blocked, nothing is uploaded, and the failure names both keys.
TEST_F(OpsTest, AcceptWithAnotherKeyKeepsTheEarlierAcceptance) {
  join(alice);
  const Key other = random_key();
  const std::string text = bob.short_() + " was accepted earlier with another key\n  accepted: " +
                           crypto::fingerprint(bob.key()) + "\n  this one: " + crypto::fingerprint(other);
  ASSERT_TRUE(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout));
  const auto tokens = server.tokens("alice");
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "active");
    if (blocked) {
      ASSERT_TRUE(ops::block_contact(*alice.store, alice.seed, bob.short_(), kTimeout));
    }
    const std::size_t auths = count(client::command::AUTH);
    EXPECT_EQ(failure_of(ops::accept_contact(*alice.store, alice.seed, bob.short_(), other, kTimeout)), text);
    EXPECT_EQ(count(client::command::AUTH), auths);
    EXPECT_EQ(alice.store->accepted_identity(bob.short_()), blocked ? std::nullopt : std::optional<Key>(bob.key()));
    EXPECT_EQ(server.tokens("alice"), blocked ? std::vector<Key>{} : tokens);
  }
  // The same key accepts again as before.
  ASSERT_TRUE(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout));
  EXPECT_EQ(alice.store->accepted_identity(bob.short_()), bob.key());
  EXPECT_EQ(server.tokens("alice"), tokens);
}

// Bob rotated after he was accepted, and Alice followed: while active, his new key is refused as
// above; once blocked, his new key unblocks the acceptance frozen with his old one.
TEST_F(OpsTest, AContactThatRotatedSinceItsAcceptanceCanBeUnblocked) {
  join(alice);
  join(bob);
  const Key k0 = bob.key();
  ASSERT_TRUE(ops::send(*alice.store, alice.seed, bob.uri(), std::nullopt, "b", std::nullopt, {}, kTimeout));
  ASSERT_TRUE(ops::accept_contact(*alice.store, alice.seed, bob.short_(), k0, kTimeout));
  const auto tokens = server.tokens("alice");
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  ASSERT_TRUE(ops::send(*alice.store, alice.seed, bob.uri(), std::nullopt, "b", std::nullopt, {}, kTimeout));
  ASSERT_EQ(alice.store->contact(bob.short_())->key, bob.key());

  EXPECT_EQ(failure_of(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout)),
            bob.short_() + " was accepted earlier with another key\n  accepted: " + crypto::fingerprint(k0) +
                "\n  this one: " + crypto::fingerprint(bob.key()));
  ASSERT_TRUE(ops::block_contact(*alice.store, alice.seed, bob.short_(), kTimeout));
  EXPECT_TRUE(server.tokens("alice").empty());
  ASSERT_TRUE(ops::accept_contact(*alice.store, alice.seed, bob.short_(), bob.key(), kTimeout));
  EXPECT_EQ(alice.store->accepted_identity(bob.short_()), k0);
  EXPECT_EQ(server.tokens("alice"), tokens);
}

TEST_F(OpsTest, ImportContact) {
  std::string parse_error;
  try {
    Address::parse("no at sign");
  } catch (const Error& e) {
    parse_error = e.display();
  }
  EXPECT_EQ(failure_of(ops::import_contact(*alice.store, "no at sign")), parse_error);
  auto imported = ops::import_contact(*alice.store, bob.uri());
  ASSERT_TRUE(imported) << imported.failure();
  EXPECT_EQ(imported.value(), (std::pair{bob.short_(), crypto::b32(bob.key())}));
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));

  // Importing is the user's own way to replace a key: it needs no chain. A key taken by hand proves
  // nothing about the one it replaces, so nothing goes into the history, and importing the replaced
  // key again is taken: a mistake can be undone.
  const Key replaced = Identity::from_seed(key_of(9)).key();
  for (const Key& key : {replaced, replaced, bob.key()}) {
    ASSERT_TRUE(ops::import_contact(*alice.store, bob.address.uri(key)));
    EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{key, true}));
    EXPECT_TRUE(alice.store->history(bob.short_()).empty());
  }

  Party other;
  EXPECT_EQ(failure_of(ops::import_contact(*other.store, bob.short_())),
            "import needs a self-certifying quop:// address carrying a key");
  EXPECT_TRUE(other.store->contact_rows().empty());
}

TEST(ReplySenderTest, TheReplyAddressMustCarryTheSigningKey) {
  const Key signer = Identity::from_seed(key_of(2)).key();
  const Key other = Identity::from_seed(key_of(3)).key();
  const std::string own = "quop://bob@example.org/" + crypto::b32(signer);
  const struct {
    std::optional<std::string> reply_to;
    std::string key;
    std::string failure;  // empty: accepted
  } cases[] = {
      {own, crypto::b32(signer), ""},
      {std::nullopt, crypto::b32(signer), "this sender left no address to accept"},
      {"not an address", crypto::b32(signer), "the sender's reply address does not parse"},
      {own, "!!", "the sender's key does not parse"},
      {own, crypto::b32(Bytes(31, 1)), "the sender's key does not parse"},
      {"bob@example.org", crypto::b32(signer), "the sender's reply address does not carry the key that signed the message"},
      {"quop://victim@example.org/" + crypto::b32(other), crypto::b32(signer),
       "the sender's reply address does not carry the key that signed the message"},
  };
  for (const auto& c : cases) {
    OpenedMsg m;
    m.reply_to = c.reply_to;
    m.key = c.key;
    auto got = ops::reply_sender(m, "accept");
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.failure();
      EXPECT_EQ(got.value(), (std::pair{std::string("bob@example.org"), signer}));
    } else {
      EXPECT_EQ(failure_of(got), c.failure) << c.reply_to.value_or("(none)");
    }
  }
  OpenedMsg none;
  EXPECT_EQ(failure_of(ops::reply_sender(none, "block")), "this sender left no address to block");
}

// ---------------------------------------------------------------------------------------------
// rotate, register

TEST_F(OpsTest, Rotate) {
  join(alice);
  auto rotated = ops::rotate(*alice.store, alice.seed, kTimeout);
  ASSERT_TRUE(rotated) << rotated.failure();
  const Key next = Account::new_(alice.seed, 1).me().key();
  EXPECT_EQ(rotated.value(), (std::pair{1u, crypto::b32(next)}));
  EXPECT_EQ(server.user_key("alice"), next);

  EXPECT_EQ(failure_of(ops::rotate(*bob.store, bob.seed, kTimeout)), Error::NotRegistered().display());
}

TEST_F(OpsTest, RegisterFailures) {
  EXPECT_EQ(failure_of(ops::register_(*alice.store, alice.seed, alice.address, std::nullopt, kTimeout)),
            Error::NoPinnedKey(TestServer::HOST, server.port()).display());
  join(bob);
  pin(alice);
  auto taken = ops::register_(*alice.store, alice.seed, bob.address, std::nullopt, kTimeout);
  EXPECT_EQ(failure_of(taken), Error::NotPermitted(client::op::registering(bob.short_())).display());
  EXPECT_FALSE(alice.store->account());
  ASSERT_TRUE(ops::register_(*alice.store, alice.seed, alice.address, std::string("any"), kTimeout));
  EXPECT_EQ(alice.store->account(), alice.address);
}

// ---------------------------------------------------------------------------------------------
// learn_key, unpin

TEST_F(OpsTest, LearnKey) {
  auto learned = ops::learn_key(*alice.store, alice.address, kTimeout);
  ASSERT_TRUE(learned) << learned.failure();
  EXPECT_EQ(learned.value(), server.static_key());

  pin(alice);
  const std::size_t connections = server.connections();
  auto pinned = ops::learn_key(*alice.store, alice.address, kTimeout);
  ASSERT_TRUE(pinned) << pinned.failure();
  EXPECT_FALSE(pinned.value());
  EXPECT_EQ(server.connections(), connections);

  const Address rns = Address::parse("quop+rns://bob@" + std::string(32, 'a'));
  EXPECT_NE(failure_of(ops::learn_key(*alice.store, rns, kTimeout)).find("quop+rns://"), std::string::npos);
}

TEST(UnpinTest, HostKeysAndPorts) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"h.example:8080", "h.example", 8080}, {"h.example", "h.example", 1961},   {"h.example:", "h.example", 1961},
      {"h.example:99999", "h.example", 1961}, {"h.example:80a", "h.example", 1961}, {"h.example:+25", "h.example", 25},
      {"h.example:+", "h.example", 1961},     {"h.example:65535", "h.example", 65535}, {"[::1]:7", "[::1]", 7},
      {" h.example", " h.example", 1961},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    auto store = Store::open(dir / "porvane.db");
    store->pin_server(c.host, c.port, key_of(1));
    store->pin_server(c.host, c.port == 1961 ? 1962 : 1961, key_of(2));
    ASSERT_TRUE(ops::unpin(*store, c.text));
    EXPECT_FALSE(store->server_pin(c.host, c.port));
    EXPECT_EQ(store->pins().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// backups

TEST_F(OpsTest, ExportWritesAPrivateFileAndImportMergesIt) {
  const Bytes env = letter(bob, alice);
  alice.store->store_inbox(message::message_id(env), env, 1, 0, false);
  alice.store->save_contact(bob.short_(), bob.key(), true);
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
  store::set_test_clock(fixed);
  const auto name = alice.dir / "porvane-backup-1700000123.tirra";
  { std::ofstream(name) << "old"; }
  ::chmod(name.c_str(), 0644);
  auto exported = ops::export_backup(*alice.store, alice.seed, alice.dir.path());
  store::set_test_clock(std::nullopt);
  ASSERT_TRUE(exported) << exported.failure();
  EXPECT_EQ(exported.value().first, name);
  std::ifstream in(name);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), exported.value().second);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Party restored;
  restored.seed = alice.seed;
  auto summary = ops::import_backup(*restored.store, restored.seed, exported.value().second);
  ASSERT_TRUE(summary) << summary.failure();
  EXPECT_EQ(summary.value(), "1 messages, 1 contacts (0 conflicted), 0 server keys (0 conflicted), 0 malformed");
  EXPECT_EQ(failure_of(ops::import_backup(*bob.store, bob.seed, exported.value().second)), export_::CANNOT_DECRYPT);
  EXPECT_EQ(failure_of(ops::import_backup(*bob.store, bob.seed, "{}")), export_::NOT_AN_EXPORT);
}

TEST_F(OpsTest, ExportIntoAMissingDirectoryFailsWithThePath) {
  const auto dir = alice.dir / "missing";
  auto exported = ops::export_backup(*alice.store, alice.seed, dir);
  const std::string text = failure_of(exported);
  EXPECT_TRUE(text.starts_with((dir / "porvane-backup-").string())) << text;
  EXPECT_NE(text.find(".tirra: "), std::string::npos) << text;
}

}  // namespace
}  // namespace porvane
