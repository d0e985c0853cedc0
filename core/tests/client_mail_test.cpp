// Sending, fetching, deleting and describing, end to end against the loopback test server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client.hpp"
#include "parties.hpp"
#include "message.hpp"
#include "raw_db.hpp"

namespace porvane::testing {
namespace {

using client::Trust;

class Mail : public TwoParties {
 protected:
  void SetUp() override {
    join(alice);
    join(bob);
  }

  client::Delivered send(const Party& from, const Address& to, const std::string& body,
                         std::optional<std::string> subject = std::nullopt) {
    client::Outgoing out;
    out.body = body;
    out.to = to;
    out.subject = std::move(subject);
    return client::send(*from.store, from.account(), out, kTimeout);
  }
  client::Fetched fetch(const Party& p, client::FetchOptions options = {}) {
    options.timeout = kTimeout;
    return client::fetch_with(*p.store, p.account(), options);
  }
  // The text of the envelope waiting on the server, as its recipient opens it.
  static std::string opened_text(const Party& p, ByteView envelope) {
    return client::lossy_text(message::unseal(p.account().identities, envelope, store::now()).body);
  }
  // An envelope from `from` to `to` sealed here, not sent through the client.
  static Bytes sealed(const Party& from, const Party& to, const std::string& text) {
    return message::seal(from.account().me(), to.key(), view(text), store::now(), true);
  }
  // A FETCH body holding these envelopes at these times, in this order.
  static Bytes batch(const std::vector<std::pair<Bytes, std::uint64_t>>& entries) {
    Bytes out;
    put_u16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& [env, time] : entries) {
      append(out, message::message_id(env));
      put_u64(out, time);
      put_u8(out, 0);
      put_u32(out, static_cast<std::uint32_t>(env.size()));
      append(out, env);
    }
    return out;
  }
  static std::vector<Key> ids(const std::vector<Stored>& rows) {
    std::vector<Key> out;
    for (const Stored& s : rows) out.push_back(s.id);
    return out;
  }
};

// ---- sending -------------------------------------------------------------------------------------

TEST_F(Mail, SendAndFetchBothWays) {
  // This is alice's first letter to bob, so the client has to look his key up. Trust is FirstUse,
  // and no accept token exists yet to attach.
  const client::Delivered d = send(alice, bob.address, "hello bob", "greetings");
  EXPECT_EQ(d.trust, Trust::FirstUse);
  EXPECT_FALSE(d.token_attached);
  EXPECT_FALSE(d.warning);
  // Only the remainder on division by 1024 is checked. Any padded size with remainder 85 passes,
  // for example 1109 or 2133.
  EXPECT_EQ(d.size % 1024, 85u) << "padded payload";
  // The looked-up key is saved as a contact, unverified: the false in ContactKey.
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), false}));

  const auto waiting = server.mailbox("bob");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, d.id);
  EXPECT_EQ(waiting[0].envelope.size(), d.size);
  // Tier 1 puts the entry under requests on bob's side, as the fetch below shows. TierBitZeroOnly
  // shows that only the lowest bit counts.
  EXPECT_EQ(waiting[0].tier, 1) << "no accept token: requests tier";

  const auto sent = alice.store->mail("sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, d.id);
  EXPECT_EQ(sent[0].recipient, bob.short_());
  // The copy alice keeps differs from the delivered envelope, yet alice's own describe opens it
  // below. The sent folder therefore holds a copy she can read.
  EXPECT_NE(sent[0].envelope, waiting[0].envelope) << "the sent copy is sealed for alice";
  EXPECT_EQ(client::describe(*alice.store, alice.account(), sent[0].envelope).body, "hello bob");

  // One run stores the entry, acknowledges it and empties the mailbox. deleted reports that the
  // acknowledgement went out.
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 1u);
  EXPECT_EQ(f.stored, 1u);
  EXPECT_TRUE(f.rejected.empty());
  EXPECT_TRUE(f.deleted);
  EXPECT_FALSE(f.cancelled);
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(server.deleted("bob"), std::vector<Key>{d.id});
  // Bob has not accepted alice, so the letter lands in requests and the inbox stays empty.
  ASSERT_EQ(ids(bob.store->mail("requests")), std::vector<Key>{d.id});
  EXPECT_TRUE(bob.store->mail("inbox").empty());

  // describe opens the stored envelope with bob's identities and returns sender, subject, body,
  // send time and the raw headers.
  const client::Description desc = client::describe(*bob.store, bob.account(), bob.store->mail("requests")[0].envelope);
  EXPECT_EQ(desc.from, alice.short_()) << "named by its own Reply-To";
  EXPECT_EQ(desc.subject, "greetings");
  EXPECT_EQ(desc.body, "hello bob");
  EXPECT_EQ(desc.sender, alice.key());
  // sent_at is only checked to lie within a minute of now, which leaves room for a slow run.
  EXPECT_NEAR(static_cast<double>(desc.sent_at), static_cast<double>(store::now()), 60.0);
  // The headers map is keyed by lower-case names, while HeaderBlockInOrder writes the header as
  // Reply-To.
  EXPECT_EQ(desc.headers.at("reply-to"), alice.address.uri(alice.key()));

  // And back: bob's answer, then alice's second message goes to the stored contact.
  const client::Delivered back = send(bob, alice.address, "hello alice");
  // Bob has no contact for alice either, so his first send is FirstUse as well.
  EXPECT_EQ(back.trust, Trust::FirstUse);
  EXPECT_EQ(fetch(alice).stored, 1u);
  // mail("all") spans every folder, so exactly one row is expected whichever folder bob's letter
  // went to.
  const auto inbox = alice.store->mail("all");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(client::describe(*alice.store, alice.account(), inbox[0].envelope).from, bob.short_());

  // A send to a stored contact makes one connection, the SEND itself. A lookup adds a second one,
  // as the before + 2 in NoAccountNoReplyToAndUnpinnedTrust shows.
  const std::size_t before = server.connections();
  // alice has held bob as a contact since her first send, so trust is Known.
  EXPECT_EQ(send(alice, bob.address, "again").trust, Trust::Known);
  EXPECT_EQ(server.connections(), before + 1) << "a stored contact needs no lookup";
}

TEST_F(Mail, HeaderBlockInOrder) {
  // Accepting bob first makes alice's letter carry an Accept header with the token she issues to
  // bob's key.
  alice.store->accept(bob.short_(), bob.key());
  client::Outgoing out;
  out.body = "body text";
  out.to = bob.address;
  out.subject = "subject line";
  // A 64-character In-Reply-To value, which is expected back unchanged.
  out.in_reply_to = std::string(64, 'a');
  out.headers = {{"X-Extra", "one"}, {"X-Other", "two"}};
  client::send(*alice.store, alice.account(), out, kTimeout);

  // The expected block fixes the order: Subject, In-Reply-To, the extra headers in the order
  // given, then Reply-To and Accept last. build_frontmatter renders it, so the comparison is byte
  // for byte.
  const HeaderList expect = {{"Subject", "subject line"},
                             {"In-Reply-To", std::string(64, 'a')},
                             {"X-Extra", "one"},
                             {"X-Other", "two"},
                             {"Reply-To", "quop://" + alice.short_() + "/" + crypto::b32(alice.key())},
                             {"Accept", crypto::b32(alice.account().token_for(bob.key()))}};
  ASSERT_EQ(server.mailbox("bob").size(), 1u);
  // The comparison uses what bob opens from the server, so the frontmatter is checked as sent
  // rather than in a parsed form.
  EXPECT_EQ(opened_text(bob, server.mailbox("bob")[0].envelope), message::build_frontmatter(expect, "body text"));
  // A 32-byte token in base32 without padding takes ceil(256 / 5) = 52 characters.
  EXPECT_EQ(crypto::b32(alice.account().token_for(bob.key())).size(), 52u);
}

TEST_F(Mail, NoAccountNoReplyToAndUnpinnedTrust) {
  Party carol;  // no account, no pin
  const std::size_t before = server.connections();
  // carol has no account, so her letter carries no Reply-To and no Accept. Only the Subject heads
  // the body, as the comparison below expects.
  const client::Delivered d = send(carol, bob.address, "from nowhere", "hi");
  // The trust is Unpinned, yet the looked-up key is still saved as an unverified contact, just as
  // after alice's first send.
  EXPECT_EQ(d.trust, Trust::Unpinned);
  EXPECT_EQ(server.connections(), before + 2) << "one lookup, one delivery";
  EXPECT_EQ(carol.store->contact(bob.short_()), (store::ContactKey{bob.key(), false}));
  EXPECT_EQ(opened_text(bob, server.mailbox("bob")[0].envelope),
            message::build_frontmatter({{"Subject", "hi"}}, "from nowhere"));
}

