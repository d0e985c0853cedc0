// The window while the mailbox is read: a folder being read says so and is never shown empty,
// the first rows come with the folder's real size and unread count, the whole listing replaces
// them without moving the messages in view, a message opened meanwhile stays read whatever
// listing lands after it, clicks made meanwhile are taken, and the loading spinner turns only
// while it is shown. The store is real; the tasks run when the test says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "app.hpp"
#include "bytes_support.hpp"
#include "files.hpp"
#include "gui_support.hpp"
#include "message.hpp"
#include "message_rows.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "store.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::key_of;

class ReadingTest : public AppWindowTest {
 protected:
  // A mailbox of n inbox messages and a few requests; the first `read` of the inbox are read.
  void fill(int n, int read) {
    std::filesystem::create_directories(dir.path());
    ASSERT_TRUE(ops::save_key(dir / "porvane.key", key_of(1)));
    auto store = Store::open(dir / "porvane.db");
    store->set_account(Address::parse("me@example.org"));
    const Key me = Account::new_(key_of(1), 0).me().key();
    const Identity bob = Identity::from_seed(key_of(2));
    std::ofstream marks(dir / "read.txt");
    store->one<std::int64_t>("BEGIN");
    for (int i = 0; i < n + 3; ++i) {
      const std::string text = "---\nSubject: letter " + std::to_string(i) + "\n---\nbody\n";
      const Bytes env = message::seal(bob, me, Bytes(text.begin(), text.end()), 1'700'000'000 + i, true);
      const Key id = message::message_id(env);
      store->store_inbox(id, env, 1'700'000'000 + i, i < n ? 0 : 1, false);
      if (i < read) marks << ops::b32_hex(id) << "\n";
      if (i < n) ids.push_back(ops::b32_hex(id));
    }
    store->one<std::int64_t>("COMMIT");
  }

  void start() {
    win = init_root();
    auto made = App::init(dir.path(), win, executor);
    ASSERT_TRUE(made) << made.failure();
    app = made.value();
    gtk_window_present(win);
    ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  }

  // Runs the next task and hands its results to the window one at a time, calling `between`
  // after each.
  void run_task(const std::function<void(std::size_t)>& between = {}) {
    ASSERT_GT(executor->pending(), 0u);
    executor->run_next();
    std::size_t i = 0;
    for (Item& item : app->inbox()->take_all()) {
      if (auto* msg = std::get_if<Message>(&item)) {
        app->component().update_with_view(std::move(*msg));
      } else {
        app->component().update_cmd_with_view(std::move(std::get<OpResult>(item)));
      }
      if (between) between(i++);
    }
  }

  void goto_folder(Folder f) {
    app->component().update_with_view(Message::GotoMail(f));
    ASSERT_EQ(app->model().folder, f);
  }

  std::string list_page() { return gtk_stack_get_visible_child_name(app->widgets().list_stack); }
  GListModel* inbox_model() { return app->widgets().message_models[0]; }
  std::string badge(int i) {
    GtkWidget* b = GTK_WIDGET(app->widgets().nav_badges[static_cast<std::size_t>(i)].get());
    return gtk_widget_get_visible(b) ? label_text(b) : "";
  }
  GtkAdjustment* adjustment() { return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app->widgets().message_list.get())); }

  // The name of the first row widget in view.
  std::string first_in_view() {
    GtkWidget* view = GTK_WIDGET(app->widgets().message_list.get());
    std::string best;
    float top = 1e9f;
    for (GtkWidget* row : list_view_rows(app->widgets().message_list)) {
      GtkWidget* item = gtk_widget_get_parent(row);
      graphene_rect_t b;
      if (!gtk_widget_get_child_visible(item) || !gtk_widget_compute_bounds(item, view, &b)) continue;
      if (b.origin.y + b.size.height <= 0 || b.origin.y >= top) continue;
      top = b.origin.y;
      best = gtk_widget_get_name(row);
    }
    return best;
  }

  porvane::testing::TempDir dir;
  std::vector<std::string> ids;
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
};

