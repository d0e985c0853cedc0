/*
 * Tests the read-only view layer: text made displayable, folder numbering, per-folder rows from
 * ops::lists and ops::rows, contact and snapshot views, and single-message opening with ops::open.
 * Each test builds a Mailbox, seals letters with message::seal, files them through the store as
 * inbox, request or sent rows, then calls an ops function with the store and the account seed.
 * Rows are compared field by field against expected Row, Snapshot or OpenedMsg values, and
 * failures are compared against their exact text. The Mailbox constructor clears the open cache,
 * so remembered openings never carry over from one test to the next.
 */
#include "view_data.hpp"

#include <gtest/gtest.h>

#include "bytes_support.hpp"
#include "account.hpp"
#include "address.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "store.hpp"

namespace porvane {
namespace {

using testing::TempDir;

using porvane::testing::key_of;

// Copies the string's bytes unchanged, so embedded NULs and multibyte sequences survive.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Base timestamp; tests add small offsets so every row's time shows whether it came from sealing
// or from receipt.
constexpr std::int64_t kAt = 1'700'000'000;

// A mailbox whose account is derived from seed 1, and two correspondents.
struct Mailbox {
  // Members initialise in declaration order, so the temp dir exists before the store opens inside
  // it, and seed is set before me is derived from it.
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed = key_of(1);
  Account me = Account::new_(seed, 0);
  Identity bob = Identity::from_seed(key_of(2));
  Identity eve = Identity::from_seed(key_of(3));

  // Clears remembered openings left by earlier tests, so each test's first listing opens every
  // envelope afresh.
  Mailbox() { ops::clear_open_cache(); }