TEST_F(Mail, SelfCertifyingAddressNeedsNoLookup) {
  // No contact yet, then a contact with the same key but not verified: no server is asked.
  Address to = bob.address;
  // Setting identity makes the address carry bob's key itself, so the client has nothing to look
  // up.
  to.identity = bob.key();
  // Both passes must end alike: with no contact, and with an unverified contact holding the same
  // key, the result is a verified contact and Known trust.
  for (const bool stored : {false, true}) {
    if (stored) alice.store->save_contact(bob.short_(), bob.key(), false);
    const std::size_t before = server.connections();
    const client::Delivered d = send(alice, to, "direct");
    EXPECT_EQ(d.trust, Trust::Known);
    // before + 1 means only the delivery connected.
    EXPECT_EQ(server.connections(), before + 1);
    EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));
  }
  // Across both passes no RESOLVE reached the server.
  EXPECT_EQ(count(client::command::RESOLVE), 0u);
}

// A stranger's Reply-To naming an existing contact with the stranger's key: refused, nothing
// written, nothing sent.
TEST_F(Mail, SelfCertifyingAddressNeverTakesOverAContact) {
  Address friend_at = bob.address;
  friend_at.identity = bob.key();
  // This first send stores bob as a verified contact. That is the state the forged address then
  // tries to replace.
  send(alice, friend_at, "to my friend");
  ASSERT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));

  // A fresh Party's key, with no chain linking it to bob's.
  const Key stranger = Party{}.key();
  Address forged = bob.address;
  forged.identity = stranger;
  // The counts are taken before the attempt, so the checks below show that the refused send left
  // no trace.
  const std::size_t sends = count(client::command::SEND);
  const std::size_t sent = alice.store->mail("sent").size();
  try {
    send(alice, forged, "to the stranger");
    FAIL() << "sent";
  } catch (const Error& e) {
    // The KeyChanged error names the contact, the stored key and the carried key, in that order.
    EXPECT_EQ(e.kind(), Error::Kind::KeyChanged);
    EXPECT_EQ(e.display(), Error::KeyChanged(bob.short_(), bob.key(), stranger).display());
  }
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));
  // A refused key is not written to the history.
  EXPECT_TRUE(alice.store->history(bob.short_()).empty());
  EXPECT_EQ(count(client::command::SEND), sends);
  EXPECT_EQ(alice.store->mail("sent").size(), sent);
  // Only alice's first letter waits on the server.
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

// The contact's owner rotated: the carried key is taken when the server's chain leads to it,
// and the old key goes into the history.
TEST_F(Mail, SelfCertifyingAddressFollowsAVerifiedRotation) {
  const Key old_key = bob.key();
  // An unverified contact at bob's old key, as after a plain lookup.
  alice.store->save_contact(bob.short_(), old_key, false);
  // bob rotates through the server, so the server's chain now leads from old_key to his new key.
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  ASSERT_NE(bob.key(), old_key);

  Address to = bob.address;
  to.identity = bob.key();
  // before is store::now() scaled by 1000, the scale the history's until values are compared at.
  // The new row's until must not predate this send.
  const std::int64_t before = store::now() * 1000;
  const client::Delivered d = send(alice, to, "after the rotation");
  // The carried key is new to alice, but the server's chain reaches it from her stored key. One
  // RESOLVE fetches that chain, trust is Rotated, and the contact becomes verified at the new key.
  EXPECT_EQ(d.trust, Trust::Rotated);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{bob.key(), true}));
  const auto history = alice.store->history(bob.short_());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].key, old_key);
  EXPECT_GE(history[0].until, before);
  EXPECT_EQ(count(client::command::RESOLVE), 1u);
  ASSERT_EQ(server.mailbox("bob").size(), 1u);
  EXPECT_NE(opened_text(bob, server.mailbox("bob")[0].envelope).find("after the rotation"), std::string::npos);

  // Without a chain from the known key the carried key is refused.
  alice.store->save_contact(bob.short_(), old_key, false);
  // With an empty chain nothing links old_key to the carried key, so the send is refused.
  server.set_chain("bob", {});
  try {
    send(alice, to, "again");
    FAIL() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::KeyChanged);
  }
  // The contact is still at the old key and unverified, so the refusal wrote nothing.
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{old_key, false}));
  EXPECT_EQ(alice.store->history(bob.short_()).size(), 1u);
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

// The key an envelope is sealed to.
Key recipient_of(ByteView envelope) {
  // The key starts zero-filled. The 32 bytes at offsets 5 to 36 of the envelope are then copied
  // in, so the envelope must be at least 37 bytes long.
  Key key{};
  std::copy(envelope.begin() + 5, envelope.begin() + 37, key.begin());
  return key;
}

// A reply to an older letter of a correspondent whose rotation was followed carries one of the
// contact's earlier keys. The server's verified chain links it to the contact's key: the same
// correspondent, so the letter goes to the contact's key and nothing is written.
TEST_F(Mail, AnEarlierKeyOfTheContactReachesItsCurrentKey) {
  Address at_k0 = bob.address;
  at_k0.identity = bob.key();
  // This send stores bob, verified, at k0.
  send(alice, at_k0, "to k0");
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  Address at_k1 = bob.address;
  at_k1.identity = bob.key();
  // Following bob's rotation to k1 moves k0 into alice's history.
  ASSERT_EQ(send(alice, at_k1, "to k1").trust, Trust::Rotated);
  const std::vector<store::EarlierKey> history = alice.store->history(bob.short_());
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history[0].key, *at_k0.identity);

  const std::size_t resolves = count(client::command::RESOLVE);
  // The carried k0 is in the history and the chain links it to k1. The letter therefore goes to
  // the contact's current key with Known trust.
  const client::Delivered d = send(alice, at_k0, "a reply to an older letter");
  EXPECT_EQ(d.trust, Trust::Known);
  // The chain is still fetched once, even though the history already held the key.
  EXPECT_EQ(count(client::command::RESOLVE), resolves + 1);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{*at_k1.identity, true}));
  // The history is unchanged: k0 is not recorded a second time.
  EXPECT_EQ(alice.store->history(bob.short_()), history);
  const auto waiting = server.mailbox("bob");
  // Three letters wait: the one to k0, the one to k1, and the reply.
  ASSERT_EQ(waiting.size(), 3u);
  const auto reply = std::find_if(waiting.begin(), waiting.end(), [&](const ServerEntry& e) { return e.id == d.id; });
  ASSERT_NE(reply, waiting.end());
  // The reply is sealed to k1, not to the k0 the address carried.
  EXPECT_EQ(recipient_of(reply->envelope), *at_k1.identity);
  EXPECT_NE(opened_text(bob, reply->envelope).find("a reply to an older letter"), std::string::npos);
}

// Known k0, the server at k2 after k0 -> k1 -> k2, a reply carrying k1: k1 lies on the verified
// chain, so the contact moves to k2, k0 and k1 become earlier keys, and the letter goes to k2.
TEST_F(Mail, AKeyOnTheVerifiedChainReachesTheServersCurrentKey) {
  Address at_k0 = bob.address;
  at_k0.identity = bob.key();
  send(alice, at_k0, "to k0");
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  Address at_k1 = bob.address;
  at_k1.identity = bob.key();
  // A second rotation: the server now presents k2, while alice still holds k0.
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k2 = bob.key();

  // k1 is unknown to alice, but the chain k0 -> k1 -> k2 passes through it. The contact therefore
  // follows the chain to its end.
  const client::Delivered d = send(alice, at_k1, "a reply to the k1 letter");
  EXPECT_EQ(d.trust, Trust::Rotated);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k2, true}));
  std::vector<Key> earlier;
  for (const store::EarlierKey& e : alice.store->history(bob.short_())) earlier.push_back(e.key);
  // The order of history rows is not asserted, so both lists are sorted before the comparison.
  std::sort(earlier.begin(), earlier.end());
  std::vector<Key> expected{*at_k0.identity, *at_k1.identity};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(earlier, expected);
  const auto waiting = server.mailbox("bob");
  const auto reply = std::find_if(waiting.begin(), waiting.end(), [&](const ServerEntry& e) { return e.id == d.id; });
  ASSERT_NE(reply, waiting.end());
  // The reply is sealed to k2, not to the carried k1.
  EXPECT_EQ(recipient_of(reply->envelope), k2);
  EXPECT_NE(opened_text(bob, reply->envelope).find("a reply to the k1 letter"), std::string::npos);

  // The same reply again: now an earlier key, linked to the contact's key by the chain.
  const std::size_t resolves = count(client::command::RESOLVE);
  // k1 is now an earlier key, so this send is Known. It still needs one RESOLVE to fetch the
  // chain.
  EXPECT_EQ(send(alice, at_k1, "once more").trust, Trust::Known);
  EXPECT_EQ(count(client::command::RESOLVE), resolves + 1);
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{k2, true}));
}