TEST_F(ReadingTest, AFolderBeingReadSaysSoAndIsNeverShownEmpty) {
  fill(5, 0);
  start();
  // The first refresh has not run: the inbox is being read.
  EXPECT_EQ(list_page(), "loading");
  EXPECT_STREQ(adw_status_page_get_title(app->widgets().list_loading), "Reading the mailbox\u2026");
  EXPECT_EQ(badge(0), "");
  goto_folder(Folder::Requests);
  EXPECT_EQ(list_page(), "loading");
  goto_folder(Folder::Inbox);
  std::vector<std::string> pages;
  run_task([&](std::size_t) { pages.push_back(list_page()); });
  EXPECT_EQ(pages, (std::vector<std::string>{"list", "list"}));
  EXPECT_EQ(badge(0), "5");
  // A folder that holds nothing is empty once it is read.
  goto_folder(Folder::Sent);
  EXPECT_EQ(list_page(), "empty");
}

TEST_F(ReadingTest, TheFirstRowsComeWithTheFoldersSizeAndTheWholeListingKeepsTheView) {
  constexpr int kInbox = 900;
  fill(kInbox, 100);
  start();
  std::string focus_before;
  std::size_t top_before = 0;  // the row first in view, not known yet
  run_task([&](std::size_t i) {
    if (i != 0) return;
    // The card came with the first rows: the list has the inbox's full length, the badge its
    // real count of unread messages, the rows not known yet are empty.
    const FolderView& f = app->model().folders[0];
    ASSERT_TRUE(f.known);
    ASSERT_FALSE(f.loaded);
    EXPECT_LT(f.size(), static_cast<std::size_t>(kInbox));
    EXPECT_EQ(g_list_model_get_n_items(inbox_model()), static_cast<guint>(kInbox));
    EXPECT_EQ(badge(0), std::to_string(kInbox - 100));
    EXPECT_EQ(badge(1), "3");
    EXPECT_EQ(message_rows_row(inbox_model(), 10)->id, ids[10]);
    EXPECT_FALSE(message_rows_row(inbox_model(), static_cast<guint>(kInbox - 1)));
    EXPECT_EQ(list_page(), "list");
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_height(GTK_WIDGET(app->widgets().message_list.get())) > 100; }));
    // The user scrolls to a row among the first ones and clicks it (it takes the focus).
    const double row = gtk_adjustment_get_upper(adjustment()) / kInbox;
    gtk_adjustment_set_value(adjustment(), 150 * row);
    ASSERT_TRUE(wait_until([&] { return first_in_view() == "0|" + ids[150]; })) << first_in_view();
    for (GtkWidget* r : list_view_rows(app->widgets().message_list)) {
      if (gtk_widget_get_name(r) == "0|" + ids[151]) gtk_widget_grab_focus(gtk_widget_get_parent(r));
    }
    GtkWidget* focus = gtk_window_get_focus(win);
    focus_before = focus && gtk_widget_get_first_child(focus) ? gtk_widget_get_name(gtk_widget_get_first_child(focus)) : "";
    ASSERT_EQ(focus_before, "0|" + ids[151]);
    // Then on to rows not known yet: they are empty rows.
    gtk_adjustment_set_value(adjustment(), 600 * row);
    ASSERT_TRUE(wait_until([&] {
      return std::abs(gtk_adjustment_get_value(adjustment()) - 600 * row) < 1 && first_in_view().empty();
    }));
    ASSERT_TRUE(next_frame(GTK_WIDGET(win), 3));
    top_before = static_cast<std::size_t>(std::lround(gtk_adjustment_get_value(adjustment()) / row));
  });
  // The whole listing replaced the rows: the rows in view are where they were, now known, and the
  // message that had the focus still has it.
  const FolderView& f = app->model().folders[0];
  ASSERT_TRUE(f.loaded);
  EXPECT_EQ(f.size(), static_cast<std::size_t>(kInbox));
  EXPECT_EQ(badge(0), std::to_string(kInbox - 100));
  ASSERT_GT(top_before, 500u);
  EXPECT_TRUE(wait_until([&] { return first_in_view() == "0|" + ids[top_before]; }))
      << first_in_view() << " is row " << (std::find(ids.begin(), ids.end(), first_in_view().substr(2)) - ids.begin())
      << ", not " << top_before;
  GtkWidget* focus = gtk_window_get_focus(win);
  ASSERT_TRUE(focus && gtk_widget_get_first_child(focus));
  EXPECT_EQ(gtk_widget_get_name(gtk_widget_get_first_child(focus)), focus_before);
  EXPECT_EQ(message_rows_row(inbox_model(), static_cast<guint>(kInbox - 1))->id, ids.back());
}

