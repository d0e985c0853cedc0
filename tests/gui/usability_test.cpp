// What a user meets in the running window at its default size: where the keyboard focus goes,
// whether buttons can be seen and fit where they are, and bodies that the toolkit could not show
// as they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "app.hpp"
#include "bytes_support.hpp"
#include "crypto.hpp"
#include "gui_support.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "paths.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using namespace std::string_literals;
using porvane::testing::key_of;
using porvane::testing::TempDir;

// The window as it is drawn now, as 8-bit ARGB pixels (premultiplied, the toolkit's own order).
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> data;
  // (red, green, blue) at a point.
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    // GDK_MEMORY_DEFAULT on a little-endian machine: blue, green, red, alpha.
    return {data[i + 2], data[i + 1], data[i]};
  }
};

Pixels draw(GtkWidget* w) {
  Pixels p;
  p.width = gtk_widget_get_width(w);
  p.height = gtk_widget_get_height(w);
  GdkPaintable* paintable = gtk_widget_paintable_new(w);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, p.width, p.height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (node) {
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(w)), node, nullptr);
    p.width = gdk_texture_get_width(texture);
    p.height = gdk_texture_get_height(texture);
    p.data.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
    gdk_texture_download(texture, p.data.data(), static_cast<gsize>(p.width) * 4);
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return p;
}

int distance(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

graphene_rect_t bounds_in(GtkWidget* w, GtkWidget* target) {
  graphene_rect_t r;
  EXPECT_TRUE(gtk_widget_compute_bounds(w, target, &r));
  return r;
}

class UsabilityTest : public AppWindowTest {
 protected:
  // Starts and lets it settle.
  void start(const std::filesystem::path& dir) {
    AppWindowTest::start(dir);
    settle();
  }

  void post(Message m) {
    app->post()(std::move(m));
    settle();
  }

  // A configuration directory with a seed, an account, a pinned server and these letters.
  struct Letter {
    std::string subject;
    std::string body;
    HeaderList extra;
  };
  void mailbox(const std::vector<Letter>& letters) {
    const Key seed = key_of(7);
    ASSERT_TRUE(ops::save_key(dir / "porvane.key", seed));
    auto store = Store::open(dir / "porvane.db");
    store->set_account(Address::parse("ann@mail.example.org"));
    store->pin_server("mail.example.org", 1961, key_of(9));
    const Account me = Account::new_(seed, 0);
    const Identity bob = Identity::from_seed(key_of(2));
    const std::string bob_uri = "quop://bob@example.net/" + crypto::b32(bob.key());
    std::int64_t at = 1'717'000'000;
    for (const Letter& l : letters) {
      HeaderList headers = {{"Subject", l.subject}, {"Reply-To", bob_uri}};
      headers.insert(headers.end(), l.extra.begin(), l.extra.end());
      const std::string text = message::build_frontmatter(headers, l.body);
      const Bytes env = message::seal(bob, me.me().key(), Bytes(text.begin(), text.end()), ++at, true);
      store->store_inbox(message::message_id(env), env, at, 0, true);
    }
  }

  std::string page() { return gtk_stack_get_visible_child_name(app->widgets().pages); }
  GtkWidget* focus() { return gtk_root_get_focus(GTK_ROOT(win)); }
  GtkWidget* sidebar() { return GTK_WIDGET(app->widgets().sidebar_divider.get()); }

  // The focus after pressing Tab: on from the focused widget, round to the first one at the end.
  GtkWidget* tab() {
    if (!gtk_widget_child_focus(GTK_WIDGET(win), GTK_DIR_TAB_FORWARD)) {
      gtk_root_set_focus(GTK_ROOT(win), nullptr);
      gtk_widget_child_focus(GTK_WIDGET(win), GTK_DIR_TAB_FORWARD);
    }
    return focus();
  }

  // The button with this text on the page being shown.
  GtkWidget* shown_button(std::string_view text) {
    return button(gtk_stack_get_visible_child(app->widgets().pages), text);
  }

  TempDir dir;
};

TEST_F(UsabilityTest, FocusGoesToEachPagesMainButtonAndNeverIntoTheCollapsedSidebar) {
  start(dir.path());
  ASSERT_EQ(page(), "onboard");
  EXPECT_EQ(gtk_paned_get_position(app->widgets().root_divider), 1);
  EXPECT_EQ(focus(), shown_button("Create an identity"));

  // Tab goes round the page and never into the sidebar, which cannot be seen.
  std::vector<std::string> reached;
  for (int i = 0; i < 12; ++i) {
    GtkWidget* f = tab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f == sidebar() || gtk_widget_is_ancestor(f, sidebar())) << G_OBJECT_TYPE_NAME(f);
    reached.push_back(button_text(f));
  }
  EXPECT_NE(std::find(reached.begin(), reached.end(), "Restore from a seed"), reached.end());
  EXPECT_NE(std::find(reached.begin(), reached.end(), "Create an identity"), reached.end());

  // Enter on the focused button creates the identity; each following page focuses its own.
  gtk_root_set_focus(GTK_ROOT(win), shown_button("Create an identity"));
  ASSERT_TRUE(activate(focus()));
  settle();
  ASSERT_EQ(page(), "onboard-created");
  EXPECT_EQ(focus(), shown_button("I saved it"));
  ASSERT_TRUE(activate(focus()));
  settle();
  ASSERT_EQ(page(), "signup");
  // A page with fields focuses its first empty one; Enter in its last one acts as its main button.
  EXPECT_TRUE(focus() && gtk_widget_is_ancestor(focus(), row(GTK_WIDGET(win), "User")));
  post(Message::SignupBack());
  ASSERT_EQ(page(), "onboard-created");
  post(Message::OnboardBack());
  ASSERT_EQ(page(), "onboard");
  EXPECT_EQ(focus(), shown_button("Create an identity"));
  post(Message::OnboardRestore());
  ASSERT_EQ(page(), "onboard-restore");
  EXPECT_TRUE(focus() && gtk_widget_is_ancestor(focus(), row(GTK_WIDGET(win), "Seed — 32 bytes, base32 or hex")));

  // A sidebar given a width can be reached again; collapsed, it cannot.
  gtk_paned_set_position(app->widgets().root_divider, 260);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  bool fetch_reached = false;
  for (int i = 0; i < 40 && !fetch_reached; ++i) fetch_reached = tab() == app->widgets().fetch_button.get();
  EXPECT_TRUE(fetch_reached);
  gtk_paned_set_position(app->widgets().root_divider, 1);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_FALSE(gtk_widget_get_can_focus(sidebar()));
  EXPECT_FALSE(gtk_widget_get_can_target(sidebar()));
}