// A stranger's key for a contact with a history and a chain: still refused, nothing written.
TEST_F(Mail, AStrangersKeyIsRefusedDespiteHistoryAndChain) {
  Address at_k0 = bob.address;
  at_k0.identity = bob.key();
  send(alice, at_k0, "to k0");
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  Address at_k1 = bob.address;
  at_k1.identity = bob.key();
  send(alice, at_k1, "to k1");
  // After this rotation the contact is at k1 with k0 in its history, and the server presents k2.
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);

  const Key stranger = Party{}.key();
  Address forged = bob.address;
  forged.identity = stranger;
  const auto history = alice.store->history(bob.short_());
  const std::size_t sends = count(client::command::SEND);
  try {
    // A chain exists and the history is not empty, but neither of them holds the stranger's key.
    send(alice, forged, "to the stranger");
    FAIL() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::KeyChanged);
    // The stored key named in the error is k1, the contact's key, not the server's k2.
    EXPECT_EQ(e.display(), Error::KeyChanged(bob.short_(), *at_k1.identity, stranger).display());
  }
  EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{*at_k1.identity, true}));
  EXPECT_EQ(alice.store->history(bob.short_()), history);
  EXPECT_EQ(count(client::command::SEND), sends);
}

// The correspondent rotated k0 -> k1 before Alice first met them, at k1, so the contact has no
// history. A reply to an older letter carries k0: the chain from k0 passes the contact's key and
// reaches the key the server presents, so k0 is the same correspondent's earlier key. The letter
// goes to the newest key, never to k0, and k0 is recorded as an earlier key.
TEST_F(Mail, AKeyBeforeTheContactsKeyOnTheVerifiedChainReachesTheNewestKey) {
  const struct {
    const char* name;
    int later_rotations;  // after k1, before the reply
  } cases[] = {{"server at k1", 0}, {"server at k2", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh party for each case, so each case starts from its own sequence of keys.
    Party carol;
    carol.address = at(std::string("carol") + std::to_string(c.later_rotations));
    join(carol);
    Address at_k0 = carol.address;
    at_k0.identity = carol.key();
    // carol rotates once before alice knows her, so k0 never appears in alice's store.
    client::rotate(*carol.store, carol.account(), std::nullopt, kTimeout);
    const Key k1 = carol.key();
    // The contact is saved verified at k1 with an empty history.
    alice.store->save_contact(carol.short_(), k1, true);  // met at k1
    // Zero or one further rotation, so the server presents k1 or k2.
    for (int i = 0; i < c.later_rotations; ++i) client::rotate(*carol.store, carol.account(), std::nullopt, kTimeout);
    const Key newest = carol.key();

    const client::Delivered d = send(alice, at_k0, "a reply to a letter sealed by k0");
    // With no later rotation the contact's key is already the newest and trust stays Known.
    // Otherwise the contact moves and trust is Rotated.
    EXPECT_EQ(d.trust, newest == k1 ? Trust::Known : Trust::Rotated);
    EXPECT_EQ(alice.store->contact(carol.short_()), (store::ContactKey{newest, true}));
    std::vector<Key> earlier;
    for (const store::EarlierKey& e : alice.store->history(carol.short_())) earlier.push_back(e.key);
    std::sort(earlier.begin(), earlier.end());
    // k0 is recorded in both cases. k1 is recorded only when the contact moved past it.
    std::vector<Key> expected{*at_k0.identity};
    if (newest != k1) expected.push_back(k1);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(earlier, expected);
    const auto waiting = server.mailbox(carol.address.user);
    const auto reply = std::find_if(waiting.begin(), waiting.end(), [&](const ServerEntry& e) { return e.id == d.id; });
    ASSERT_NE(reply, waiting.end());
    // The letter is sealed to the newest key, not to the k0 the address carried.
    EXPECT_EQ(recipient_of(reply->envelope), newest);
    EXPECT_NE(opened_text(carol, reply->envelope).find("a reply to a letter sealed by k0"), std::string::npos);

    // Now an earlier key of the contact: the chain still links it, the same newest key.
    const std::size_t resolves = count(client::command::RESOLVE);
    // k0 is now in the history: one RESOLVE, Known trust, and the same newest recipient.
    const client::Delivered again = send(alice, at_k0, "once more");
    EXPECT_EQ(again.trust, Trust::Known);
    EXPECT_EQ(count(client::command::RESOLVE), resolves + 1);
    const auto now_waiting = server.mailbox(carol.address.user);
    const auto second =
        std::find_if(now_waiting.begin(), now_waiting.end(), [&](const ServerEntry& e) { return e.id == again.id; });
    ASSERT_NE(second, now_waiting.end());
    EXPECT_EQ(recipient_of(second->envelope), newest);
  }
}

// A carried key that no chain links through the contact's key to the key the server presents:
// refused, nothing written, whether or not the contact's history holds it. It is refused as
// retired only when a verified chain links it to the contact's current key: the chain from it
// passes that key, or the chain from that key passes it. A stranger's key is not retired, nor is
// a stranger's key with a chain of its own, nor a key whose chain leads elsewhere than the
// contact, nor one whose chain reaches only an earlier key of the contact.
TEST_F(Mail, ARetiredKeyWithoutALinkToTheServersKeyIsRefusedAsRetired) {
  Address at_k0 = bob.address;
  at_k0.identity = bob.key();
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  Address at_k1 = bob.address;
  at_k1.identity = bob.key();
  const Key k1 = bob.key();
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);
  const Key k2 = bob.key();
  // Three rotations in all, k0 -> k1 -> k2 -> k3, one certificate for each.
  client::rotate(*bob.store, bob.account(), std::nullopt, kTimeout);  // the server presents k3
  Address at_k3 = bob.address;
  at_k3.identity = bob.key();
  // The server's full chain of three certificates. The cases below serve slices of it, or other
  // chains, in its place.
  const std::vector<Bytes> full = server.chain("bob");
  ASSERT_EQ(full.size(), 3u);
  const Key stranger = Party{}.key();
  Address forged = bob.address;
  forged.identity = stranger;
  // A stranger who rotated m0 -> m1 under bob's name, shown by a hostile server.
  Party mallory;
  // m0 and m1 are the identities derived at indexes 0 and 1 from mallory's seed. Their certificate
  // is built under bob's name but lies outside bob's chain.
  const Identity m0 = Account::new_(mallory.seed, 0).me();
  const Identity m1 = Account::new_(mallory.seed, 1).me();
  const Bytes strangers_cert = RotationCert::build(m0, m1, "bob", static_cast<std::uint64_t>(store::now())).to_bytes();
  Address at_m0 = bob.address;
  at_m0.identity = m0.key();

  const struct {
    const char* name;
    Key contact;
    std::optional<Key> earlier;  // recorded in the history first (rows are only added: last)
    std::vector<Bytes> chain;
    Address to;
    bool retired;
  } cases[] = {
      {"k0 -> k1 shown, the contact at k1", k1, std::nullopt, {full[0]}, at_k0, true},
      {"k0 -> k1 -> k2 shown, the contact at k0, k1 carried", *at_k0.identity, std::nullopt, {full[0], full[1]},
       at_k1, true},
      {"k0's chain leads elsewhere than the contact", stranger, std::nullopt, full, at_k0, false},
      {"the server's own key, the contact a stranger's", stranger, std::nullopt, full, at_k3, false},
      {"a stranger's key", k1, std::nullopt, full, forged, false},
      {"a stranger's self-rotated key", k1, std::nullopt, {strangers_cert}, at_m0, false},
      {"k0 -> k1 shown, k1 only an earlier key of the contact at k2", k2, k1, {full[0]}, at_k0, false},
      {"a stranger's chain reaching only an earlier key, m1, of the contact", stranger, m1.key(), {strangers_cert},
       at_m0, false},
      {"k0 an earlier key, no chain shown", k1, *at_k0.identity, {}, at_k0, false},
      {"k0 an earlier key, the contact a stranger's taken by hand", stranger, *at_k0.identity, full, at_k0, false},
  };
  // Each case sets a verified contact, may add one history row, and replaces the chain the server
  // shows. Every case must be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alice.store->save_contact(bob.short_(), c.contact, true);
    if (c.earlier) alice.store->save_history(bob.short_(), *c.earlier, 1);
    server.set_chain("bob", c.chain);
    // The snapshot is taken after setup, so rows left by earlier cases are part of what must stay
    // unchanged.
    const auto history = alice.store->history(bob.short_());
    const std::size_t sends = count(client::command::SEND);
    try {
      send(alice, c.to, "refused");
      ADD_FAILURE() << "sent";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::KeyChanged);
      // The error names the contact's key and the carried key, whatever key the server presents.
      EXPECT_EQ(e.display(), Error::KeyChanged(bob.short_(), c.contact, *c.to.identity).display());
      // Per the table, only the first two cases, where a shown chain links the carried key to the
      // contact's key, are marked retired.
      EXPECT_EQ(e.retired, c.retired);
    }
    // Contact, history and SEND count are all as before the attempt.
    EXPECT_EQ(alice.store->contact(bob.short_()), (store::ContactKey{c.contact, true}));
    EXPECT_EQ(alice.store->history(bob.short_()), history);
    EXPECT_EQ(count(client::command::SEND), sends);
  }
}