// Rows not read yet say they are loading, still (no spinner, nothing that draws frames by itself).
// The user goes to the end of the inbox while the first rows are shown and the last row has the
// keyboard focus, with its ring: when the whole listing comes in, the same row widget, in view
// where it was, keeps the focus and its ring, and shows the last message.
TEST_F(ReadingTest, RowsNotReadYetLookLoadingAndTheRowInFocusKeepsItsRingWhenTheyAreRead) {
  constexpr int kInbox = 900;
  fill(kInbox, 100);
  start();
  GtkWidget* focused = nullptr;
  float focused_at = 0;
  const auto top_of = [&](GtkWidget* item) {
    graphene_rect_t b;
    return gtk_widget_compute_bounds(item, GTK_WIDGET(app->widgets().message_list.get()), &b) ? b.origin.y : -1e9f;
  };
  const auto in_view = [&] {
    std::vector<GtkWidget*> out;
    const float height = static_cast<float>(gtk_widget_get_height(GTK_WIDGET(app->widgets().message_list.get())));
    for (GtkWidget* r : list_view_rows(app->widgets().message_list)) {
      GtkWidget* item = gtk_widget_get_parent(r);
      const float y = top_of(item);
      if (gtk_widget_get_child_visible(item) && y >= 0 && y + static_cast<float>(gtk_widget_get_height(item)) <= height) {
        out.push_back(r);
      }
    }
    std::sort(out.begin(), out.end(), [&](GtkWidget* a, GtkWidget* b) {
      return top_of(gtk_widget_get_parent(a)) < top_of(gtk_widget_get_parent(b));
    });
    return out;
  };
  run_task([&](std::size_t i) {
    if (i != 0) return;
    ASSERT_FALSE(app->model().folders[0].loaded);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_height(GTK_WIDGET(app->widgets().message_list.get())) > 100; }));
    gtk_widget_activate_action(GTK_WIDGET(app->widgets().message_list.get()), "list.scroll-to-item", "u",
                               static_cast<guint>(kInbox - 1));
    ASSERT_TRUE(wait_until([&] {
      const auto shown = in_view();
      return shown.size() > 2 && message_title(shown.back()) == "Loading\u2026";
    }));
    ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
    for (GtkWidget* r : in_view()) {
      EXPECT_STREQ(gtk_widget_get_name(r), "");
      EXPECT_EQ(message_title(r), "Loading\u2026");
      EXPECT_TRUE(has_class(r, "dim-label"));
      const auto icons = find_all(r, [](GtkWidget* x) { return GTK_IS_IMAGE(x); });
      ASSERT_EQ(icons.size(), 1u);
      EXPECT_TRUE(gtk_widget_get_visible(icons[0]));
      EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(icons[0])), "content-loading-symbolic");
      EXPECT_TRUE(find_all(r, [](GtkWidget* x) { return GTK_IS_SPINNER(x); }).empty());
    }
    // The last row takes the focus from the keyboard, which shows its ring.
    focused = gtk_widget_get_parent(in_view().back());
    gtk_widget_grab_focus(focused);
    gtk_window_set_focus_visible(win, TRUE);
    ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
    ASSERT_EQ(gtk_window_get_focus(win), focused);
    ASSERT_TRUE(gtk_widget_get_state_flags(focused) & GTK_STATE_FLAG_FOCUS_VISIBLE);
    focused_at = top_of(focused);
  });
  ASSERT_TRUE(app->model().folders[0].loaded);
  // The listing came in without the main loop running: it took neither the focus nor the ring.
  EXPECT_EQ(gtk_window_get_focus(win), focused);
  EXPECT_TRUE(gtk_window_get_focus_visible(win));
  ASSERT_TRUE(next_frame(GTK_WIDGET(win), 2));
  EXPECT_EQ(gtk_window_get_focus(win), focused);
  EXPECT_EQ(top_of(focused), focused_at);
  EXPECT_STREQ(gtk_widget_get_name(gtk_widget_get_first_child(focused)), ("0|" + ids.back()).c_str());
  // (The toolkit itself hides the ring a few seconds after the last key.)
  if (gtk_window_get_focus_visible(win)) {
    EXPECT_TRUE(gtk_widget_get_state_flags(focused) & GTK_STATE_FLAG_FOCUS_VISIBLE);
  }
  for (GtkWidget* r : in_view()) {
    EXPECT_NE(message_title(r), "Loading\u2026");
    EXPECT_FALSE(find_all(r, [](GtkWidget* x) {
                   return GTK_IS_IMAGE(x) && gtk_image_get_icon_name(GTK_IMAGE(x)) &&
                          std::string(gtk_image_get_icon_name(GTK_IMAGE(x))) == "content-loading-symbolic";
                 }).size());
  }
}