  // Builds frontmatter from the headers and body, then seals it from the sender to the target key
  // with time `at`.
  Bytes letter(const Identity& from, const Key& to, const HeaderList& headers, std::string_view body,
               std::int64_t at = kAt) const {
    return message::seal(from, to, bytes_of(message::build_frontmatter(headers, body)), at, true);
  }
  // Files the envelope under its message_id; tier 0 lists under Inbox and tier 1 under Requests,
  // and kept comes back as OpenedMsg::kept.
  Key inbox(const Bytes& env, std::uint8_t tier = 0, bool kept = false, std::int64_t received = kAt) const {
    const Key id = message::message_id(env);
    store->store_inbox(id, env, received, tier, kept);
    return id;
  }
  // The recipient string given here is what Sent rows and openings show as from.
  Key sent(const Bytes& env, std::string_view to, std::int64_t at = kAt) const {
    const Key id = message::message_id(env);
    store->store_sent(id, to, env, at);
    return id;
  }
  std::string bob_uri() const { return "quop://bob@example.org/" + crypto::b32(bob.key()); }
  // Label expected for a sender with no contact: the first 20 characters of the key's b32 form
  // inside angle brackets, with a fixed suffix before the closing bracket.
  std::string unknown(const Identity& who) const {
    return "<" + crypto::b32(who.key()).substr(0, 20) + "\xE2\x80\xA6>";
  }
  // Runs raw SQL through the store to open transactions or corrupt tables.
  void exec(const char* sql) const { store->one<std::int64_t>(sql); }
};

// Row and message ids are written in this form; OpenTest requires 64 hex characters.
std::string hex(const Key& id) { return ops::b32_hex(id); }

// ---------------------------------------------------------------------------------------------
// Folders

TEST(DisplayableTest, EachNulBecomesAReplacementCharacter) {
  using namespace std::string_literals;
  // The ""s literals keep embedded NULs that a plain C string would cut off. Each NUL, including
  // several in a row, becomes the same three-byte sequence, and all other bytes pass through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xC3\xA9 text\n", "plain \xC3\xA9 text\n"},
      {"a\0b"s, "a\xEF\xBF\xBD" "b"},
      {"\0"s, "\xEF\xBF\xBD"},
      {"\0\0x\0"s, "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  // Streams the input size so a failing case can be told apart.
  for (const auto& [in, out] : cases) EXPECT_EQ(displayable(in), out) << in.size();
}

TEST(FolderTest, StoreNamesAndNumbers) {
  const std::pair<Folder, const char*> cases[] = {
      {Folder::Inbox, "inbox"}, {Folder::Requests, "requests"}, {Folder::Sent, "sent"}, {Folder::Drafts, "drafts"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(store_name(cases[i].first), cases[i].second);
    // Enumerators are 0..3 in this order, which lets list results be indexed as [0] inbox, [1]
    // requests, [2] sent.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
  }
}

// ---------------------------------------------------------------------------------------------
// ops::lists

TEST(ListsTest, EveryFolderWithLabelsSubjectsTimesAndUnopenableEnvelopesLeftOut) {
  Mailbox m;
  // Sealed at kAt+5 but received at kAt+1; the expected row shows kAt+5, so a row's time is the
  // sealed time.
  const Key a = m.inbox(m.letter(m.bob, m.me.me().key(), {{"Subject", "hi"}, {"Reply-To", m.bob_uri()}}, "one", kAt + 5),
                        0, false, kAt + 1);
  const Key b = m.inbox(m.letter(m.eve, m.me.me().key(), {}, "two", kAt + 7), 0, false, kAt + 2);
  // Neither this envelope nor the garbage bytes can be opened with the account's keys, so both are
  // missing from the expected rows.
  m.inbox(m.letter(m.bob, m.eve.key(), {}, "not ours"), 0, false, kAt + 3);  // sealed to another key
  m.inbox(bytes_of("QUOP garbage"), 0, false, kAt + 4);
  // Tier 1, so it lists under Requests and not Inbox.
  const Key r = m.inbox(m.letter(m.eve, m.me.me().key(), {{"Subject", "may I"}}, "req"), 1);
  const Key s = m.sent(m.letter(m.me.me(), m.me.me().key(), {{"Subject", "out"}}, "copy", kAt + 9), "bob@example.org");

  // The third argument holds ids already read; b is in it, so its row has unread false.
  auto listed = ops::lists(*m.store, m.seed, {hex(b)});
  ASSERT_TRUE(listed) << listed.failure();
  const FolderLists want = {{
      {Row{hex(a), "bob@example.org", "hi", kAt + 5, true}, Row{hex(b), m.unknown(m.eve), "", kAt + 7, false}},
      {Row{hex(r), m.unknown(m.eve), "may I", kAt, true}},
      {Row{hex(s), "bob@example.org", "out", kAt + 9, true}},
  }};
  EXPECT_EQ(listed.value(), want);

  // The same again, now from remembered openings, and read marks apply to Sent as well.
  auto again = ops::lists(*m.store, m.seed, {hex(b), hex(s)});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()[0], want[0]);
  EXPECT_FALSE(again.value()[2][0].unread);
}

TEST(ListsTest, RowsMatchWhatDescribeSays) {
  Mailbox m;
  // carol's contact carries eve's key, so eve's letters take that label in both views.
  m.store->save_contact("carol@example.org", m.eve.key(), false);
  std::vector<Key> ids;
  for (int i = 0; i < 5; ++i) {
    const Identity& from = i % 2 ? m.bob : m.eve;
    ids.push_back(m.inbox(m.letter(from, m.me.me().key(), {{"Subject", "n" + std::to_string(i)}}, "b"), 0, false,
                          kAt + i));
  }
  // Round 0 opens every envelope and round 1 uses remembered openings; both must agree with
  // client::describe.
  for (int round = 0; round < 2; ++round) {
    auto listed = ops::lists(*m.store, m.seed, {});
    ASSERT_TRUE(listed);
    const auto mail = m.store->mail("inbox");
    ASSERT_EQ(listed.value()[0].size(), mail.size());
    for (std::size_t i = 0; i < mail.size(); ++i) {
      const auto d = client::describe(*m.store, m.me, mail[i].envelope);
      const Row& row = listed.value()[0][i];
      EXPECT_EQ(row.from, d.from);
      EXPECT_EQ(row.subject, d.subject);
      EXPECT_EQ(row.at, d.sent_at);
    }
  }
}

TEST(ListsTest, ManyEnvelopesKeepTheStoreOrderWhenOpenedTogether) {
  Mailbox m;
  // One transaction around the 300 inserts.
  m.exec("BEGIN");
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    // i % 7 == 3 holds for 43 of the 300 values (3, 10, …, 297); those are sealed to eve, leaving
    // 257 expected rows.
    const bool ours = i % 7 != 3;
    const Key id = m.inbox(m.letter(m.bob, ours ? m.me.me().key() : m.eve.key(), {{"Subject", std::to_string(i)}}, "b"),
                           0, false, kAt + i);
    // Expected order is insertion order, which matches received time kAt+i.
    if (ours) want.push_back(hex(id) + " " + std::to_string(i));
  }
  m.exec("COMMIT");
  for (int round = 0; round < 2; ++round) {
    auto listed = ops::lists(*m.store, m.seed, {});
    ASSERT_TRUE(listed);
    std::vector<std::string> got;
    for (const Row& row : listed.value()[0]) got.push_back(row.id + " " + row.subject);
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(ListsTest, LabelsFollowContactChangesBetweenListings) {
  Mailbox m;
  m.inbox(m.letter(m.eve, m.me.me().key(), {}, "x"));
  // First listing labels eve as unknown; after the contact is saved, the next listing uses the new
  // address, so labels are not kept with remembered openings.
  ASSERT_EQ(ops::lists(*m.store, m.seed, {}).value()[0][0].from, m.unknown(m.eve));
  m.store->save_contact("eve@example.org", m.eve.key(), true);
  EXPECT_EQ(ops::lists(*m.store, m.seed, {}).value()[0][0].from, "eve@example.org");
}

TEST(ListsTest, RememberedOpeningsNeedTheSameBytesAndAKeyOfTheAccount) {
  Mailbox m;
  const Bytes ours = m.letter(m.bob, m.me.me().key(), {{"Subject", "mine"}}, "x");
  const Key id = m.sent(ours, "bob@example.org");
  ASSERT_EQ(ops::lists(*m.store, m.seed, {}).value()[2].size(), 1u);

  // Another seed holds no key the envelope is addressed to.
  EXPECT_TRUE(ops::lists(*m.store, key_of(9), {}).value()[2].empty());

  // The same id with other bytes is opened afresh (and here fails).
  const Bytes theirs = m.letter(m.bob, m.eve.key(), {{"Subject", "mine"}}, "x");
  // Reuses the old id with bytes sealed to eve; the remembered opening must not apply, because the
  // bytes differ.
  m.store->delete_local("sent", id);
  m.store->store_sent(id, "bob@example.org", theirs, kAt);
  EXPECT_TRUE(ops::lists(*m.store, m.seed, {}).value()[2].empty());
}

TEST(ListsTest, RotatedAccountStillListsMailToEarlierKeys) {
  Mailbox m;
  m.inbox(m.letter(m.bob, m.me.me().key(), {}, "x"));
  ASSERT_EQ(ops::lists(*m.store, m.seed, {}).value()[0].size(), 1u);
  // After two rotations, mail sealed to the rotation-0 key must still list.
  m.store->set_rotations(2);
  EXPECT_EQ(ops::lists(*m.store, m.seed, {}).value()[0].size(), 1u);
}

TEST(ListsTest, AFolderTheStoreCannotListIsEmptyWhileTheOthersAreFull) {
  // Each case corrupts the data behind one folder; broken is the index of the folder expected to
  // come back empty while the call as a whole still succeeds.
  const struct {
    const char* name;
    const char* sql;
    std::size_t broken;
  } cases[] = {
      {"requests", "UPDATE inbox SET id = 7 WHERE tier = 1", 1},
      {"sent", "DROP TABLE sent", 2},
      {"inbox", "UPDATE inbox SET received_at = 'soon' WHERE tier = 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox m;
    m.inbox(m.letter(m.bob, m.me.me().key(), {}, "i"));
    m.inbox(m.letter(m.bob, m.me.me().key(), {}, "r"), 1);
    m.sent(m.letter(m.me.me(), m.me.me().key(), {}, "s"), "bob@example.org");
    m.exec(c.sql);
    auto listed = ops::lists(*m.store, m.seed, {});
    ASSERT_TRUE(listed) << listed.failure();
    for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(listed.value()[f].size(), f == c.broken ? 0u : 1u) << f;
  }
}

// Calls ops::rows directly with a hand-built Stored whose recipient field is left unset.
TEST(ListsTest, SentRowWithoutRecipientHasEmptyFrom) {
  // The store's own table always has one; a row without one still lists.
  Mailbox m;
  Stored stored;
  stored.envelope = m.letter(m.me.me(), m.me.me().key(), {}, "s");
  stored.id = message::message_id(stored.envelope);
  const auto rows = ops::rows(*m.store, m.me, Folder::Sent, {}, {stored});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from, "");
}

TEST(ListsTest, AccountThatCannotBeDerivedFails) {
  Mailbox m;
  // With 17 rotations the account cannot be derived; the whole listing fails with ChainLimit(17)'s
  // text.
  m.store->set_rotations(17);
  auto listed = ops::lists(*m.store, m.seed, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.failure(), Error::ChainLimit(17).display());
}

// ---------------------------------------------------------------------------------------------
// ops::contacts and ops::snapshot

TEST(ContactsTest, AcceptanceValues) {
  const Key k = key_of(4);
  // The accepted column maps nullopt to nullopt, 1 to true, and both 0 and 2 to false.
  const std::vector<store::ContactRow> rows = {
      {"a@h", k, true, std::nullopt}, {"b@h", k, false, 1}, {"c@h", k, false, 0}, {"d@h", k, false, 2}};
  const auto contacts = ops::contacts(rows);
  ASSERT_EQ(contacts.size(), 4u);
  const std::optional<bool> want[] = {std::nullopt, true, false, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(contacts[i].address, rows[i].address);
    EXPECT_EQ(contacts[i].key, crypto::b32(k));
    EXPECT_EQ(contacts[i].fingerprint, crypto::fingerprint(k));
    EXPECT_EQ(contacts[i].verified, rows[i].verified);
    EXPECT_EQ(contacts[i].accepted, want[i]) << i;
  }
}

TEST(SnapshotTest, WithoutAccountTheKeyStillComesFromTheSeed) {
  // No account address is set, so who.address is empty and the key equals Account::new_(seed,
  // rotations).me().
  for (std::uint32_t rotations : {0u, 3u}) {
    Mailbox m;
    if (rotations) m.store->set_rotations(rotations);
    auto snap = ops::snapshot(*m.store, m.seed, {});
    ASSERT_TRUE(snap) << snap.failure();
    const Key me = Account::new_(m.seed, rotations).me().key();
    EXPECT_EQ(snap.value().who, (Who{"", crypto::b32(me), crypto::fingerprint(me), rotations}));
  }
}

TEST(SnapshotTest, ListsContactsPinsAndOwnAddress) {
  Mailbox m;
  m.store->set_account(Address::parse("me@mail.example.org:2000"));
  // In the expected pins, 1961 is dropped from the label while 8080 is kept, and pins sort by
  // host.
  m.store->pin_server("b.example", 1961, key_of(5));
  m.store->pin_server("a.example", 8080, key_of(6));
  m.store->save_contact("zed@h", m.bob.key(), true);
  m.store->save_contact("amy@h", m.eve.key(), false);
  // amy holds eve's key, so eve's letter lists as amy@h; contacts come back sorted by address, not
  // in insertion order.
  m.store->accept("amy@h", m.eve.key());
  const Key id = m.inbox(m.letter(m.eve, m.me.me().key(), {{"Subject", "s"}}, "b"));

  auto snap = ops::snapshot(*m.store, m.seed, {hex(id)});
  ASSERT_TRUE(snap) << snap.failure();
  const Snapshot& s = snap.value();
  EXPECT_EQ(s.lists[0], (std::vector<Row>{Row{hex(id), "amy@h", "s", kAt, false}}));
  ASSERT_EQ(s.contacts.size(), 2u);
  EXPECT_EQ(s.contacts[0].address, "amy@h");
  EXPECT_EQ(s.contacts[0].accepted, std::optional<bool>(true));
  EXPECT_EQ(s.contacts[1].address, "zed@h");
  EXPECT_TRUE(s.contacts[1].verified);
  EXPECT_EQ(s.pins, (std::vector<std::pair<std::string, Key>>{{"a.example:8080", key_of(6)}, {"b.example", key_of(5)}}));
  EXPECT_EQ(s.who.address, "me@mail.example.org:2000");
  EXPECT_EQ(s.who.key, crypto::b32(m.me.me().key()));
}

TEST(SnapshotTest, FailuresEndItWithTheirText) {
  Mailbox m;
  m.store->set_rotations(17);
  auto snap = ops::snapshot(*m.store, m.seed, {});
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.failure(), Error::ChainLimit(17).display());

  Mailbox n;
  // Unlike a broken folder in lists, a missing contacts table makes the whole snapshot fail, and
  // its text names the table.
  n.exec("DROP TABLE contacts");
  auto broken = ops::snapshot(*n.store, n.seed, {});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.failure().find("contacts"), std::string::npos) << broken.failure();
}

// ---------------------------------------------------------------------------------------------
// ops::open

TEST(OpenTest, MalformedIds) {
  Mailbox m;
  const std::string good(64, 'a');
  // Lengths 63 and 65, a leading space, a non-hex 'g' and the empty string are all rejected before
  // any lookup is made.
  for (const std::string& id : {std::string(63, 'a'), std::string(65, 'a'), " " + good.substr(1) + "a",
                                good.substr(1) + "g", std::string()}) {
    auto opened = ops::open(*m.store, m.seed, id, Folder::Inbox);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.failure(), "message ids are 64 hex characters") << id;
  }
  // A well-formed id that is not in the store gives a separate error.
  auto missing = ops::open(*m.store, m.seed, good, Folder::Inbox);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure(), "message not found");
}