TEST_F(Mail, SelfCertifyingKeyThatCannotBeSealedToIsNotSaved) {
  Key identity_point{};
  identity_point[0] = 1;
  Address to = bob.address;
  to.identity = identity_point;
  // The send throws before the carried key is saved as a contact and before any SEND goes out.
  EXPECT_THROW(send(alice, to, "x"), Error);
  EXPECT_FALSE(alice.store->contact(bob.short_()));
  // Nothing else in this test sends, so the SEND count stays at zero overall.
  EXPECT_EQ(count(client::command::SEND), 0u);
}

TEST_F(Mail, OmittedReplyToAndUnpaddedEnvelopes) {
  client::Outgoing out;
  out.body = "just the body";
  out.to = bob.address;
  // No Reply-To and no subject leave no header block at all. unpadded skips the padding.
  out.omit_reply_to = true;
  out.unpadded = true;
  const client::Delivered d = client::send(*alice.store, alice.account(), out, kTimeout);
  ASSERT_EQ(server.mailbox("bob").size(), 1u);
  const Bytes envelope = server.mailbox("bob")[0].envelope;
  EXPECT_EQ(opened_text(bob, envelope), "just the body") << "no header block at all";
  // The expected size comes from sealing the same body unpadded here. Equal sizes show that no
  // padding was added.
  const std::size_t unpadded =
      message::seal(alice.account().me(), bob.key(), view(out.body), store::now(), false).size();
  EXPECT_EQ(d.size, unpadded);
  EXPECT_EQ(envelope.size(), unpadded);
  ASSERT_EQ(alice.store->mail("sent").size(), 1u);
  // The sent copy is sealed for alice but has the same unpadded size.
  EXPECT_EQ(alice.store->mail("sent")[0].envelope.size(), unpadded) << "the sent copy is unpadded too";
}

TEST_F(Mail, DialOverridesKeepPinsUnderTheLogicalHost) {
  Party dave;
  // The account's host is mail.test. Every call below passes TestServer::HOST as the host to dial.
  dave.address = Address::parse("dave@mail.test:" + std::to_string(server.port()));
  // The server's key is pinned under the logical host and the port.
  dave.store->pin_server("mail.test", server.port(), server.static_key());
  // Registration dials TestServer::HOST. The account it stores has dave's short name, so it stays
  // under mail.test.
  client::register_(*dave.store, dave.address.with_dial(TestServer::HOST), dave.account(), std::nullopt, kTimeout);
  ASSERT_TRUE(dave.store->account());
  EXPECT_EQ(dave.store->account()->short_(), dave.short_());

  const std::optional<std::string> dial = std::string(TestServer::HOST);
  client::FetchOptions options;
  // fetch takes the dial through its options. push_tokens, delete_ and rotate take it as an
  // argument.
  options.dial = dial;
  server.inject("dave", sealed(alice, dave, "via the override"), 0, 100);
  EXPECT_EQ(fetch(dave, options).stored, 1u);
  EXPECT_TRUE(client::push_tokens(*dave.store, dave.account(), dial, kTimeout));
  const Key id = server.inject("dave", sealed(alice, dave, "deleted"), 0, 101);
  EXPECT_EQ(client::delete_(*dave.store, dave.account(), std::vector<Key>{id}, dial, kTimeout), 1);
  // The first rotation moves the account to the identity derived at index 1 from dave's seed.
  EXPECT_EQ(client::rotate(*dave.store, dave.account(), dial, kTimeout).key, Account::new_(dave.seed, 1).me().key());

  // A pin filed under the dialled host does not stand in for the account's own host.
  dave.store->unpin_server("mail.test", server.port());
  dave.store->pin_server(TestServer::HOST, server.port(), server.static_key());
  const Error e = error_of([&] { fetch(dave, options); });
  EXPECT_EQ(e.kind(), Error::Kind::NoPinnedKey);
  // The error names the account's own host, the one the pin is looked up under.
  EXPECT_EQ(e.host, "mail.test");
}

TEST_F(Mail, ServerIdAnswers) {
  // A verified contact means no lookup, so each scripted reply answers the SEND itself.
  alice.store->save_contact(bob.short_(), bob.key(), true);
  struct Case {
    std::size_t size;
    bool warning;
  };
  // Scripted SEND answers of 0, 31, 32 and 33 bytes. Only the empty answer passes without a
  // warning.
  for (const Case c : {Case{0, false}, Case{31, true}, Case{32, true}, Case{33, true}}) {
    // Each scripted frame replaces the server's next answer once.
    server.script_reply(TestServer::frame(0, Bytes(c.size, 0x42)));
    const client::Delivered d = send(alice, bob.address, "x");
    EXPECT_EQ(d.warning.has_value(), c.warning) << c.size;
    if (c.warning) {
      EXPECT_EQ(*d.warning, client::FOREIGN_ID_WARNING);
    }
  }
  // Without a script the server answers with its own id, and no warning is given.
  EXPECT_FALSE(send(alice, bob.address, "the server's own id").warning);
  // Four scripted sends plus one real one make five sent copies: a warning does not drop the copy.
  EXPECT_EQ(alice.store->mail("sent").size(), 5u) << "a warning does not stop the operation";
}

TEST_F(Mail, RefusedSendStoresNoSentCopy) {
  // Status 7 is forced on SEND. The display names the recipient, the reason and the code.
  server.force_status(7, client::command::SEND);
  const Error e = error_of([&] { send(alice, bob.address, "too big"); });
  EXPECT_EQ(e.display(), "sending to " + bob.short_() + " failed: too large (7)");
  // The sent copy is written only after a successful SEND.
  EXPECT_TRUE(alice.store->mail("sent").empty());
  EXPECT_TRUE(alice.store->contact(bob.short_())) << "the contact learned first stays";
}

