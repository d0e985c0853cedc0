// One user's whole journey through the application's operations, against the loopback server:
// a new identity, the server's key learned and pinned, registration, a request from a second
// account, acceptance, a reply with extra header lines, a key rotation, more mail both ways, a
// backup, and the backup restored into a fresh configuration directory with the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "client_ops.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "headers.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"
#include "view_data.hpp"

namespace porvane {
namespace {

using testing::TempDir;
using testing::TestServer;

constexpr std::uint64_t kTimeout = 5;
constexpr std::uint64_t kLearnTimeout = 30;  // learning a key always waits this long at most

template <class T>
const T& ok(const ops::Outcome<T>& outcome) {
  if (!outcome) throw std::runtime_error("operation failed: " + outcome.failure());
  return outcome.value();
}
void ok(const ops::Outcome<>& outcome) {
  if (!outcome) throw std::runtime_error("operation failed: " + outcome.failure());
}

// One configuration directory as the application keeps it: the store, the seed file and the
// seed read back from it.
struct Desk {
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed{};

  std::filesystem::path key_file() const { return dir / "porvane.key"; }

  // The onboarding page: a fresh seed, or one typed in, written to the seed file and read back.
  void save_seed(const Key& chosen) {
    ok(ops::save_key(key_file(), chosen));
    const std::optional<SecretKey> loaded = ops::load_key(key_file());
    if (!loaded || loaded->get() != chosen) throw std::runtime_error("the seed file does not hold the seed");
    seed = loaded->get();
  }
  void create_identity() {
    SecretKey fresh;
    crypto::random_bytes(fresh.data(), fresh.size());
    save_seed(fresh.get());
  }

  Account account() const { return Account::new_(seed, store->rotations()); }
  Key key() const { return account().me().key(); }
  Snapshot snapshot() const { return ok(ops::snapshot(*store, seed, ReadSet{})); }
  std::string fetch() const {
    return ok(ops::fetch(*store, seed, std::make_shared<std::atomic<bool>>(false), kTimeout));
  }
  std::string send(const std::string& to, const std::string& subject, const std::string& body,
                   const std::optional<std::string>& in_reply_to = std::nullopt, const HeaderList& headers = {}) const {
    return ok(ops::send(*store, seed, to, subject, body, in_reply_to, headers, kTimeout));
  }
  OpenedMsg open(const Row& row, Folder folder) const { return ok(ops::open(*store, seed, row.id, folder)); }
};

// The extra header lines as typed in the compose form, checked the way Send checks them.
HeaderList typed_headers(const std::vector<std::string>& lines) {
  HeaderList headers;
  for (const std::string& line : lines) {
    if (auto row = ok(ops::header_row(line))) headers.push_back(*row);
  }
  ok(ops::validate_headers(headers));
  return headers;
}

const Row* find_subject(const RowList& rows, const std::string& subject) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.subject == subject; });
  return it == rows.end() ? nullptr : &*it;
}

std::vector<std::string> subjects(const RowList& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.subject);
  std::sort(out.begin(), out.end());
  return out;
}

using Strings = std::vector<std::string>;