TEST(OpenTest, HeadersAreFilteredAndReplyToKept) {
  Mailbox m;
  const std::string token(52, 'a');
  // Expected extra headers are lowercased and sorted, and leave out Subject, Reply-To and Accept.
  const HeaderList headers = {{"Subject", "the subject"},
                              {"Zeta", "last"},
                              {"In-Reply-To", std::string(64, 'c')},
                              {"Reply-To", m.bob_uri()},
                              {"Accept", token}};
  const Key id = m.inbox(m.letter(m.bob, m.me.me().key(), headers, "line 1\nline 2", kAt - 10), 1, true);

  std::string upper = hex(id);
  // An uppercase id still opens, and the id is returned exactly as it was given.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto opened = ops::open(*m.store, m.seed, upper, Folder::Requests);
  ASSERT_TRUE(opened) << opened.failure();
  const OpenedMsg want{upper,
                       "bob@example.org",
                       "the subject",
                       "line 1\nline 2",
                       crypto::b32(m.bob.key()),
                       {{"in-reply-to", std::string(64, 'c')}, {"zeta", "last"}},
                       m.bob_uri(),
                       kAt - 10,
                       true};
  EXPECT_EQ(opened.value(), want);
}

TEST(OpenTest, WrongTierIsNotFound) {
  Mailbox m;
  const Key inbox = m.inbox(m.letter(m.bob, m.me.me().key(), {}, "i"), 0);
  const Key request = m.inbox(m.letter(m.bob, m.me.me().key(), {}, "r"), 1);
  // Inbox, Requests and Sent are separate; an id filed under one folder is not found under the
  // others.
  const std::pair<Key, Folder> cases[] = {{inbox, Folder::Requests}, {request, Folder::Inbox}, {inbox, Folder::Sent}};
  for (const auto& [id, folder] : cases) {
    auto opened = ops::open(*m.store, m.seed, hex(id), folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.failure(), "message not found");
  }
  EXPECT_TRUE(ops::open(*m.store, m.seed, hex(inbox), Folder::Inbox));
  EXPECT_TRUE(ops::open(*m.store, m.seed, hex(request), Folder::Requests));
}