TEST_F(Mail, AcceptTokenMovesASenderToTheInboxAndBlockingSendsItBack) {
  // Bob accepts alice and tells his server; his next message carries the token to alice.
  bob.store->accept(alice.short_(), alice.key());
  // push_tokens sends bob's accepted set to his server, which the server then uses to file alice's
  // mail.
  client::push_tokens(*bob.store, bob.account(), std::nullopt, kTimeout);
  // bob's letter carries an Accept header with his token for alice.
  send(bob, alice.address, "you may write to me");
  EXPECT_EQ(fetch(alice).stored, 1u);
  const std::string bob_at_alice = bob.short_();
  ASSERT_TRUE(alice.store->token_of(bob_at_alice)) << "saved under the sender's Reply-To address";
  EXPECT_EQ(*alice.store->token_of(bob_at_alice), bob.account().token_for(alice.key()));

  const client::Delivered d = send(alice, bob.address, "thanks");
  // alice found the saved token and used it.
  EXPECT_TRUE(d.token_attached);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.back().command, client::command::SEND);
  // The SEND payload starts with the MAC length.
  EXPECT_EQ(reqs.back().payload[0], 32) << "MAC length";
  // The MAC comes from bob's token for alice and the message id. The 32 bytes after the length
  // byte must equal it.
  const Key mac = client::send_mac(bob.account().token_for(alice.key()), d.id);
  EXPECT_EQ(Bytes(reqs.back().payload.begin() + 1, reqs.back().payload.begin() + 33), Bytes(mac.begin(), mac.end()));
  fetch(bob);
  // The server holds the matching token, so the letter goes to the inbox.
  EXPECT_EQ(ids(bob.store->mail("inbox")), std::vector<Key>{d.id});
  EXPECT_TRUE(bob.store->mail("requests").empty());

  // Blocked: the server's set loses the token, the next message lands in requests again.
  bob.store->block(alice.short_());
  // Pushing after the block leaves bob's token set on the server empty.
  client::push_tokens(*bob.store, bob.account(), std::nullopt, kTimeout);
  EXPECT_TRUE(server.tokens("bob").empty());
  const client::Delivered again = send(alice, bob.address, "still here");
  // alice still has the token and attaches it. The server no longer holds it, so the letter is
  // filed under requests.
  EXPECT_TRUE(again.token_attached);
  fetch(bob);
  EXPECT_EQ(ids(bob.store->mail("requests")), std::vector<Key>{again.id});
  // The earlier inbox letter stays where it was.
  EXPECT_EQ(bob.store->mail("inbox").size(), 1u);
}

TEST_F(Mail, NoTokenNoMac) {
  send(alice, bob.address, "plain");
  const Bytes p = server.requests().back().payload;
  ASSERT_GT(p.size(), 5u);
  // A zero MAC length, and the envelope follows at once; its first four bytes read QUOP.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(to_string(ByteView(p).subspan(1, 4)), "QUOP");
}

TEST_F(Mail, MailToTheOldKeyOpensAfterRotation) {
  const client::Delivered d = send(bob, alice.address, "before the rotation");
  client::rotate(*alice.store, alice.account(), std::nullopt, kTimeout);
  // Exactly one rotation is recorded in alice's store.
  ASSERT_EQ(alice.store->rotations(), 1u);
  const client::Fetched f = fetch(alice);  // AUTH with the new key, opening with the old one
  EXPECT_EQ(f.stored, 1u);
  EXPECT_TRUE(f.rejected.empty());
  const auto rows = alice.store->mail("all");
  // The letter sealed to the old key is stored, and it opens with the account's current
  // identities.
  ASSERT_EQ(ids(rows), std::vector<Key>{d.id});
  EXPECT_EQ(client::describe(*alice.store, alice.account(), rows[0].envelope).body, "before the rotation");
}

// ---- fetching ----------------------------------------------------------------------------------

TEST_F(Mail, EmptyMailbox) {
  // A stale cursor. A run without keep clears it at the end.
  bob.store->set_cursor(9, random_key());
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 0u);
  EXPECT_EQ(f.stored, 0u);
  EXPECT_TRUE(f.deleted);
  EXPECT_FALSE(f.cancelled);
  // One AUTH and one FETCH. An empty batch sends no DELETE, yet deleted still reads true.
  EXPECT_EQ(count(client::command::AUTH), 1u);
  EXPECT_EQ(count(client::command::FETCH), 1u);
  EXPECT_EQ(count(client::command::DELETE), 0u);
  EXPECT_EQ(bob.store->cursor(), store::Cursor{});
}

TEST_F(Mail, RejectedEntriesAreReportedAndLeftOnTheServer) {
  Party carol;
  // Three entries: a good one, one listed under a random id instead of its envelope's own, and one
  // sealed to carol.
  const Key good = server.inject("bob", sealed(alice, bob, "good"), 0, 100);
  const Key wrong_id = random_key();
  server.inject_entry("bob", ServerEntry{wrong_id, 101, 0, sealed(alice, bob, "relabelled")});
  const Key foreign = server.inject("bob", sealed(alice, carol, "not for bob"), 0, 102);

  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 3u);
  EXPECT_EQ(f.stored, 1u);
  ASSERT_EQ(f.rejected.size(), 2u);
  // Rejections follow the mailbox order and each carries a reason. The id mismatch has a fixed
  // text.
  EXPECT_EQ(f.rejected[0].reason, "id does not match the envelope");
  EXPECT_EQ(f.rejected[0].id, wrong_id);
  EXPECT_EQ(f.rejected[1].id, foreign);
  EXPECT_FALSE(f.rejected[1].reason.empty());
  EXPECT_EQ(ids(bob.store->mail("all")), std::vector<Key>{good});
  // Only the stored entry is acknowledged.
  EXPECT_EQ(server.deleted("bob"), std::vector<Key>{good});
  EXPECT_EQ(server.mailbox("bob").size(), 2u) << "rejected envelopes stay";

  // They come back in the next run, and are reported again.
  EXPECT_EQ(fetch(bob).rejected.size(), 2u);
}

// A batch large enough to be opened on several threads keeps the order of its entries: in the
// store, in the rejections and in the acknowledgement.
TEST_F(Mail, ALargeBatchKeepsItsOrder) {
  Party carol;
  std::vector<Key> good, rejected;
  // 60 entries at times 100 to 159. Those with t % 15 == 3 (108, 123, 138, 153) are relabelled,
  // those with t % 15 == 9 (114, 129, 144, 159) are sealed to carol, and the other 52 are good.
  for (std::uint64_t t = 100; t < 160; ++t) {
    if (t % 15 == 3) {
      rejected.push_back(random_key());
      server.inject_entry("bob", ServerEntry{rejected.back(), t, 0, sealed(alice, bob, "relabelled")});
    } else if (t % 15 == 9) {
      rejected.push_back(server.inject("bob", sealed(alice, carol, "not for bob"), 0, t));
    } else {
      good.push_back(server.inject("bob", sealed(alice, bob, std::to_string(t)), 0, t));
    }
  }
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 60u);
  EXPECT_EQ(f.stored, good.size());
  std::vector<Key> rejected_ids;
  for (const client::Rejected& r : f.rejected) rejected_ids.push_back(r.id);
  // These are ordered comparisons: rejected ids, stored rows and acknowledged ids must each follow
  // the injection order.
  EXPECT_EQ(rejected_ids, rejected);
  EXPECT_EQ(ids(bob.store->mail("all")), good);
  EXPECT_EQ(server.deleted("bob"), good);
}

TEST_F(Mail, AlreadySeenIsAcknowledgedButNotStoredTwice) {
  const Bytes envelope = sealed(alice, bob, "once");
  const Key id = server.inject("bob", envelope);
  EXPECT_EQ(fetch(bob).stored, 1u);
  // The same envelope yields the same id, so the server holds it again under that id.
  server.inject("bob", envelope);
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 1u);
  // Known from the first run, the entry is acknowledged but not stored again.
  EXPECT_EQ(f.stored, 0u);
  // The server saw the id deleted twice, once per run.
  EXPECT_EQ(server.deleted("bob"), (std::vector<Key>{id, id}));
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(bob.store->mail("all").size(), 1u);
}

TEST_F(Mail, TierBitZeroOnly) {
  // Tier 3 has bit 0 set, so the entry goes to requests. Tier 2 has it clear, so the entry goes to
  // the inbox; bit 1 is ignored.
  const Key requests = server.inject("bob", sealed(alice, bob, "r"), 3, 100);
  const Key inbox = server.inject("bob", sealed(alice, bob, "i"), 2, 101);
  fetch(bob);
  EXPECT_EQ(ids(bob.store->mail("requests")), std::vector<Key>{requests});
  EXPECT_EQ(ids(bob.store->mail("inbox")), std::vector<Key>{inbox});
}

