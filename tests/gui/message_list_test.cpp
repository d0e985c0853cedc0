// The message list at the size of a real mailbox (10,000 rows, made in memory): what its row
// widgets show after End and a folder switch, the messages in view and in focus when rows come
// and go above them, where each folder opens again, and the sidebar's width after a start-up that
// kept the GUI thread busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "address.hpp"
#include "gui_support.hpp"
#include "paths.hpp"
#include "message_rows.hpp"
#include "render.hpp"
#include "store.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;

// 8,000 rows in the inbox, 1,000 in requests and 1,000 in sent; every third one unread.
std::array<std::vector<Row>, 3> mailbox() {
  std::array<std::vector<Row>, 3> folders;
  const std::pair<int, const char*> sizes[3] = {{8000, "inbox"}, {1000, "request"}, {1000, "sent"}};
  for (std::size_t f = 0; f < 3; ++f) {
    for (int i = 0; i < sizes[f].first; ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%c%063d", static_cast<char>('a' + f), i);
      folders[f].push_back(Row{id, "friend" + std::to_string(i % 10) + "@example.org",
                               std::string(sizes[f].second) + " " + std::to_string(i), 1'700'000'000 - i, i % 3 == 0});
    }
  }
  return folders;
}

Row new_row(const std::string& id) { return Row{id, "new@example.org", "new " + id, 1'800'000'000, true}; }

class MessageListTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    if (IsSkipped()) return;
    win = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(win, 1080, 640);
    w = PorvaneWidgets::build(win, rec.post());
    m.page = Page::Mail;
    auto folders = mailbox();
    for (std::size_t f = 0; f < 3; ++f) m.folders[f] = std::move(folders[f]);
    show();
    gtk_window_present(win);
    // The layout has settled once the sidebar is as wide as the list area is high.
    const auto settled = [&] {
      const int h = gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
      return h > 100 && gtk_paned_get_position(w.root_divider) == h && gtk_paned_get_position(w.mail_divider) == h;
    };
    ASSERT_TRUE(pump_until([&] { return settled() && shows_the_folder().empty(); }, 10000)) << shows_the_folder();
  }
  void TearDown() override {
    if (win) gtk_window_destroy(win);
    pump();
    w = PorvaneWidgets{};
    ToolkitTest::TearDown();
  }

  void show() {
    render(m, w, rec.post());
    pump();
  }

  const std::vector<Row>& rows() { return m.folders[static_cast<std::size_t>(m.folder)]; }
  GtkAdjustment* adjustment() { return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(w.message_list.get())); }
  double row_height() { return gtk_adjustment_get_upper(adjustment()) / static_cast<double>(rows().size()); }

  // A row widget in the list's visible area: its name, its title and where it is.
  struct Shown {
    GtkWidget* row;
    std::string name;
    std::string title;
    float y;
    float height;
  };

  std::vector<Shown> in_view() {
    GtkWidget* view = GTK_WIDGET(w.message_list.get());
    const int height = gtk_widget_get_height(view);
    std::vector<Shown> out;
    for (GtkWidget* row : list_view_rows(w.message_list)) {
      // Where the list item around the row is (it may add padding).
      GtkWidget* item = gtk_widget_get_parent(row);
      graphene_rect_t b;
      if (!gtk_widget_get_child_visible(item) || !gtk_widget_compute_bounds(item, view, &b)) continue;
      if (b.origin.y + b.size.height <= 0 || b.origin.y >= static_cast<float>(height)) continue;
      out.push_back(Shown{row, gtk_widget_get_name(row), message_title(row), b.origin.y, b.size.height});
    }
    std::sort(out.begin(), out.end(), [](const Shown& a, const Shown& b) { return a.y < b.y; });
    return out;
  }

  // Empty when the visible area is covered, without a gap, by row widgets that show consecutive
  // rows of the current folder; otherwise what is wrong.
  std::string shows_the_folder() {
    const auto shown = in_view();
    if (shown.empty()) return "no row in view";
    const std::vector<Row>& list = rows();
    const std::string digit = std::to_string(static_cast<int>(m.folder));
    auto at = std::find_if(list.begin(), list.end(), [&](const Row& r) { return shown[0].name == digit + "|" + r.id; });
    if (at == list.end()) return "the first row in view, " + shown[0].name + ", is not in the folder";
    if (shown[0].y > 0) return "a gap above the first row";
    for (std::size_t i = 0; i < shown.size(); ++i, ++at) {
      if (at == list.end()) return "more rows in view than the folder holds";
      if (shown[i].name != digit + "|" + at->id) return "row " + shown[i].name + " where " + at->id + " belongs";
      const std::string title = at->unread ? "<b>" + at->subject + "</b>" : at->subject;
      if (shown[i].title != title) return "row " + shown[i].name + " titled " + shown[i].title;
      if (i > 0 && shown[i].y != shown[i - 1].y + shown[i - 1].height) return "a gap before " + shown[i].name;
    }
    const Shown& last = shown.back();
    if (last.y + last.height < static_cast<float>(gtk_widget_get_height(GTK_WIDGET(w.message_list.get())))) {
      return at == list.end() ? "" : "a gap below the last row";
    }
    return "";
  }

  // The first message in view and how far its row is above the top of the view.
  std::pair<std::string, float> first_in_view() {
    const auto shown = in_view();
    if (shown.empty()) return {"", 0};
    return {shown[0].name, shown[0].y};
  }

  // The message whose row has the keyboard focus.
  std::string focused() {
    GtkWidget* f = gtk_window_get_focus(win);
    GtkWidget* row = f ? gtk_widget_get_first_child(f) : nullptr;
    return row ? gtk_widget_get_name(row) : "";
  }

  // Scrolls so that the row at this position is first in view.
  void scroll_to_top_row(std::size_t position) {
    gtk_adjustment_set_value(adjustment(), static_cast<double>(position) * row_height());
    const std::string name = std::to_string(static_cast<int>(m.folder)) + "|" + rows()[position].id;
    ASSERT_TRUE(pump_until([&] { return first_in_view() == std::make_pair(name, 0.0f) && shows_the_folder().empty(); }))
        << first_in_view().first << " " << shows_the_folder();
  }

  void open_folder(Folder f) {
    m.folder = f;
    show();
  }

  Recorder rec;
  GtkWindow* win = nullptr;
  PorvaneWidgets w;
  Porvane m;
};

TEST_F(MessageListTest, AfterEndAndAFolderSwitchTheRowsInViewShowTheNewFolder) {
  // The first row clicked, then End: the last row has the focus and is in view.
  const auto shown = in_view();
  ASSERT_FALSE(shown.empty());
  gtk_widget_grab_focus(gtk_widget_get_parent(shown[0].row));
  const guint last = static_cast<guint>(rows().size() - 1);
  gtk_widget_activate_action(GTK_WIDGET(w.message_list.get()), "list.scroll-to-item", "u", last);
  const std::string last_name = "0|" + rows().back().id;
  ASSERT_TRUE(pump_until([&] {
    const auto now = in_view();
    return !now.empty() && now.back().name == last_name && shows_the_folder().empty();
  }));
  gtk_widget_grab_focus(gtk_widget_get_parent(in_view().back().row));
  ASSERT_EQ(focused(), last_name);

  // Each folder shows its own rows from its top, and the inbox comes back at its end.
  for (Folder f : {Folder::Requests, Folder::Sent, Folder::Inbox, Folder::Requests}) {
    SCOPED_TRACE(static_cast<int>(f));
    open_folder(f);
    EXPECT_TRUE(pump_until([&] { return shows_the_folder().empty(); })) << shows_the_folder();
    const auto now = in_view();
    ASSERT_FALSE(now.empty());
    if (f == Folder::Inbox) {
      EXPECT_EQ(now.back().name, last_name);
    } else {
      EXPECT_EQ(now.front().name, std::to_string(static_cast<int>(f)) + "|" + rows().front().id);
    }
  }
}

TEST_F(MessageListTest, RowsComingAndGoingAboveKeepTheMessagesInViewAndInFocus) {
  scroll_to_top_row(4000);
  const auto shown = in_view();
  ASSERT_GT(shown.size(), 2u);
  gtk_widget_grab_focus(gtk_widget_get_parent(shown[1].row));
  const std::string focus = shown[1].name;
  ASSERT_EQ(focused(), focus);
  const auto first = first_in_view();

  struct Case {
    const char* what;
    std::function<void(std::vector<Row>&)> change;
  };
  const Case cases[] = {
      {"one row deleted above", [](std::vector<Row>& r) { r.erase(r.begin() + 100); }},
      {"five new rows at the top",
       [](std::vector<Row>& r) {
         for (int i = 0; i < 5; ++i) r.insert(r.begin(), new_row("n" + std::to_string(i)));
       }},
      {"rows deleted and added above and below",
       [](std::vector<Row>& r) {
         r.erase(r.begin() + 3000, r.begin() + 3010);
         r.insert(r.begin() + 20, new_row("m1"));
         r.erase(r.begin() + 6000);
         r.push_back(new_row("m2"));
       }},
      {"a row read above and one in view",
       [&](std::vector<Row>& r) {
         r[10].unread = !r[10].unread;
         for (Row& row : r) {
           if ("0|" + row.id == focus) row.unread = !row.unread;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(m.folders[0]);
    show();
    EXPECT_TRUE(pump_until([&] { return shows_the_folder().empty(); })) << shows_the_folder();
    EXPECT_EQ(first_in_view(), first);
    EXPECT_EQ(focused(), focus);
  }
}

TEST_F(MessageListTest, AFolderOpensAtItsTopTheFirstTimeAndLaterWhereItWasLeft) {
  const auto expect_first = [&](std::size_t position) {
    const std::string name = std::to_string(static_cast<int>(m.folder)) + "|" + rows()[position].id;
    EXPECT_TRUE(pump_until([&] { return first_in_view() == std::make_pair(name, 0.0f) && shows_the_folder().empty(); }))
        << "wanted " << name << ", first in view " << first_in_view().first << " " << shows_the_folder();
  };
  scroll_to_top_row(3000);
  open_folder(Folder::Requests);
  expect_first(0);
  scroll_to_top_row(500);
  open_folder(Folder::Sent);
  expect_first(0);
  open_folder(Folder::Inbox);
  expect_first(3000);
  open_folder(Folder::Requests);
  expect_first(500);
  // Rows that came to the inbox meanwhile move the message that was first, not the view.
  for (int i = 0; i < 5; ++i) m.folders[0].insert(m.folders[0].begin(), new_row("n" + std::to_string(i)));
  show();
  open_folder(Folder::Inbox);
  expect_first(3005);
  open_folder(Folder::Sent);
  expect_first(0);
}

// ---- the model alone

std::vector<Row> rows_of(std::string_view ids) {
  std::vector<Row> out;
  for (char c : ids) out.push_back(Row{std::string(1, c), "s", std::string("subject ") + c, 0, false});
  return out;
}

// Records the changes a rows model announces, and checks each against a copy of what it held:
// the copy, changed as announced (the new items read from the model during the announcement),
// must stay what the model holds.
struct Announced {
  GListModel* model;
  std::vector<std::string> shadow;
  std::vector<std::array<guint, 3>> changes;
  std::vector<std::string> problems;

  static std::string name(GListModel* model, guint i) {
    gpointer item = g_list_model_get_item(model, i);
    std::string n = message_row_name(item);
    if (item) g_object_unref(item);
    return n;
  }
  std::vector<std::string> now() const {
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) out.push_back(name(model, i));
    return out;
  }
  static void on_change(GListModel* model, guint position, guint removed, guint added, Announced* a) {
    a->changes.push_back({position, removed, added});
    if (position + removed > a->shadow.size()) {
      a->problems.push_back("change past the end");
      return;
    }
    a->shadow.erase(a->shadow.begin() + position, a->shadow.begin() + position + removed);
    for (guint i = 0; i < added; ++i) a->shadow.insert(a->shadow.begin() + position + i, name(model, position + i));
    if (a->shadow != a->now()) a->problems.push_back("the model differs from its announced changes");
  }
};

class MessageRowsTest : public ToolkitTest {};

TEST_F(MessageRowsTest, ChangesAreAnnouncedAsTheMessagesThatLeftAndCame) {
  using Changes = std::vector<std::array<guint, 3>>;
  struct Case {
    const char* from;
    Folder from_folder;
    const char* to;
    Folder to_folder;
    Changes expected;
  };
  const Case cases[] = {
      {"abcdef", Folder::Inbox, "abcdef", Folder::Inbox, {}},
      {"abcdef", Folder::Inbox, "abdef", Folder::Inbox, {{2, 1, 0}}},
      {"abcdef", Folder::Inbox, "xyzabcdef", Folder::Inbox, {{0, 0, 3}}},
      {"abcdef", Folder::Inbox, "abcdefg", Folder::Inbox, {{6, 0, 1}}},
      {"abcdef", Folder::Inbox, "axcdyf", Folder::Inbox, {{1, 1, 1}, {4, 1, 1}}},
      {"abcdef", Folder::Inbox, "xbcdf", Folder::Inbox, {{0, 1, 1}, {4, 1, 0}}},
      {"abcdef", Folder::Inbox, "bcdefa", Folder::Inbox, {{0, 1, 0}, {5, 0, 1}}},
      {"abcdef", Folder::Inbox, "", Folder::Inbox, {{0, 6, 0}}},
      {"", Folder::Inbox, "abc", Folder::Inbox, {{0, 0, 3}}},
      {"abcdef", Folder::Inbox, "abcdef", Folder::Sent, {{0, 6, 6}}},
      {"abc", Folder::Sent, "xy", Folder::Requests, {{0, 3, 2}}},
      {"", Folder::Sent, "", Folder::Drafts, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    GListModel* model = message_rows_new();
    message_rows_set(model, c.from_folder, rows_of(c.from));
    Announced a{model, {}, {}, {}};
    a.shadow = a.now();
    const gulong watch = g_signal_connect(model, "items-changed", G_CALLBACK(Announced::on_change), &a);
    const bool changed = message_rows_set(model, c.to_folder, rows_of(c.to));
    EXPECT_EQ(changed, c.from_folder != c.to_folder || std::string(c.from) != c.to);
    EXPECT_EQ(a.changes, c.expected);
    EXPECT_TRUE(a.problems.empty()) << a.problems.front();
    EXPECT_EQ(message_rows_folder(model), c.to_folder);
    std::vector<std::string> names;
    for (char id : std::string(c.to)) names.push_back(std::to_string(static_cast<int>(c.to_folder)) + "|" + id);
    EXPECT_EQ(a.now(), names);
    g_signal_handler_disconnect(model, watch);
    g_object_unref(model);
  }

  // Many scattered changes come as one change between the common head and tail.
  std::string from, to;
  for (int i = 0; i < 60; ++i) {
    from += static_cast<char>('0' + i);
    if (i % 3 != 1) to += static_cast<char>('0' + i);
  }
  GListModel* model = message_rows_new();
  message_rows_set(model, Folder::Inbox, rows_of(from));
  Announced a{model, {}, {}, {}};
  a.shadow = a.now();
  g_signal_connect(model, "items-changed", G_CALLBACK(Announced::on_change), &a);
  message_rows_set(model, Folder::Inbox, rows_of(to));
  EXPECT_EQ(a.changes, (Changes{{1, 58, 38}}));
  EXPECT_TRUE(a.problems.empty());
  g_object_unref(model);
}

TEST_F(MessageRowsTest, AMessageThatStaysKeepsItsItemWhichShowsItsNewRow) {
  GListModel* model = message_rows_new();
  std::vector<Row> rows = rows_of("abcdef");
  message_rows_set(model, Folder::Requests, rows);
  gpointer c = g_list_model_get_item(model, 2);
  int shown_again = 0;
  g_signal_connect_swapped(c, "changed", G_CALLBACK(+[](int* n) { ++*n; }), &shown_again);
  int changes = 0;
  g_signal_connect_swapped(model, "items-changed", G_CALLBACK(+[](int* n) { ++*n; }), &changes);

  // Read state and subject change in place: the same item, told to show its row again.
  rows[2].unread = true;
  rows[2].subject = "new subject";
  EXPECT_TRUE(message_rows_set(model, Folder::Requests, rows));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(shown_again, 1);
  gpointer again = g_list_model_get_item(model, 2);
  EXPECT_EQ(again, c);
  g_object_unref(again);
  EXPECT_EQ(message_rows_rows(model)[2].subject, "new subject");

  // Rows come and go around it: it is still the same item, at its new place.
  rows.erase(rows.begin());
  const std::vector<Row> xyz = rows_of("xyz");
  rows.insert(rows.begin(), xyz.begin(), xyz.end());
  rows.push_back(rows_of("g")[0]);
  EXPECT_TRUE(message_rows_set(model, Folder::Requests, rows));
  again = g_list_model_get_item(model, 4);
  EXPECT_EQ(again, c);
  EXPECT_EQ(message_row_name(again), "1|c");
  g_object_unref(again);
  EXPECT_EQ(shown_again, 1);

  // The selection is the message of that id, wherever it is; the list view cannot change it.
  GtkSelectionModel* selection = GTK_SELECTION_MODEL(model);
  message_rows_select(model, "c");
  EXPECT_EQ(message_rows_selected(model), 4u);
  EXPECT_TRUE(gtk_selection_model_is_selected(selection, 4));
  EXPECT_FALSE(gtk_selection_model_select_item(selection, 1, TRUE));
  EXPECT_FALSE(gtk_selection_model_unselect_all(selection));
  EXPECT_FALSE(gtk_selection_model_is_selected(selection, 1));
  rows.erase(rows.begin());
  message_rows_set(model, Folder::Requests, rows);
  EXPECT_EQ(message_rows_selected(model), 3u);
  message_rows_select(model, "");
  EXPECT_EQ(message_rows_selected(model), GTK_INVALID_LIST_POSITION);

  // Another folder: every item is one of its messages. An item in use (held here, as a row
  // widget holds it) is given to a message of the new folder, and told to show it.
  message_rows_set(model, Folder::Inbox, rows);
  for (guint i = 0; i < rows.size(); ++i) EXPECT_EQ(Announced::name(model, i), "0|" + rows[i].id);
  EXPECT_EQ(message_row_name(c).substr(0, 2), "0|");
  EXPECT_EQ(shown_again, 2);
  g_object_unref(c);
  g_object_unref(model);
}

// The application on a configuration directory with an identity and an account, its mailbox
// made in memory, and the GUI thread kept busy from the first layout on.
class BusyStartTest : public ToolkitTest {
 protected:
  void TearDown() override {
    if (app) app->shutdown();
    if (win) gtk_window_destroy(win);
    pump();
    app.reset();
    ToolkitTest::TearDown();
  }

  porvane::testing::TempDir dir;
  GtkWindow* win = nullptr;
  std::shared_ptr<App> app;
};

TEST_F(BusyStartTest, TheSidebarIsAsWideAsTheListAreaIsHighOnceTheLayoutSettled) {
  {
    std::ofstream seed(dir / "porvane.key", std::ios::binary);
    for (int i = 0; i < 32; ++i) seed.put(static_cast<char>(i + 1));
    Store::open(dir / "porvane.db")->set_account(Address::parse("me@mail.example.org"));
  }
  win = init_root();
  auto made = App::init(dir.path(), win, std::make_shared<ManualExecutor>());
  ASSERT_TRUE(made) << made.failure();
  app = made.value();
  PorvaneWidgets& w = app->widgets();
  auto folders = mailbox();
  for (std::size_t f = 0; f < 3; ++f) app->model().folders[f] = std::move(folders[f]);
  render(app->model(), w, app->post());

  // From the first layout on, for a second and a half, the main loop has work at default
  // priority all the time: the dividers' timers and follow-ups run, layout waits.
  struct Busy {
    gint64 until = 0;
    guint source = 0;
  } busy;
  const gulong first_layout = g_signal_connect_swapped(
      w.mail_divider.get(), "notify::position", G_CALLBACK(+[](Busy* b) {
        if (b->source) return;
        b->until = g_get_monotonic_time() + 1'500'000;
        b->source = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* b = static_cast<Busy*>(data);
              g_usleep(10'000);
              if (g_get_monotonic_time() < b->until) return G_SOURCE_CONTINUE;
              b->until = 0;
              return G_SOURCE_REMOVE;
            },
            b, nullptr);
      }),
      &busy);
  gtk_window_present(win);
  ASSERT_TRUE(pump_until([&] { return busy.source != 0 && busy.until == 0; }, 20000));
  g_signal_handler_disconnect(w.mail_divider.get(), first_layout);

  const auto list_height = [&] { return gtk_widget_get_height(GTK_WIDGET(w.list_stack.get())); };
  EXPECT_TRUE(pump_until([&] { return gtk_paned_get_position(w.root_divider) > 1; }, 10000));
  EXPECT_TRUE(pump_until([&] { return gtk_paned_get_position(w.mail_divider) == list_height(); }, 10000));
  EXPECT_GT(list_height(), 100);
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), list_height());
  EXPECT_EQ(gtk_paned_get_position(w.sidebar_divider), gtk_paned_get_position(w.mail_divider));
}

}  // namespace
}  // namespace porvane::gui