TEST_F(UsabilityTest, SettingsButtonsCanBeSeenAndKeepTheirSize) {
  mailbox({});
  start(dir.path());
  post(Message::Goto(Page::Settings));
  ASSERT_EQ(page(), "settings");

  // The unpin button's icon stands out from its row, in a red of the error colour.
  GtkWidget* unpin = button_with_tooltip(GTK_WIDGET(win), "Unpin this server key");
  ASSERT_TRUE(unpin);
  ASSERT_TRUE(gtk_widget_get_mapped(unpin));
  const Pixels shot = draw(GTK_WIDGET(win));
  const graphene_rect_t b = bounds_in(unpin, GTK_WIDGET(win));
  const int x0 = static_cast<int>(b.origin.x), y0 = static_cast<int>(b.origin.y);
  const int x1 = x0 + static_cast<int>(b.size.width), y1 = y0 + static_cast<int>(b.size.height);
  ASSERT_TRUE(x0 > 4 && y0 >= 0 && x1 <= shot.width && y1 <= shot.height) << x0 << "," << y0 << " " << x1 << "," << y1;
  const auto row = shot.at(x0 - 4, (y0 + y1) / 2);  // the row beside the button
  int differing = 0;
  std::array<int, 3> strongest = row;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const auto p = shot.at(x, y);
      if (distance(p, row) > 150) ++differing;
      if (distance(p, row) > distance(strongest, row)) strongest = p;
    }
  }
  EXPECT_GE(differing, 20) << "icon pixels that stand out from the row";
  EXPECT_GT(strongest[0] - std::max(strongest[1], strongest[2]), 60)
      << "strongest icon pixel " << strongest[0] << "," << strongest[1] << "," << strongest[2];

  // Export sits in the middle of the Backup header, no taller than the copy button beside it.
  GtkWidget* exp = shown_button("Export");
  GtkWidget* copy = button_with_tooltip(GTK_WIDGET(win), "Copy the backup");
  ASSERT_TRUE(exp && copy);
  EXPECT_EQ(gtk_widget_get_valign(exp), GTK_ALIGN_CENTER);
  EXPECT_LE(gtk_widget_get_height(exp), gtk_widget_get_height(copy) + 4);
  EXPECT_LT(gtk_widget_get_height(exp), 48);
}

