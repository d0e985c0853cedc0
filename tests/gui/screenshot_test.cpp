// Draws the onboarding, mail and settings pages of the application started on prepared
// configuration directories, and writes them as PNG files: into $PORVANE_SCREENSHOTS when it is
// set (scripts/screenshot), otherwise into a temporary directory, only to check they draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bytes_support.hpp"
#include "account.hpp"
#include "address.hpp"
#include "app.hpp"
#include "crypto.hpp"
#include "gui_support.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "paths.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::TempDir;

using porvane::testing::key_of;

// The window as it is drawn now, written as a PNG; its pixel size.
std::pair<int, int> shoot(GtkWindow* window, const std::filesystem::path& png) {
  // Snapshots the widget into a render node, renders it with the window's own renderer into a
  // texture and saves that as PNG; the returned size is the texture's, or {0, 0} when no node was
  // made or saving failed, which then fails expect_shot.
  GtkWidget* w = GTK_WIDGET(window);
  const int width = gtk_widget_get_width(w);
  const int height = gtk_widget_get_height(w);
  GdkPaintable* paintable = gtk_widget_paintable_new(w);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  std::pair<int, int> size{0, 0};
  if (node) {
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(w)), node, nullptr);
    if (gdk_texture_save_to_png(texture, png.c_str())) {
      size = {gdk_texture_get_width(texture), gdk_texture_get_height(texture)};
    }
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return size;
}

class ScreenshotTest : public AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A skipped base fixture has no window, so no output directory is made.
    if (IsSkipped()) return;
    const char* env = std::getenv("PORVANE_SCREENSHOTS");
    // An unset or empty variable falls back to the fixture's temporary directory, which lives as
    // long as the test.
    out = env && *env ? std::filesystem::path(env) : tmp.path();
    std::filesystem::create_directories(out);
  }
  // The checks at least 1000 by 600 pixels catch both a failed shot and a window drawn smaller
  // than its default size.
  void expect_shot(const char* name) {
    const auto size = shoot(win, out / name);
    EXPECT_GE(size.first, 1000) << name;
    EXPECT_GE(size.second, 600) << name;
  }

  TempDir tmp;
  std::filesystem::path out;
};

TEST_F(ScreenshotTest, OnboardingMailAndSettings) {
  // A first start: no seed.
  TempDir fresh;
  // A directory without a key file starts on the onboarding page.
  start(fresh.path());
  settle();
  EXPECT_STREQ(gtk_stack_get_visible_child_name(app->widgets().pages), "onboard");
  expect_shot("onboarding.png");

  // A mailbox with an account, mail, a request, a contact and a pinned server.
  TempDir full;
  const Key seed = key_of(7);
  ASSERT_TRUE(ops::save_key(full / "porvane.key", seed));
  {
    auto store = Store::open(full / "porvane.db");
    store->set_account(Address::parse("ann@mail.example.org"));
    store->pin_server("mail.example.org", 1961, key_of(9));
    const Account me = Account::new_(seed, 0);
    const Identity bob = Identity::from_seed(key_of(2));
    const Identity cy = Identity::from_seed(key_of(3));
    const std::string bob_uri = "quop://bob@example.net/" + crypto::b32(bob.key());
    const std::string cy_uri = "quop://cy@elsewhere.org/" + crypto::b32(cy.key());
    store->save_contact("bob@example.net", bob.key(), true);
    store->accept("bob@example.net", bob.key());
    // Each letter has Subject and Reply-To first, then any extra headers; it is sealed from the
    // sender to the account's key at time `at`, and its tier is stored, with the last flag true
    // only for tier 0.
    auto letter = [&](const Identity& from, const std::string& uri, const std::string& subject,
                      const std::string& body, std::int64_t at, std::uint8_t tier, HeaderList extra = {}) {
      HeaderList headers = {{"Subject", subject}, {"Reply-To", uri}};
      headers.insert(headers.end(), extra.begin(), extra.end());
      const std::string text = message::build_frontmatter(headers, body);
      const Bytes env = message::seal(from, me.me().key(), Bytes(text.begin(), text.end()), at, true);
      store->store_inbox(message::message_id(env), env, at, tier, tier == 0);
    };
    letter(bob, bob_uri, "Lunch on Friday?", "Shall we meet at noon by the river?\n\nBob", 1'717'000'000, 0,
           {{"Priority", "low"}});
    letter(bob, bob_uri, "Minutes of the meeting", "Attached below, as promised.", 1'717'100'000, 0);
    // Of the three letters, only Bob's two have tier 0, and the test expects just those two in the
    // inbox folder.
    letter(cy, cy_uri, "Hello from Cy", "We met at the conference.", 1'717'200'000, 1);
  }
  start(full.path());
  settle();
  ASSERT_TRUE(app->model().snapshot);
  const auto& inbox = app->model().folders[0];
  ASSERT_EQ(inbox.size(), 2u);
  // Opening the first inbox letter makes the mail shot show a message as well as the list.
  app->post()(Message::MessageSelected(Folder::Inbox, inbox[0].id));
  settle();
  EXPECT_STREQ(gtk_stack_get_visible_child_name(app->widgets().pages), "mail");
  expect_shot("mail.png");

  // The settings page is reached from the mail page, with the account and pinned server made
  // above.
  app->post()(Message::Goto(Page::Settings));
  settle();
  EXPECT_STREQ(gtk_stack_get_visible_child_name(app->widgets().pages), "settings");
  expect_shot("settings.png");
}

}  // namespace
}  // namespace porvane::gui