TEST_F(Mail, BatchesAdvanceTheCursor) {
  // Two entries per batch: the five entries come as 2, 2 and 1, and an empty batch then ends the
  // run.
  server.set_batch_size(2);
  std::vector<Key> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(server.inject("bob", sealed(alice, bob, std::to_string(i)), 0, 100 + i));
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.stored, 5u);
  EXPECT_EQ(count(client::command::FETCH), 4u) << "2 + 2 + 1, then an empty batch";
  EXPECT_EQ(count(client::command::DELETE), 3u) << "one per batch";
  // The rows are stored in injection order across batches.
  EXPECT_EQ(ids(bob.store->mail("all")), sent);
}

TEST_F(Mail, KeepLeavesCopiesAndStoresTheCursor) {
  const Key first = server.inject("bob", sealed(alice, bob, "a"), 0, 100);
  const Key last = server.inject("bob", sealed(alice, bob, "b"), 0, 101);
  client::FetchOptions keep;
  keep.keep = true;
  // With keep nothing is deleted, the rows are marked kept, and the cursor stays at the last
  // entry's time and id.
  client::Fetched f = fetch(bob, keep);
  EXPECT_EQ(f.stored, 2u);
  EXPECT_FALSE(f.deleted);
  EXPECT_EQ(count(client::command::DELETE), 0u);
  EXPECT_EQ(bob.store->cursor(), (store::Cursor{101, last}));
  EXPECT_EQ(server.mailbox("bob").size(), 2u);
  for (const Stored& s : bob.store->mail("all")) EXPECT_TRUE(s.kept);

  EXPECT_EQ(fetch(bob, keep).fetched, 0u) << "continues from the stored cursor";
  // reset starts from the beginning again. Both entries come back, but both are already stored.
  keep.reset = true;
  f = fetch(bob, keep);
  EXPECT_EQ(f.fetched, 2u);
  EXPECT_EQ(f.stored, 0u);
  EXPECT_EQ(ids(bob.store->mail("all")), (std::vector<Key>{first, last}));
}

TEST_F(Mail, CancelBeforeTheRun) {
  server.inject("bob", sealed(alice, bob, "a"));
  bob.store->set_cursor(5, random_key());
  client::FetchOptions options;
  // The flag is set before the run, so it stops before its first FETCH and the entry stays on the
  // server.
  options.cancel = std::make_shared<std::atomic<bool>>(true);
  const client::Fetched f = fetch(bob, options);
  EXPECT_TRUE(f.cancelled);
  EXPECT_EQ(f.fetched, 0u);
  EXPECT_EQ(count(client::command::FETCH), 0u);
  EXPECT_EQ(bob.store->cursor(), store::Cursor{}) << "reset at the end without keep";
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

TEST_F(Mail, CancelDuringABatchFinishesItsBookkeeping) {
  std::vector<Key> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(server.inject("bob", sealed(alice, bob, std::to_string(i)), 0, 100 + i));
  // Another connection holds the write lock, so the fetch waits to store its first batch (the
  // store waits up to 5 s for a lock) until the flag is set.
  sqlite3* db = nullptr;
  // A second connection to bob's database file.
  ASSERT_EQ(sqlite3_open((bob.dir / "porvane.db").c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock and holds it until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  server.set_batch_size(2);
  const std::size_t before = server.requests().size();
  client::FetchOptions options;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  client::Fetched f;
  // The fetch runs on its own thread, because it blocks when it tries to store its first batch.
  std::thread run([&] { f = fetch(bob, options); });
  // The first batch is in the client's hands once AUTH and FETCH have reached the server.
  ASSERT_TRUE(server.wait_for_requests(before + 2));  // AUTH and FETCH
  // A short pause, so the fetch is waiting on the lock when the flag is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  options.cancel->store(true);
  // Releasing the lock lets the waiting batch commit. The flag then stops the run before a second
  // FETCH.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  run.join();

  EXPECT_TRUE(f.cancelled);
  // Both entries of the first batch are stored and acknowledged. The third stays on the server.
  EXPECT_EQ(f.fetched, 2u);
  EXPECT_EQ(f.stored, 2u);
  EXPECT_EQ(ids(bob.store->mail("all")), (std::vector<Key>{entries[0], entries[1]}));
  EXPECT_EQ(server.deleted("bob"), (std::vector<Key>{entries[0], entries[1]})) << "what was stored is acknowledged";
  EXPECT_EQ(count(client::command::FETCH), 1u) << "no batch after the cancel";
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

TEST_F(Mail, ServerIgnoringTheCursorCannotLoopTheFetch) {
  // Two entries whose ids match their envelopes, at times 100 and 101.
  Bytes batch;
  put_u16(batch, 2);
  std::vector<Key> want;
  for (int i = 0; i < 2; ++i) {
    const Bytes env = sealed(alice, bob, std::to_string(i));
    want.push_back(message::message_id(env));
    append(batch, want.back());
    put_u64(batch, 100 + i);
    put_u8(batch, 0);
    put_u32(batch, static_cast<std::uint32_t>(env.size()));
    append(batch, env);
  }
  // A u16 count of 2, served here as the answer to AUTH and to each DELETE.
  Bytes two;
  put_u16(two, 2);
  // AUTH, FETCH, DELETE, then the same batch for every later FETCH.
  server.script_reply(TestServer::frame(0, two));
  // Four copies of the same batch, each followed by a DELETE answer. The run uses only the first
  // two FETCH answers.
  for (int i = 0; i < 4; ++i) {
    server.script_reply(TestServer::frame(0, batch));
    server.script_reply(TestServer::frame(0, two));
  }
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 2u);
  EXPECT_EQ(f.stored, 2u);
  // The repeated batch brings nothing new to the run, so the client stops after the second FETCH
  // and does not acknowledge it again.
  EXPECT_EQ(count(client::command::FETCH), 2u);
  EXPECT_EQ(count(client::command::DELETE), 1u);
  EXPECT_EQ(ids(bob.store->mail("all")), want);
}

// Two one-entry batches of the same time, the second with the smaller id: a server may order
// equal times as it likes, and both entries are new to the run.
TEST_F(Mail, EqualTimesInAnyOrderAreAllFetched) {
  Bytes a = sealed(alice, bob, "a");
  Bytes b = sealed(alice, bob, "b");
  // a is made the envelope with the larger id and is served first, so the second batch has the
  // same time and a smaller id.
  if (message::message_id(a) < message::message_id(b)) std::swap(a, b);
  const Key big = message::message_id(a), small = message::message_id(b);
  Bytes count_body;
  put_u16(count_body, 1);
  // A u16 count of zero: the empty batch that ends the run.
  const Bytes none{0, 0};
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "delete");
    // A party with bob's seed and address but a store of its own for each case, so neither
    // envelope has been seen before.
    Party p;
    p.seed = bob.seed;
    p.address = bob.address;
    pin(p);
    p.store->set_account(p.address);
    const std::size_t before = server.requests().size();
    // Every answer is scripted: AUTH, the batch with a, a DELETE answer unless keeping, the batch
    // with b, another DELETE answer, then the empty batch.
    server.script_reply(TestServer::frame(0, count_body));  // AUTH
    server.script_reply(TestServer::frame(0, batch({{a, 100}})));
    if (!keep) server.script_reply(TestServer::frame(0, count_body));  // DELETE
    server.script_reply(TestServer::frame(0, batch({{b, 100}})));
    if (!keep) server.script_reply(TestServer::frame(0, count_body));
    server.script_reply(TestServer::frame(0, none));
    client::FetchOptions options;
    options.keep = keep;
    const client::Fetched f = fetch(p, options);
    EXPECT_EQ(f.fetched, 2u);
    EXPECT_EQ(f.stored, 2u);
    EXPECT_TRUE(p.store->stored("inbox", big));
    EXPECT_TRUE(p.store->stored("inbox", small));
    EXPECT_EQ(server.requests().size() - before, keep ? 4u : 6u) << "AUTH, three FETCH, and a DELETE per batch";
    if (keep) {
      // With keep, the cursor holds the last entry's time and id: time 100 and the smaller id.
      EXPECT_EQ(p.store->cursor(), (store::Cursor{100, small})) << "the run got past the equal time";
    }
  }
}

// Each batch is one transaction, committed before its DELETE goes out.
TEST_F(Mail, ABatchIsCommittedBeforeItIsAcknowledged) {
  server.set_batch_size(2);
  std::vector<Key> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(server.inject("bob", sealed(alice, bob, std::to_string(i)), 0, 100 + i));
  // The answer to each DELETE comes slowly, so the test can look at the file meanwhile.
  server.set_trickle(std::chrono::milliseconds(10), client::command::DELETE);
  // Raw reads the file through its own connection, so it sees only committed rows.
  Raw raw(bob.dir / "porvane.db");
  const std::size_t before = server.requests().size();
  client::Fetched f;
  std::thread run([&] { f = fetch(bob); });
  std::vector<std::string> seen_at_delete;
  // Requests 3 and 5 after the start are the two DELETEs, one per batch of two.
  for (std::size_t n = before + 3; n <= before + 5; n += 2) {  // AUTH, FETCH, DELETE, FETCH, DELETE
    ASSERT_TRUE(server.wait_for_requests(n));
    EXPECT_EQ(server.requests()[n - 1].command, client::command::DELETE);
    // The inbox and seen row counts, read while that DELETE's answer is still coming.
    seen_at_delete.push_back(raw.one("SELECT count(*) FROM inbox") + "/" + raw.one("SELECT count(*) FROM seen"));
  }
  run.join();
  EXPECT_EQ(seen_at_delete, (std::vector<std::string>{"2/2", "4/4"})) << "durable before acknowledged";
  EXPECT_EQ(f.stored, 4u);
  EXPECT_EQ(ids(bob.store->mail("all")), sent);

  // A rollback forced from inside the batch takes the whole batch back: its rows were one
  // transaction. Nothing is acknowledged.
  for (int i = 0; i < 2; ++i) server.inject("bob", sealed(alice, bob, "r" + std::to_string(i)), 0, 200 + i);
  // With four rows, the insert of r0 passes and makes five. The insert of r1 then finds five and
  // raises ROLLBACK, which undoes r0 as well.
  raw.exec("CREATE TRIGGER one_row BEFORE INSERT ON inbox WHEN (SELECT count(*) FROM inbox) >= 5 "
           "BEGIN SELECT RAISE(ROLLBACK, 'inbox is shut'); END");
  const Error e = error_of([&] { fetch(bob); });
  EXPECT_EQ(e.display(), "storage error: inbox is shut");
  // Both new rows are gone, and the inbox has four rows as before.
  EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "4");
  EXPECT_EQ(server.mailbox("bob").size(), 2u);
  // The DELETE count is still two, both from the first run.
  EXPECT_EQ(count(client::command::DELETE), 2u);
}