TEST(OpenTest, EnvelopeThatDoesNotOpenReportsWhy) {
  Mailbox m;
  const Bytes env = m.letter(m.bob, m.eve.key(), {}, "not ours");
  const Key id = m.inbox(env);
  EXPECT_TRUE(ops::lists(*m.store, m.seed, {}).value()[0].empty());
  auto opened = ops::open(*m.store, m.seed, hex(id), Folder::Inbox);
  ASSERT_FALSE(opened);
  try {
    // The failure text must equal the display of the Error that unseal throws for the same
    // envelope.
    message::unseal(m.me.identities, env, kAt);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(opened.failure(), e.display());
  }
}

TEST(OpenTest, SentCopyShowsTheRecipientAndNoServerCopy) {
  Mailbox m;
  const Key id = m.sent(m.letter(m.me.me(), m.me.me().key(), {{"Subject", "out"}}, "body"), "bob@example.org");
  auto opened = ops::open(*m.store, m.seed, hex(id), Folder::Sent);
  ASSERT_TRUE(opened) << opened.failure();
  EXPECT_EQ(opened.value().from, "bob@example.org");
  EXPECT_EQ(opened.value().subject, "out");
  EXPECT_EQ(opened.value().body, "body");
  // Sent copies report kept false and no reply_to, and from holds the stored recipient.
  EXPECT_FALSE(opened.value().kept);
  EXPECT_FALSE(opened.value().reply_to);
}

}  // namespace
}  // namespace porvane