TEST_F(UsabilityTest, TheEmptyInboxFetchButtonFitsTheListArea) {
  mailbox({});
  start(dir.path());
  ASSERT_EQ(page(), "mail");
  PorvaneWidgets& w = app->widgets();
  ASSERT_STREQ(gtk_stack_get_visible_child_name(w.list_stack), "empty");
  GtkWidget* area = GTK_WIDGET(w.list_stack.get());
  // The start-up poll gives the list area its height once the dividers settle; the button is
  // then laid out inside it.
  const auto fits = [&] {
    graphene_rect_t r;
    return gtk_widget_get_height(area) > 100 && gtk_widget_get_mapped(w.empty_fetch_button) &&
           gtk_widget_compute_bounds(w.empty_fetch_button, area, &r) && r.origin.y >= 0 &&
           r.origin.y + r.size.height <= gtk_widget_get_height(area);
  };
  wait_until(fits);
  const int height = gtk_widget_get_height(area);
  ASSERT_GT(height, 100) << "list area";
  ASSERT_TRUE(gtk_widget_get_mapped(w.empty_fetch_button));
  const graphene_rect_t b = bounds_in(w.empty_fetch_button, area);
  EXPECT_GE(b.origin.y, 0);
  EXPECT_LE(b.origin.y + b.size.height, height) << "list area " << height << " px high";
  EXPECT_GT(b.size.height, 20);
}

TEST_F(UsabilityTest, AReplyWithCopiedFieldsLeavesTheCursorWithoutASelection) {
  mailbox({{"Lunch", "At noon?", {{"Priority", "low"}, {"X-Ticket", "42"}}}});
  start(dir.path());
  ASSERT_EQ(app->model().folders[0].size(), 1u);
  post(Message::MessageSelected(Folder::Inbox, app->model().folders[0][0].id));
  post(Message::ReplyPressed());
  ASSERT_TRUE(app->model().dialog);
  post(Message::ReplyConfirmed(true));
  ASSERT_EQ(page(), "compose");
  ASSERT_EQ(app->model().compose->headers.size(), 2u);

  // The form opens with the cursor in the body (To and Subject are filled); no copied line is
  // selected, so no key typed can replace one.
  EXPECT_EQ(focus(), app->widgets().compose_body_view.get());
  auto entries = find_all(GTK_WIDGET(app->widgets().compose_headers.get()),
                          [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(entries.back()))), app->model().compose->headers.back());
  for (GtkWidget* entry : entries) {
    int start_pos = -1, end_pos = -1;
    EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start_pos, &end_pos))
        << start_pos << ".." << end_pos;
  }
  // A line added later gets the cursor, at its end.
  post(Message::ComposeHeaderAdded());
  GtkWidget* f = focus();
  ASSERT_TRUE(f);
  GtkWidget* entry = gtk_widget_get_ancestor(f, GTK_TYPE_ENTRY);
  ASSERT_TRUE(entry) << G_OBJECT_TYPE_NAME(f);
  EXPECT_TRUE(gtk_widget_is_ancestor(entry, GTK_WIDGET(app->widgets().compose_headers.get())));
  int start_pos = -1, end_pos = -1;
  EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start_pos, &end_pos));
}

TEST_F(UsabilityTest, ABodyHoldingNulShowsItAsAReplacementCharacter) {
  mailbox({{"Odd", "before\0after"s, {}}});
  start(dir.path());
  ASSERT_EQ(app->model().folders[0].size(), 1u);
  post(Message::MessageSelected(Folder::Inbox, app->model().folders[0][0].id));
  ASSERT_TRUE(app->model().opened);
  ASSERT_EQ(app->model().opened->second.body, "before\0after"s);
  EXPECT_EQ(buffer_text(app->widgets().body_buffer), "before\xEF\xBF\xBD" "after");
  // No toolkit warning either: the fixture fails on any.
}

}  // namespace
}  // namespace porvane::gui