TEST(JourneyTest, FromAFreshSeedToARestoredBackup) {
  TestServer server;
  const std::string at = "@" + std::string(TestServer::HOST) + ":" + std::to_string(server.port());
  const Address alice_at = Address::parse("alice" + at);
  const Address bob_at = Address::parse("bob" + at);
  const std::string alice_short = alice_at.short_();
  const std::string bob_short = bob_at.short_();
  // The line of a send that just went to `to`, whose envelope is the last in the server's box.
  const auto sent_line = [&](const Address& to, const std::string& note) {
    return "sent to " + to.short_() + " (" + std::to_string(server.mailbox(to.user).back().envelope.size()) +
           " bytes)" + note;
  };
  const std::string token = ", accept token attached";

  // ---- Alice: a new identity, the server's key learned and pinned, registration.
  Desk alice;
  alice.create_identity();
  const Key alice_key0 = alice.key();
  const std::optional<Key> offered = ok(ops::learn_key(*alice.store, alice_at, kLearnTimeout));
  ASSERT_EQ(offered, server.static_key());
  alice.store->pin_server(alice_at.host, alice_at.port, *offered);  // the user pins what was offered
  EXPECT_EQ(ok(ops::learn_key(*alice.store, alice_at, kLearnTimeout)), std::nullopt) << "nothing left to offer";
  ok(ops::register_(*alice.store, alice.seed, alice_at, std::nullopt, kTimeout));
  EXPECT_EQ(server.user_key("alice"), alice_key0);
  {
    const Snapshot s = alice.snapshot();
    EXPECT_EQ(s.who, (Who{alice_short, crypto::b32(alice_key0), crypto::fingerprint(alice_key0), 0}));
    EXPECT_EQ(s.pins, (std::vector<std::pair<std::string, Key>>{{store::host_key(alice_at.host, alice_at.port),
                                                                  server.static_key()}}));
  }

  // ---- Bob, a second account, types the server key on the sign-up page.
  Desk bob;
  bob.create_identity();
  bob.store->pin_server(bob_at.host, bob_at.port, ok(ops::parse_key(crypto::b32(server.static_key()))));
  ok(ops::register_(*bob.store, bob.seed, bob_at, std::nullopt, kTimeout));

  // ---- Bob writes to Alice, whose key he learns from the server: the mail lands in Requests.
  {
    const std::string line = bob.send(alice_short, "Hello", "First words.");
    EXPECT_EQ(line, sent_line(alice_at, "; new contact learned (trust on first use)"));
  }
  EXPECT_EQ(alice.fetch(), "1 fetched, 1 stored");
  Snapshot s = alice.snapshot();
  ASSERT_EQ(s.lists[1].size(), 1u);
  EXPECT_TRUE(s.lists[0].empty());
  const Row request = s.lists[1][0];
  EXPECT_EQ(request.from, bob_short);
  EXPECT_EQ(request.subject, "Hello");
  EXPECT_TRUE(request.unread);
  const OpenedMsg first = alice.open(request, Folder::Requests);
  EXPECT_EQ(first.body, "First words.");
  EXPECT_EQ(first.key, crypto::b32(bob.key()));

  // ---- Alice accepts Bob from the opened message; her server gets the token set.
  const auto [accepted, bob_key] = ok(ops::reply_sender(first, "accept"));
  EXPECT_EQ(accepted, bob_short);
  ok(ops::accept_contact(*alice.store, alice.seed, accepted, bob_key, kTimeout));
  EXPECT_EQ(server.tokens("alice"), std::vector<Key>{alice.account().token_for(bob.key())});

  // ---- Alice replies with extra header lines. Her accept token for Bob travels in the header
  // block; she holds none from him yet, so no MAC goes along.
  const HeaderList extra = typed_headers({"X-Mood: calm", "  ", " Keywords :  journey, test "});
  EXPECT_EQ(extra, (HeaderList{{"X-Mood", "calm"}, {"Keywords", "journey, test"}}));
  ASSERT_TRUE(first.reply_to);
  {
    const std::string line = alice.send(*first.reply_to, "Re: Hello", "Welcome.", request.id, extra);
    EXPECT_EQ(line, sent_line(bob_at, ""));
  }

  // ---- Bob fetches the reply: in his Requests (he has not accepted Alice), with every header.
  EXPECT_EQ(bob.fetch(), "1 fetched, 1 stored");
  s = bob.snapshot();
  ASSERT_EQ(s.lists[1].size(), 1u);
  const Row reply = s.lists[1][0];
  EXPECT_EQ(reply.from, alice_short);
  EXPECT_EQ(reply.subject, "Re: Hello");
  const OpenedMsg answer = bob.open(reply, Folder::Requests);
  EXPECT_EQ(answer.body, "Welcome.");
  EXPECT_EQ(answer.headers,
            (HeaderList{{"in-reply-to", request.id}, {"keywords", "journey, test"}, {"x-mood", "calm"}}));
  EXPECT_EQ(answer.reply_to, alice_at.uri(alice_key0));
  EXPECT_EQ(bob.store->token_of(alice_short), alice.account().token_for(bob.key()));

  // ---- Bob accepts Alice and writes again: the token she gave him earns her Inbox.
  const auto [alice_addr, alice_signer] = ok(ops::reply_sender(answer, "accept"));
  ok(ops::accept_contact(*bob.store, bob.seed, alice_addr, alice_signer, kTimeout));
  {
    const std::string line = bob.send(alice_short, "Thanks", "Glad to be in.");
    EXPECT_EQ(line, sent_line(alice_at, token));
  }
  EXPECT_EQ(server.mailbox("alice").back().tier, 0);
  EXPECT_EQ(alice.fetch(), "1 fetched, 1 stored");
  EXPECT_EQ(alice.store->token_of(bob_short), bob.account().token_for(alice_key0));

  // ---- Alice rotates her key.
  const Key alice_key1 = Account::new_(alice.seed, 1).me().key();
  EXPECT_EQ(ok(ops::rotate(*alice.store, alice.seed, kTimeout)), (std::pair{1u, crypto::b32(alice_key1)}));
  EXPECT_EQ(server.user_key("alice"), alice_key1);
  EXPECT_EQ(alice.snapshot().who, (Who{alice_short, crypto::b32(alice_key1), crypto::fingerprint(alice_key1), 1}));

  // ---- Mail after the rotation: Bob still writes to the key he knows, Alice writes with her
  // new one, and Bob answers to the address her message carries.
  {
    const std::string line = bob.send(alice_short, "Old key", "Sent to the key I knew.");
    EXPECT_EQ(line, sent_line(alice_at, token));
  }
  {
    const std::string line = alice.send(bob_short, "New key", "I rotated.");
    EXPECT_EQ(line, sent_line(bob_at, token));
  }
  EXPECT_EQ(server.mailbox("bob").back().tier, 0);
  EXPECT_EQ(bob.fetch(), "1 fetched, 1 stored");
  // Bob still files Alice under her old key: a reply-to address that claims a known contact with
  // another key is not believed, so the new key shows without a name until Bob learns it.
  s = bob.snapshot();
  const Row* rotated = find_subject(s.lists[0], "New key");
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->from, "<" + crypto::b32(alice_key1).substr(0, 20) + "\u2026>");
  const OpenedMsg news = bob.open(*rotated, Folder::Inbox);
  EXPECT_EQ(news.key, crypto::b32(alice_key1));
  ASSERT_TRUE(news.reply_to);
  {
    // Her server's rotation chain leads from the key Bob knows to the one her address carries.
    const std::string line = bob.send(*news.reply_to, "Re: New key", "Noted.");
    EXPECT_EQ(line, sent_line(alice_at, token) + "; contact rotated to a new key (chain verified)");
  }
  EXPECT_EQ(bob.store->contact(alice_short), (store::ContactKey{alice_key1, true}));
  ASSERT_EQ(bob.store->history(alice_short).size(), 1u);
  EXPECT_EQ(bob.store->history(alice_short)[0].key, alice_key0);
  s = bob.snapshot();
  rotated = find_subject(s.lists[0], "New key");
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->from, alice_short);
  EXPECT_EQ(alice.fetch(), "2 fetched, 2 stored");
  EXPECT_TRUE(server.mailbox("alice").empty());

  const Snapshot before = alice.snapshot();
  EXPECT_EQ(subjects(before.lists[0]), (Strings{"Old key", "Re: New key", "Thanks"}));
  EXPECT_EQ(subjects(before.lists[1]), (Strings{"Hello"}));
  EXPECT_EQ(subjects(before.lists[2]), (Strings{"New key", "Re: Hello"}));
  for (const auto& list : before.lists) {
    for (const Row& row : list) EXPECT_EQ(row.from, bob_short) << row.subject;
  }
  ASSERT_EQ(before.contacts.size(), 1u);
  EXPECT_EQ(before.contacts[0],
            (Contact{bob_short, crypto::b32(bob.key()), crypto::fingerprint(bob.key()), true, true}));

  // ---- A backup, written into the configuration directory.
  const auto [path, text] = ok(ops::export_backup(*alice.store, alice.seed, alice.dir.path()));
  EXPECT_EQ(path.parent_path(), alice.dir.path());
  {
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }

  // ---- A fresh configuration directory: the seed typed in, the address recalled, the backup
  // pasted.
  Desk again;
  again.save_seed(ok(ops::parse_seed(crypto::b32(alice.seed))).get());
  EXPECT_EQ(client::restore(*again.store, again.seed, alice_at, kTimeout), 1u);
  EXPECT_TRUE(again.store->pins().empty()) << "recalling pins nothing";
  EXPECT_EQ(ok(ops::import_backup(*again.store, again.seed, text)),
            "6 messages, 1 contacts (0 conflicted), 1 server keys (0 conflicted), 0 malformed");

  // Every message, contact and pin came back. Acceptance is not part of a backup: the contact
  // returns as neither accepted nor blocked.
  const Snapshot after = again.snapshot();
  EXPECT_EQ(after.lists, before.lists);
  EXPECT_EQ(after.pins, before.pins);
  EXPECT_EQ(after.who, before.who);
  std::vector<Contact> expected = before.contacts;
  for (Contact& c : expected) c.accepted.reset();
  EXPECT_EQ(after.contacts, expected);
  for (const auto& [list, folder] : {std::pair{0, Folder::Inbox}, {1, Folder::Requests}, {2, Folder::Sent}}) {
    for (const Row& row : before.lists[list]) {
      EXPECT_EQ(again.open(row, folder), alice.open(row, folder)) << row.subject;
    }
  }

  // ---- The restored mailbox goes on: its pin works, and what it already holds never comes twice.
  {
    const std::string line = bob.send(alice_short, "Welcome back", "Still here?");
    EXPECT_EQ(line, sent_line(alice_at, token));
  }
  EXPECT_EQ(again.fetch(), "1 fetched, 1 stored");
  EXPECT_EQ(again.store->mail("all").size() + again.store->mail("sent").size(), 7u);
  EXPECT_EQ(subjects(again.snapshot().lists[0]), (Strings{"Old key", "Re: New key", "Thanks", "Welcome back"}));
}

}  // namespace
}  // namespace porvane