// A statement that fails in the middle of a batch ends the run; the rows stored before it are
// committed all the same, and nothing of the batch is acknowledged.
TEST_F(Mail, AFailureInsideABatchKeepsWhatWasStored) {
  std::vector<Key> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(server.inject("bob", sealed(alice, bob, std::to_string(i)), 0, 100 + i));
  Raw raw(bob.dir / "porvane.db");
  // Two rows pass. The third insert raises ABORT, which undoes only that statement, so the first
  // two rows stay.
  raw.exec("CREATE TRIGGER two_rows BEFORE INSERT ON inbox WHEN (SELECT count(*) FROM inbox) >= 2 "
           "BEGIN SELECT RAISE(ABORT, 'inbox is full'); END");
  const Error e = error_of([&] { fetch(bob); });
  EXPECT_EQ(e.display(), "storage error: inbox is full");
  EXPECT_EQ(raw.one("SELECT count(*) FROM inbox"), "2") << "seen from another connection: committed";
  EXPECT_EQ(ids(bob.store->mail("all")), (std::vector<Key>{sent[0], sent[1]}));
  // No DELETE went out: the batch failed before its acknowledgement.
  EXPECT_EQ(count(client::command::DELETE), 0u);
  EXPECT_EQ(server.mailbox("bob").size(), 3u);

  raw.exec("DROP TRIGGER two_rows");
  // With the trigger dropped, all three entries come again. Two are already stored, only the third
  // is new, and all are acknowledged.
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 3u);
  EXPECT_EQ(f.stored, 1u);
  EXPECT_TRUE(server.mailbox("bob").empty());
}