TEST_F(ReadingTest, AMessageOpenedWhileAListingOrARefreshRunsStaysRead) {
  fill(30, 0);
  start();
  const auto shown_unread = [&](std::size_t i) {
    const bool model = message_rows_row(inbox_model(), static_cast<guint>(i))->unread;
    bool widget = model;
    for (GtkWidget* r : list_view_rows(app->widgets().message_list)) {
      if (gtk_widget_get_name(r) == "0|" + ids[i]) widget = message_title(r).starts_with("<b>");
    }
    EXPECT_EQ(widget, model) << "row " << i;
    return model;
  };
  // The first refresh: the user opens a message among the first rows, before the whole listing
  // (made with the marks as they were) comes in.
  run_task([&](std::size_t i) {
    if (i != 0) return;
    app->component().update_with_view(Message::MessageSelected(Folder::Inbox, ids[2]));
    EXPECT_FALSE(shown_unread(2));
  });
  ASSERT_TRUE(app->model().folders[0].loaded);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_FALSE(shown_unread(2)) << "the refresh made with the old marks does not undo the mark";
  EXPECT_TRUE(shown_unread(3));

  // A fetch tick's listing starts with the marks as they are; it lands after the fetch ended and
  // the user opened another message.
  app->model().fetching = true;
  app->component().update_with_view(Message::FetchTick());
  ASSERT_EQ(executor->pending(), 1u);
  app->model().fetching = false;
  app->component().update_with_view(Message::MessageSelected(Folder::Inbox, ids[4]));
  EXPECT_FALSE(shown_unread(4));
  {
    // Another message was stored meanwhile, so the listing has rows to bring.
    const Identity bob = Identity::from_seed(key_of(2));
    const std::string text = "---\nSubject: late\n---\nbody\n";
    const Bytes env = message::seal(bob, Account::new_(key_of(1), 0).me().key(), Bytes(text.begin(), text.end()),
                                    1'700'000'100, true);
    app->model().store->store_inbox(message::message_id(env), env, 1'700'000'100, 0, false);
  }
  run_task();
  EXPECT_EQ(app->model().folders[0].size(), 31u);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_FALSE(shown_unread(4)) << "the listing made with the old marks does not undo the mark";
  EXPECT_FALSE(shown_unread(2));
  EXPECT_EQ(app->model().folders[0].unread_count(), 29u);
  EXPECT_EQ(badge(0), "29");
}

// The loading page's spinner, in the widget that turns it.
GtkSpinner* loading_spinner(PorvaneWidgets& w) {
  return GTK_SPINNER(gtk_widget_get_first_child(adw_status_page_get_child(w.list_loading)));
}

// The loading page's spinner turns only while the page is on screen: one turning out of sight
// wakes the window for every step of its animation.
TEST_F(ReadingTest, TheLoadingSpinnerTurnsOnlyWhileItsPageIsShown) {
  fill(5, 0);
  start();
  GtkSpinner* spinner = loading_spinner(app->widgets());
  const auto content = [&] { return std::string(gtk_stack_get_visible_child_name(app->widgets().pages)); };
  ASSERT_EQ(list_page(), "loading");
  ASSERT_EQ(content(), "mail");
  EXPECT_TRUE(gtk_spinner_get_spinning(spinner));
  app->component().update_with_view(Message::ComposePressed());
  ASSERT_EQ(content(), "compose");
  EXPECT_FALSE(gtk_spinner_get_spinning(spinner));
  app->component().update_with_view(Message::ComposeClosed());
  ASSERT_EQ(content(), "mail");
  EXPECT_TRUE(gtk_spinner_get_spinning(spinner));
  run_task();
  ASSERT_EQ(list_page(), "list");
  EXPECT_FALSE(gtk_spinner_get_spinning(spinner));
}

TEST_F(ReadingTest, TheLoadingSpinnerRestsOnTheOnboardingPage) {
  std::filesystem::create_directories(dir.path());
  start();
  ASSERT_STREQ(gtk_stack_get_visible_child_name(app->widgets().pages), "onboard");
  EXPECT_FALSE(gtk_spinner_get_spinning(loading_spinner(app->widgets())));
}

// A user's first clicks come while the first refresh still lists the mailbox (its result is held
// back here): a switch to Requests, a row of it and Write are each taken at once, and the listing
// that lands after them undoes none of them.
TEST_F(ReadingTest, ClicksWhileTheMailboxIsReadAreTakenAndTheListingKeepsThem) {
  fill(40, 0);
  start();
  PorvaneWidgets& w = app->widgets();
  Porvane& m = app->model();
  std::string opened;
  run_task([&](std::size_t i) {
    if (i != 0) return;
    // The first rows are in; the whole listing is not.
    ASSERT_TRUE(m.refreshing);
    ASSERT_FALSE(m.folders[0].loaded);
    activate_row(w.folder_list, 1);
    ASSERT_TRUE(wait_until([&] {
      return m.folder == Folder::Requests && list_page() == "list" &&
             gtk_list_view_get_model(w.message_list) == GTK_SELECTION_MODEL(w.message_models[1].get());
    }));
    EXPECT_TRUE(gtk_widget_get_sensitive(w.write_button));
    ASSERT_FALSE(m.folders[1].empty());
    opened = m.folders[1][0].id;
    g_signal_emit_by_name(w.message_list.get(), "activate", 0u);
    ASSERT_TRUE(wait_until([&] {
      return m.opened && m.opened->second.id == opened && label_text(GTK_WIDGET(w.detail_title.get())) != "";
    }));
    EXPECT_EQ(label_text(GTK_WIDGET(w.detail_title.get())), m.opened->second.subject);
    click(w.write_button);
    ASSERT_TRUE(wait_until([&] { return gtk_stack_get_visible_child_name(w.pages) == std::string("compose"); }));
    ASSERT_TRUE(m.refreshing) << "the listing was still running";
  });
  ASSERT_TRUE(m.folders[0].loaded);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(m.folder, Folder::Requests);
  ASSERT_TRUE(m.opened);
  EXPECT_EQ(m.opened->second.id, opened);
  EXPECT_TRUE(m.compose);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.pages), "compose");
  EXPECT_EQ(gtk_list_view_get_model(w.message_list), GTK_SELECTION_MODEL(w.message_models[1].get()));
  // The refresh the switch asked for runs after the listing, and changes nothing of it either.
  ASSERT_EQ(executor->pending(), 1u);
  run_task();
  EXPECT_EQ(m.folder, Folder::Requests);
  EXPECT_EQ(m.opened->second.id, opened);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.pages), "compose");
}

}  // namespace
}  // namespace porvane::gui
