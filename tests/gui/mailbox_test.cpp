// The running window against the test server: a letter that comes after the newest one was
// deleted gets its row, whether it is fetched into the Inbox or sent (its copy in Sent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "app.hpp"
#include "bytes_support.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "gui_support.hpp"
#include "message.hpp"
#include "message_rows.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "test_server.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::key_of;
using porvane::testing::TempDir;
using porvane::testing::ServerEntry;
using porvane::testing::TestServer;

// Fixture for a running window against the test server: SetUp writes Ann's key and store under
// `dir` before any test calls start(dir.path()), and the tests then drive the window through
// post() and read it back through shown().
class MailboxTest : public AppWindowTest {
 protected:
  // Ann's mailbox on the test server, with three letters from Bob, who is registered there too.
  void SetUp() override {
    AppWindowTest::SetUp();
    // When the base fixture skipped the test, nothing is written and no users are added to the
    // server.
    if (IsSkipped()) return;
    ASSERT_TRUE(ops::save_key(dir.path() / "porvane.key", seed));
    auto store = Store::open(dir.path() / "porvane.db");
    store->set_account(Address::parse("ann" + at()));
    // The store is pinned to this server's host, port and static key, so the account
    // "ann@host:port" set above resolves to it.
    store->pin_server(TestServer::HOST, server.port(), server.static_key());
    server.add_user("ann", me().key());
    server.add_user("bob", bob.key());
    for (int i = 0; i < 3; ++i) {
      // Times are 1'717'000'000 + i, so "letter 2" is the newest of the three; each is stored
      // under the id that message_id derives from its sealed bytes.
      const Bytes env = letter("letter " + std::to_string(i), 1'717'000'000 + i);
      store->store_inbox(message::message_id(env), env, 1'717'000'000 + i, 0, false);
    }
  }

  // Gives "@" + HOST + ":" + port; with port 4100 "bob" + at() is "bob@" + HOST + ":4100", the
  // address form the server's users have here.
  std::string at() const { return "@" + std::string(TestServer::HOST) + ":" + std::to_string(server.port()); }
  Identity me() const { return Account::new_(seed, 0).me(); }
  Bytes letter(const std::string& subject, std::int64_t time) const {
    const std::string text = message::build_frontmatter({{"Subject", subject}}, "Hello.");
    // Sealed with Bob's identity to Ann's key, so the letter reads as Bob's to Ann.
    return message::seal(bob, me().key(), Bytes(text.begin(), text.end()), time, true);
  }

  // Posts a message and waits until the window is idle again and `done` holds.
  void post(Message m, const std::function<bool()>& done = [] { return true; }) {
    app->post()(std::move(m));
    // Idle means no fetch running and the app's inbox of posted messages drained; `done` is
    // checked on top, so a caller waits for the effect it expects, not just for quiet.
    ASSERT_TRUE(wait_until([&] { return !app->model().fetching && app->inbox()->size() == 0 && done(); }))
        << "status " << app->model().status.value_or("");
  }

  // The ids of a folder's rows as its list shows them.
  std::vector<std::string> shown(Folder f) {
    GListModel* model = app->widgets().message_models[static_cast<std::size_t>(f)];
    std::vector<std::string> ids;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      // A row not known yet yields no row; it is recorded as "" so the positions still line up
      // with the list.
      auto row = message_rows_row(model, i);
      ids.push_back(row ? row->id : "");
    }
    return ids;
  }

  // Deletes the folder's newest message (its last row) here only.
  void delete_newest(Folder f) {
    const FolderView& folder = app->model().folders[static_cast<std::size_t>(f)];
    ASSERT_FALSE(folder.empty());
    // `folder` refers into the live model, so the id and size are read before any message changes
    // it.
    const std::string id = folder[folder.size() - 1].id;
    const std::size_t before = folder.size();
    post(Message::GotoMail(f), [&] { return app->model().folder == f; });
    post(Message::MessageSelected(f, id), [&] { return app->model().opened && app->model().opened->second.id == id; });
    // Each step waits on the state the next one needs: the folder shown, the message opened, the
    // confirm dialog up, then one row fewer.
    post(Message::DeletePressed(), [&] { return app->model().dialog.has_value(); });
    post(Message::DeleteConfirmed(false), [&] { return folder.size() == before - 1; });
  }

  Key seed = key_of(7);
  Identity bob = Identity::from_seed(key_of(2));
  TempDir dir;
  TestServer server;
};

TEST_F(MailboxTest, ALetterFetchedAfterTheNewestWasDeletedHasItsRow) {
  start(dir.path());
  ASSERT_TRUE(wait_until([&] { return !app->model().fetching && app->model().folders[0].loaded; }));
  ASSERT_EQ(shown(Folder::Inbox).size(), 3u);
  delete_newest(Folder::Inbox);
  ASSERT_EQ(shown(Folder::Inbox).size(), 2u);

  // The server key of the injected letter, in b32 hex, is the id its row gets.
  const std::string fetched = ops::b32_hex(server.inject("ann", letter("fetched", 1'717'000'100)));
  post(Message::FetchPressed(), [&] { return shown(Folder::Inbox).size() == 3u; });
  const std::vector<std::string> rows = shown(Folder::Inbox);
  ASSERT_EQ(rows.size(), 3u);
  // Its time, 1'717'000'100, is later than both letters left, so its row comes last.
  EXPECT_EQ(rows.back(), fetched);
  ASSERT_EQ(app->model().folders[0].size(), 3u);
  EXPECT_EQ(app->model().folders[0][2].id, fetched);
}

TEST_F(MailboxTest, ASendAfterTheNewestSentCopyWasDeletedHasItsRow) {
  start(dir.path());
  ASSERT_TRUE(wait_until([&] { return !app->model().fetching && app->model().folders[2].loaded; }));
  PorvaneWidgets& w = app->widgets();
  auto send = [&](const std::string& subject) {
    // Bob's mailbox is counted first so each send waits for exactly one more delivery.
    const std::size_t sent = server.mailbox("bob").size();
    post(Message::ComposePressed(), [&] { return app->model().compose.has_value(); });
    gtk_editable_set_text(GTK_EDITABLE(w.compose_to.get()), ("bob" + at()).c_str());
    gtk_editable_set_text(GTK_EDITABLE(w.compose_subject.get()), subject.c_str());
    gtk_text_buffer_set_text(w.compose_body, "Hello, Bob.", -1);
    post(Message::SendPressed(), [&] { return !app->model().compose && server.mailbox("bob").size() == sent + 1; });
  };
  send("first");
  post(Message::GotoMail(Folder::Sent), [&] { return shown(Folder::Sent).size() == 1u; });
  delete_newest(Folder::Sent);
  ASSERT_TRUE(shown(Folder::Sent).empty());

  ASSERT_EQ(server.mailbox("bob").size(), 1u);
  const Key first = server.mailbox("bob").front().id;
  send("second");
  post(Message::GotoMail(Folder::Sent), [&] { return shown(Folder::Sent).size() == 1u; });
  const std::vector<ServerEntry> delivered = server.mailbox("bob");
  ASSERT_EQ(delivered.size(), 2u);
  // The server's order is not relied on: the second send is whichever id is not the first.
  const Key second = delivered[0].id == first ? delivered[1].id : delivered[0].id;
  // Sent holds only the second copy, since the first was deleted here before it was sent.
  EXPECT_EQ(shown(Folder::Sent), std::vector<std::string>{ops::b32_hex(second)});
}

}  // namespace
}  // namespace porvane::gui