// Cancel while the fetch waits on the server: the run ends within a slice or two of the flag,
// as a cancelled run; what was stored stays stored and nothing unstored is acknowledged.
TEST_F(Mail, CancelEndsAWaitOnTheServer) {
  struct Case {
    const char* name;
    std::uint8_t slow;       // the command whose answer trickles
    std::size_t requests;    // received when the wait starts
    std::size_t stored;
  };
  // In the first case AUTH and FETCH are sent, the batch answer trickles, and nothing is stored.
  // In the second the first entry is stored and its DELETE answer trickles.
  const Case cases[] = {
      {"waiting for a batch", client::command::FETCH, 2, 0},
      {"waiting for the acknowledgement", client::command::DELETE, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A party with bob's seed and address and a fresh store, so each case starts with nothing
    // stored.
    Party p;
    p.seed = bob.seed;
    p.address = bob.address;
    pin(p);
    p.store->set_account(p.address);
    // One entry per batch, so the second entry is still on the server when the run is cancelled.
    server.set_batch_size(1);
    const Key first = server.inject("bob", sealed(alice, bob, "first"), 0, 100);
    const Key second = server.inject("bob", sealed(alice, bob, "second"), 0, 101);
    // The slow command's answer trickles at 2 s steps, longer than the 1 s the cancel is given to
    // take effect.
    server.set_trickle(std::chrono::seconds(2), c.slow);
    const std::size_t before = server.requests().size();
    const std::size_t deleted_before = server.deleted("bob").size();
    client::FetchOptions options;
    // A 30 s time-out, so only the cancel can end the wait.
    options.timeout = 30;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    client::Fetched f;
    std::optional<Error> failed;
    // Errors are caught on the thread and checked after the join, instead of escaping the thread.
    std::thread run([&] {
      try {
        f = client::fetch_with(*p.store, p.account(), options);
      } catch (const Error& e) {
        failed = e;
      }
    });
    // The result of the wait is asserted only after the join, so the thread is joined even when
    // the wait failed.
    const bool waiting = server.wait_for_requests(before + c.requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto set_at = std::chrono::steady_clock::now();
    options.cancel->store(true);
    run.join();
    const auto took = std::chrono::steady_clock::now() - set_at;
    // The trickle is switched off before any assertion can return early.
    server.set_trickle(std::nullopt);
    ASSERT_TRUE(waiting);

    EXPECT_FALSE(failed) << failed->display();
    EXPECT_TRUE(f.cancelled);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(f.stored, c.stored);
    EXPECT_EQ(p.store->stored("inbox", first), c.stored == 1);
    EXPECT_FALSE(p.store->stored("inbox", second));
    // Without keep the cursor is cleared, even for a cancelled run.
    EXPECT_EQ(p.store->cursor(), store::Cursor{});
    // Only the stored entry was ever acknowledged.
    const std::vector<Key> all = server.deleted("bob");
    const std::vector<Key> deleted(all.begin() + static_cast<std::ptrdiff_t>(deleted_before), all.end());
    // In the acknowledgement case the DELETE for the first entry reached the server. In the batch
    // case nothing was deleted.
    EXPECT_EQ(deleted, c.stored == 1 ? std::vector<Key>{first} : std::vector<Key>{});
    // Clean up for the next case.
    client::FetchOptions rest;
    rest.timeout = kTimeout;
    // This run drains the mailbox, so the next case starts empty.
    client::fetch_with(*p.store, p.account(), rest);
    EXPECT_TRUE(server.mailbox("bob").empty());
    // Restores the batch size of 64.
    server.set_batch_size(64);
  }
}

// The time-out bounds the whole FETCH with its answer, not one read of it.
TEST_F(Mail, ATricklingServerEndsTheFetchAtItsTimeOut) {
  server.inject("bob", sealed(alice, bob, "slow"), 0, 100);
  // The FETCH answer trickles at 300 ms steps, well inside the 1 s time-out for any single read.
  server.set_trickle(std::chrono::milliseconds(300), client::command::FETCH);
  client::FetchOptions options;
  options.timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  const Error e = error_of([&] { client::fetch_with(*bob.store, bob.account(), options); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.display(), "127.0.0.1:" + std::to_string(server.port()) + ": no answer within 1 s");
  // The error comes in under 3 s, close to the 1 s time-out.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Nothing is stored and the entry stays on the server.
  EXPECT_TRUE(bob.store->mail("all").empty());
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
}

TEST_F(Mail, RefusedAcknowledgementLosesNothingAndStoresNothingTwice) {
  const Key a = server.inject("bob", sealed(alice, bob, "a"), 0, 100);
  const Key b = server.inject("bob", sealed(alice, bob, "b"), 0, 101);
  // Status 8 on DELETE comes back as RateLimited, under the acknowledging operation.
  server.force_status(8, client::command::DELETE);
  const Error e = error_of([&] { fetch(bob); });
  EXPECT_EQ(e.kind(), Error::Kind::RateLimited);
  EXPECT_EQ(e.op, "acknowledging");
  EXPECT_EQ(ids(bob.store->mail("all")), (std::vector<Key>{a, b})) << "stored before the acknowledgement";
  EXPECT_EQ(server.mailbox("bob").size(), 2u);

  server.force_status(std::nullopt);
  const client::Fetched f = fetch(bob);
  EXPECT_EQ(f.fetched, 2u);
  // In the second run both entries are fetched again, none is stored twice, and both are
  // acknowledged.
  EXPECT_EQ(f.stored, 0u);
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(bob.store->mail("all").size(), 2u);
}

TEST_F(Mail, FetchFaults) {
  const Key waiting = server.inject("bob", sealed(alice, bob, "waiting"), 0, 100);
  // The AUTH answer for the scripted cases: a u16 zero.
  Bytes auth_ok;
  put_u16(auth_ok, 0);
  // The entry as the server sends it: id, time 100, a zero byte, envelope length, envelope.
  Bytes entry;
  append(entry, waiting);
  put_u64(entry, 100);
  put_u8(entry, 0);
  const Bytes env = server.mailbox("bob")[0].envelope;
  put_u32(entry, static_cast<std::uint32_t>(env.size()));
  append(entry, env);
  // A count of one, then the first 40 bytes of the entry: the 32-byte id and the 8-byte time, cut
  // off there.
  Bytes truncated{0, 1};
  append(truncated, ByteView(entry).first(40));
  // A count of one, the whole entry, and one extra byte.
  Bytes trailing{0, 1};
  append(trailing, entry);
  trailing.push_back(0);

  struct Case {
    const char* name;
    std::optional<Bytes> fetch_body;  // scripted FETCH answer, or a refusal
    std::string display;
    std::size_t stored;
  };
  const Case cases[] = {
      {"refused", std::nullopt, "fetching failed: internal error (10)", 0},
      {"truncated", truncated, "truncated response from server", 0},
      {"trailing", trailing, "trailing bytes in response", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fetch_body) {
      server.script_reply(TestServer::frame(0, auth_ok));
      server.script_reply(TestServer::frame(0, *c.fetch_body));
    } else {
      // The refused case talks to the real server for AUTH and gets status 10 forced on FETCH.
      server.force_status(10, client::command::FETCH);
    }
    const Error e = error_of([&] { fetch(bob); });
    // The forced status is cleared right after each call, so later cases and the clean run are not
    // affected.
    server.force_status(std::nullopt);
    if (!c.fetch_body) {
      EXPECT_EQ(e.kind(), Error::Kind::Internal);
      EXPECT_EQ(e.op, "fetching");
    } else {
      EXPECT_EQ(e.display(), c.display);
    }
    // The counts are cumulative. The trailing case stores its entry before the extra byte is
    // found, so one row exists from then on, and no case acknowledges.
    EXPECT_EQ(bob.store->mail("all").size(), c.stored);
    EXPECT_EQ(count(client::command::DELETE), 0u);
    EXPECT_EQ(server.mailbox("bob").size(), 1u);
  }
  // A clean run afterwards acknowledges it once and keeps one copy.
  const client::Fetched f = fetch(bob);
  // The clean run fetches the entry once more and acknowledges it. The store still holds a single
  // copy.
  EXPECT_EQ(f.fetched, 1u);
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(ids(bob.store->mail("all")), std::vector<Key>{waiting});
}

TEST_F(Mail, BrokenHandshakeLosesNothing) {
  server.inject("bob", sealed(alice, bob, "waiting"));
  // A short handshake breaks connections until it is cleared, for fetching and sending alike.
  server.set_handshake_fault(HandshakeFault::Short);
  EXPECT_THROW(fetch(bob), Error);
  EXPECT_THROW(send(alice, bob.address, "x"), Error);
  server.set_handshake_fault(HandshakeFault::None);
  EXPECT_TRUE(bob.store->mail("all").empty());
  EXPECT_TRUE(alice.store->mail("sent").empty());
  EXPECT_EQ(server.mailbox("bob").size(), 1u);
  // Once the fault is cleared, the waiting entry is fetched as usual.
  EXPECT_EQ(fetch(bob).stored, 1u);
}

TEST_F(Mail, TimeOutIsPassedThroughAsGiven) {
  client::FetchOptions options;
  options.timeout = 0;  // not raised to a minimum here: the deadline is over before connecting
  const Error e = error_of([&] { client::fetch_with(*bob.store, bob.account(), options); });
  // A zero time-out reaches the connect step unchanged and fails there as Unreachable.
  EXPECT_EQ(e.kind(), Error::Kind::Unreachable);
  EXPECT_EQ(e.source, "connection timed out");
}

TEST_F(Mail, NotRegisteredAndUnpinned) {
  Party carol;
  // carol has never registered, so fetch and delete both report NotRegistered.
  EXPECT_EQ(error_of([&] { client::fetch_with(*carol.store, carol.account(), {}); }).kind(), Error::Kind::NotRegistered);
  EXPECT_EQ(error_of([&] { client::delete_(*carol.store, carol.account(), {}, std::nullopt, kTimeout); }).kind(),
            Error::Kind::NotRegistered);
  bob.store->unpin_server(TestServer::HOST, server.port());
  const std::size_t before = server.connections();
  // Without bob's pin the fetch fails with NoPinnedKey, and the connection count shows it never
  // connected.
  EXPECT_EQ(error_of([&] { fetch(bob); }).kind(), Error::Kind::NoPinnedKey);
  EXPECT_EQ(server.connections(), before);
}

TEST_F(Mail, TokenFromUnknownSenderIsNotSaved) {
  Party carol;
  // The Accept value is the base32 form of a random key, a token nobody issued.
  const std::string text = message::build_frontmatter({{"Accept", crypto::b32(random_key())}}, "hi");
  server.inject("bob", message::seal(carol.account().me(), bob.key(), view(text), store::now(), true));
  EXPECT_EQ(fetch(bob).stored, 1u);
  // carol is no contact of bob's, so her token is dropped and no contact row is made from the
  // letter.
  EXPECT_TRUE(bob.store->contact_rows().empty());
  EXPECT_FALSE(bob.store->token_of(alice.short_()));
}

// ---- deleting and describing ---------------------------------------------------------------------

TEST_F(Mail, DeleteOnTheServer) {
  const Key a = server.inject("bob", sealed(alice, bob, "a"));
  const Key missing = random_key();
  const std::vector<Key> list{a, missing};
  // Only one of the two ids is on the server. The result counts one deleted entry, and the missing
  // id raises no error.
  EXPECT_EQ(client::delete_(*bob.store, bob.account(), list, std::nullopt, kTimeout), 1);
  EXPECT_TRUE(server.mailbox("bob").empty());
  EXPECT_EQ(count(client::command::AUTH), 1u) << "authenticated first";
}

TEST_F(Mail, DescribeAnUnknownSender) {
  Party carol;
  const Bytes env = sealed(carol, bob, "no headers at all");
  const client::Description d = client::describe(*bob.store, bob.account(), env);
  // A sender with no Reply-To is named by the first 20 characters of the base32 key between angle
  // brackets, with a fixed trailing mark before the closing bracket.
  EXPECT_EQ(d.from, "<" + crypto::b32(carol.key()).substr(0, 20) + "\xE2\x80\xA6>");
  EXPECT_EQ(d.subject, "");
  EXPECT_EQ(d.body, "no headers at all");
  EXPECT_TRUE(d.headers.empty());
  // An envelope sealed to bob cannot be opened with alice's identities, so describe throws.
  EXPECT_THROW(client::describe(*alice.store, alice.account(), env), Error) << "not for alice";
}

TEST(LossyText, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},           // one replacement for a cut sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The input is streamed into the failure message, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(client::lossy_text(view(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace porvane::testing
