// The message list at the size of a real mailbox (10,000 rows, made in memory): what its row
// widgets show after End and a folder switch, the messages in view and in focus when rows come
// and go above them, where each folder opens again, the folders out of view made ready while the
// window is idle, and the sidebar's width after a start-up that kept the GUI thread busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "address.hpp"
#include "folder_list_views.hpp"
#include "gui_support.hpp"
#include "paths.hpp"
#include "message_rows.hpp"
#include "render.hpp"
#include "rows_support.hpp"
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
    for (std::size_t f = 0; f < 3; ++f) porvane::testing::set_rows(m, f, folders[f]);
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

  // The current folder's rows as shown, with their read state.
  std::vector<Row> rows() { return m.folders[static_cast<std::size_t>(m.folder)].shown(); }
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
    const std::vector<Row> list = rows();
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
    const std::string wanted = f == Folder::Inbox ? last_name : std::to_string(static_cast<int>(f)) + "|" + rows().front().id;
    const auto there = [&] {
      const auto now = in_view();
      return !now.empty() && (f == Folder::Inbox ? now.back().name : now.front().name) == wanted;
    };
    EXPECT_TRUE(pump_until([&] { return shows_the_folder().empty() && there(); })) << shows_the_folder();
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
      // Past 16 runs of changes, as a backup import of older mail or several deletes between two
      // listings bring them: each message that stays keeps its item.
      {"forty scattered rows deleted above and below",
       [](std::vector<Row>& r) {
         for (int i = 0; i < 40; ++i) r.erase(r.begin() + (i < 20 ? 3900 - 150 * i : 4100 + 100 * (i - 20)));
       }},
      {"thirty scattered rows added above and below, some deleted",
       [](std::vector<Row>& r) {
         for (int i = 0; i < 30; ++i) {
           r.insert(r.begin() + (i < 15 ? 3800 - 200 * i : 4200 + 50 * i), new_row("s" + std::to_string(i)));
         }
         for (int i = 0; i < 10; ++i) r.erase(r.begin() + 100 + 250 * i);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    porvane::testing::edit_rows(m, 0, c.change);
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
  porvane::testing::edit_rows(m, 0, [](std::vector<Row>& r) {
    for (int i = 0; i < 5; ++i) r.insert(r.begin(), new_row("n" + std::to_string(i)));
  });
  show();
  open_folder(Folder::Inbox);
  expect_first(3005);
  open_folder(Folder::Sent);
  expect_first(0);
}

// Inbox -> Requests -> Sent -> Inbox, each folder visited once before and left scrolled: the folder
// comes back as its own list, with its row widgets and its scroll position as it was left, before
// any frame is drawn; and every frame drawn from then on shows its rows from the message that
// was first in view when it was left (none is blank, hidden or elsewhere).
TEST_F(MessageListTest, AFolderComesBackWithItsRowsAtItsPlaceFromTheFirstFrame) {
  std::map<Folder, std::string> place;
  const std::pair<Folder, std::size_t> visits[] = {{Folder::Sent, 0}, {Folder::Requests, 500}, {Folder::Inbox, 3000}};
  for (const auto& [f, row] : visits) {
    open_folder(f);
    ASSERT_TRUE(pump_until([&] { return shows_the_folder().empty(); })) << shows_the_folder();
    scroll_to_top_row(row);
    place[f] = first_in_view().first;
  }
  struct Frames {
    std::function<std::string()> look;
    std::vector<std::string> firsts;  // per frame: the first message in view, or why none is
  } frames{[this]() -> std::string {
             GtkWidget* view = GTK_WIDGET(w.message_list.get());
             if (std::string(gtk_stack_get_visible_child_name(w.list_stack)) != "list") return "another page";
             if (!gtk_widget_get_mapped(view) || gtk_widget_get_opacity(view) < 1) return "the list hidden";
             return first_in_view().first;
           },
           {}};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(win));
  const gulong watch = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, Frames* f) { f->firsts.push_back(f->look()); }), &frames);
  for (Folder f : {Folder::Requests, Folder::Sent, Folder::Inbox}) {
    SCOPED_TRACE(static_cast<int>(f));
    GtkListView* kept = w.folder_list_views->views[static_cast<std::size_t>(f)];
    ASSERT_TRUE(kept);
    const double value = gtk_adjustment_get_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(kept)));
    const std::vector<GtkWidget*> rows_kept = list_view_rows(kept);
    frames.firsts.clear();
    m.folder = f;
    render(m, w, rec.post());
    EXPECT_STREQ(gtk_stack_get_visible_child_name(w.list_stack), "list");
    EXPECT_EQ(w.message_list.get(), kept);
    EXPECT_EQ(gtk_stack_get_visible_child(w.folder_list_views->stack), gtk_widget_get_parent(GTK_WIDGET(kept)));
    EXPECT_FALSE(rows_kept.empty());
    EXPECT_EQ(list_view_rows(kept), rows_kept);
    EXPECT_EQ(gtk_adjustment_get_value(adjustment()), value);
    ASSERT_TRUE(next_frame(GTK_WIDGET(win), 3));
    ASSERT_FALSE(frames.firsts.empty());
    for (const std::string& first : frames.firsts) EXPECT_EQ(first, place[f]);
    EXPECT_TRUE(shows_the_folder().empty()) << shows_the_folder();
  }
  g_signal_handler_disconnect(clock, watch);
}

// The folders out of view get their list views, and what changed in them, while the window is
// idle, one folder a turn of the main loop: never within the refresh, and without being visited.
TEST_F(MessageListTest, FoldersOutOfViewAreMadeReadyWhileTheWindowIsIdle) {
  FolderListViews& lists = *w.folder_list_views;
  const auto ready = [&](std::size_t f) {
    if (!lists.views[f]) return false;
    if (f == 3) return message_rows_shows_drafts(lists.models[3], m.draft_rows());
    return message_rows_shows(lists.models[f], m.folders[f]);
  };
  const auto count_ready = [&] {
    int n = 0;
    for (std::size_t f = 1; f < 4; ++f) n += ready(f) ? 1 : 0;
    return n;
  };
  // Requests and Sent were never visited: they were made ready after the start-up.
  ASSERT_TRUE(wait_until([&] { return ready(1) && ready(2); }));
  EXPECT_EQ(g_list_model_get_n_items(lists.models[1]), 1000u);
  EXPECT_EQ(g_list_model_get_n_items(lists.models[2]), 1000u);
  ASSERT_FALSE(lists.views[3]);

  // New mail in Requests and Sent, and a first draft, while the Inbox is shown.
  for (std::size_t f : {1, 2}) {
    porvane::testing::edit_rows(m, f, [f](std::vector<Row>& r) { r.insert(r.begin(), new_row("n" + std::to_string(f))); });
  }
  m.drafts = {Draft{"d", "a@h", "draft", "", {}, std::nullopt, 30}};
  render(m, w, rec.post());
  EXPECT_EQ(count_ready(), 0) << "the refresh brought a folder out of view up to date itself";
  int last = 0;
  const bool all = wait_until([&] {
    const int now = count_ready();
    EXPECT_LE(now - last, 1) << "more than one folder in one turn of the main loop";
    last = now;
    return now == 3;
  });
  EXPECT_TRUE(all) << count_ready() << " of 3 folders out of view made ready";
  EXPECT_EQ(g_list_model_get_n_items(lists.models[1]), 1001u);
  EXPECT_EQ(g_list_model_get_n_items(lists.models[3]), 1u);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(lists.stack), "inbox");
}

// Drafts that share an id (a hand-edited drafts file): each row shows its own draft, the folder
// is switched to and away, and the window closes cleanly (the sanitizer build checks the memory).
TEST_F(MessageListTest, DraftsThatShareAnIdEachShowTheirOwnRow) {
  m.drafts = {Draft{"same", "a@h", "first", "", {}, std::nullopt, 30}, Draft{"other", "b@h", "middle", "", {}, std::nullopt, 20},
              Draft{"same", "c@h", "last", "", {}, std::nullopt, 10}};
  open_folder(Folder::Drafts);
  ASSERT_TRUE(pump_until([&] { return in_view().size() == 3; }));
  const auto shown = in_view();
  EXPECT_EQ(shown[0].title, "first");
  EXPECT_EQ(shown[1].title, "middle");
  EXPECT_EQ(shown[2].title, "last");
  EXPECT_EQ(shown[0].name, "3|same");
  EXPECT_EQ(shown[2].name, "3|same");
  open_folder(Folder::Inbox);
  ASSERT_TRUE(pump_until([&] { return shows_the_folder().empty(); }));
  m.drafts.erase(m.drafts.begin());
  open_folder(Folder::Drafts);
  ASSERT_TRUE(pump_until([&] { return in_view().size() == 2; }));
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(in_view()[1].title, "last");
  open_folder(Folder::Sent);
}

// ---- the model alone

std::vector<Row> rows_of(std::string_view ids) {
  std::vector<Row> out;
  for (char c : ids) out.push_back(Row{std::string(1, c), "s", std::string("subject ") + c, 0, false});
  return out;
}

// A folder holding these rows, as the application holds it after a listing.
FolderView folder_of(const std::vector<Row>& rows) {
  static std::uint64_t version = 0;
  FolderView f;
  f.rows = make_rows(rows);
  f.known = f.loaded = true;
  f.version = ++version;
  return f;
}

bool show(GListModel* model, const FolderView& f) {
  std::vector<std::shared_ptr<const void>> released;
  return message_rows_show(model, f, released);
}

// Records the changes a rows model announces, and checks each against a copy of what it held:
// the copy, changed as announced (the new items read from the model during the announcement),
// must stay what the model holds; a row not known yet may have been filled in meanwhile.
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
    const std::vector<std::string> now = a->now();
    const bool same = now.size() == a->shadow.size() &&
                      std::equal(now.begin(), now.end(), a->shadow.begin(),
                                 [](const std::string& n, const std::string& was) { return n == was || was.empty(); });
    if (!same) a->problems.push_back("the model differs from its announced changes");
  }
};

class MessageRowsTest : public ToolkitTest {};

TEST_F(MessageRowsTest, ChangesAreAnnouncedAsTheMessagesThatLeftAndCame) {
  using Changes = std::vector<std::array<guint, 3>>;
  // Ids 0..59, every third one from the second on left out: twenty separate changes.
  std::string sixty, scattered;
  for (int i = 0; i < 60; ++i) {
    sixty += static_cast<char>('0' + i);
    if (i % 3 != 1) scattered += static_cast<char>('0' + i);
  }
  Changes twenty;
  for (guint i = 0; i < 20; ++i) twenty.push_back({1 + 2 * i, 1, 0});
  struct Case {
    std::string from;
    std::string to;
    Changes expected;
  };
  const Case cases[] = {
      {"abcdef", "abcdef", {}},
      {"abcdef", "abdef", {{2, 1, 0}}},
      {"abcdef", "xyzabcdef", {{0, 0, 3}}},
      {"abcdef", "abcdefg", {{6, 0, 1}}},
      {"abcdef", "axcdyf", {{1, 1, 1}, {4, 1, 1}}},
      {"abcdef", "xbcdf", {{0, 1, 1}, {4, 1, 0}}},
      {"abcdef", "bcdefa", {{0, 1, 0}, {5, 0, 1}}},
      {"abcdef", "", {{0, 6, 0}}},
      {"", "abc", {{0, 0, 3}}},
      {sixty, scattered, twenty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    GListModel* model = message_rows_new(Folder::Inbox);
    show(model, folder_of(rows_of(c.from)));
    Announced a{model, {}, {}, {}};
    a.shadow = a.now();
    const gulong watch = g_signal_connect(model, "items-changed", G_CALLBACK(Announced::on_change), &a);
    const bool changed = show(model, folder_of(rows_of(c.to)));
    EXPECT_TRUE(changed);
    EXPECT_EQ(a.changes, c.expected);
    EXPECT_TRUE(a.problems.empty()) << a.problems.front();
    std::vector<std::string> names;
    for (char id : c.to) names.push_back("0|" + std::string(1, id));
    EXPECT_EQ(a.now(), names);
    g_signal_handler_disconnect(model, watch);
    g_object_unref(model);
  }
}

TEST_F(MessageRowsTest, TheListingsChangesAreUsedWhenTheyLeadFromTheRowsShown) {
  GListModel* model = message_rows_new(Folder::Sent);
  FolderView before = folder_of(rows_of("abcdef"));
  show(model, before);
  Announced a{model, {}, {}, {}};
  a.shadow = a.now();
  g_signal_connect(model, "items-changed", G_CALLBACK(Announced::on_change), &a);
  // A move the listing gave as one change: the model announces it so, without a diff of its own.
  FolderView after = folder_of(rows_of("bcdefa"));
  after.base = before.rows->generation();
  after.changes.runs = {RowRun{0, 6, 0, 6}};
  show(model, after);
  EXPECT_EQ(a.changes, (std::vector<std::array<guint, 3>>{{0, 6, 6}}));
  EXPECT_TRUE(a.problems.empty());
  // Changes that lead from other rows are not used: the model finds its own.
  a.changes.clear();
  FolderView other = folder_of(rows_of("bcdef"));
  other.base = before.rows->generation();
  other.changes.runs = {RowRun{0, 6, 0, 5}};
  show(model, other);
  EXPECT_EQ(a.changes, (std::vector<std::array<guint, 3>>{{5, 1, 0}}));
  EXPECT_TRUE(a.problems.empty());
  g_object_unref(model);
}

TEST_F(MessageRowsTest, AMessageThatStaysKeepsItsItemWhichShowsItsNewRow) {
  GListModel* model = message_rows_new(Folder::Requests);
  std::vector<Row> rows = rows_of("abcdef");
  show(model, folder_of(rows));
  gpointer c = g_list_model_get_item(model, 2);
  int shown_again = 0;
  g_signal_connect_swapped(c, "notify::row", G_CALLBACK(+[](int* n) { ++*n; }), &shown_again);
  int changes = 0;
  g_signal_connect_swapped(model, "items-changed", G_CALLBACK(+[](int* n) { ++*n; }), &changes);

  // Read state and subject change in place: the same item, told to show its row again.
  rows[2].unread = true;
  rows[2].subject = "new subject";
  EXPECT_TRUE(show(model, folder_of(rows)));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(shown_again, 1);
  gpointer again = g_list_model_get_item(model, 2);
  EXPECT_EQ(again, c);
  g_object_unref(again);
  EXPECT_EQ(message_rows_row(model, 2)->subject, "new subject");
  EXPECT_TRUE(message_rows_row(model, 2)->unread);

  // A read mark added on the window's side: the same item shows it.
  FolderView marked = folder_of(rows);
  marked.read_since = {"c"};
  show(model, marked);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(shown_again, 2);
  EXPECT_FALSE(message_rows_row(model, 2)->unread);

  // Rows come and go around it: it is still the same item, at its new place.
  rows.erase(rows.begin());
  const std::vector<Row> xyz = rows_of("xyz");
  rows.insert(rows.begin(), xyz.begin(), xyz.end());
  rows.push_back(rows_of("g")[0]);
  EXPECT_TRUE(show(model, folder_of(rows)));
  again = g_list_model_get_item(model, 4);
  EXPECT_EQ(again, c);
  EXPECT_EQ(message_row_name(again), "1|c");
  g_object_unref(again);

  // The selection is the message of that id, wherever it is; the list view cannot change it.
  GtkSelectionModel* selection = GTK_SELECTION_MODEL(model);
  message_rows_select(model, "c");
  EXPECT_EQ(message_rows_selected(model), 4u);
  EXPECT_TRUE(gtk_selection_model_is_selected(selection, 4));
  EXPECT_FALSE(gtk_selection_model_select_item(selection, 1, TRUE));
  EXPECT_FALSE(gtk_selection_model_unselect_all(selection));
  EXPECT_FALSE(gtk_selection_model_is_selected(selection, 1));
  rows.erase(rows.begin());
  show(model, folder_of(rows));
  EXPECT_EQ(message_rows_selected(model), 3u);
  message_rows_select(model, "");
  EXPECT_EQ(message_rows_selected(model), GTK_INVALID_LIST_POSITION);
  g_object_unref(c);
  g_object_unref(model);
}

TEST_F(MessageRowsTest, ARepeatedIdIsTwoMessagesEachWithItsOwnRow) {
  GListModel* model = message_rows_new(Folder::Drafts);
  std::vector<Row> rows = {Row{"d", "a", "first", 2, false}, Row{"e", "b", "other", 1, false},
                           Row{"d", "c", "second", 0, false}};
  message_rows_show_drafts(model, rows);
  gpointer first = g_list_model_get_item(model, 0);
  gpointer second = g_list_model_get_item(model, 2);
  EXPECT_NE(first, second);
  EXPECT_EQ(message_row_name(first), "3|d");
  EXPECT_EQ(message_rows_row(model, 0)->subject, "first");
  EXPECT_EQ(message_rows_row(model, 2)->subject, "second");
  // The one in the middle leaves: each keeps its item.
  rows.erase(rows.begin() + 1);
  message_rows_show_drafts(model, rows);
  gpointer again = g_list_model_get_item(model, 1);
  EXPECT_EQ(again, second);
  g_object_unref(again);
  g_object_unref(first);
  g_object_unref(second);
  g_object_unref(model);
}

TEST_F(MessageRowsTest, RowsNotKnownYetGiveTheListItsLengthAndAreFilledInWhereTheyStand) {
  std::string all;
  for (int i = 0; i < 52; ++i) all += static_cast<char>('0' + i);
  struct Case {
    std::size_t whole;  // rows the whole listing brings: 50 as counted, or two more come meanwhile
    std::vector<std::array<guint, 3>> expected;
  };
  const Case cases[] = {{50, {}}, {52, {{50, 0, 2}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    GListModel* model = message_rows_new(Folder::Inbox);
    FolderView start = folder_of(rows_of(all.substr(0, 10)));
    start.loaded = false;
    start.total = 50;
    show(model, start);
    ASSERT_EQ(g_list_model_get_n_items(model), 50u);
    EXPECT_EQ(Announced::name(model, 9), "0|" + all.substr(9, 1));
    EXPECT_EQ(Announced::name(model, 10), "") << "a row not known yet is nobody";
    EXPECT_FALSE(message_rows_row(model, 30));
    // A row not known yet in use (a list view shows it): the same item as long as it is in use.
    gpointer waiting = g_list_model_get_item(model, 30);
    gpointer again = g_list_model_get_item(model, 30);
    EXPECT_EQ(again, waiting);
    g_object_unref(again);
    int shown_again = 0;
    g_signal_connect_swapped(waiting, "notify::row", G_CALLBACK(+[](int* n) { ++*n; }), &shown_again);
    Announced a{model, {}, {}, {}};
    a.shadow = a.now();
    g_signal_connect(model, "items-changed", G_CALLBACK(Announced::on_change), &a);
    FolderView whole = folder_of(rows_of(all.substr(0, c.whole)));
    whole.base = start.rows->generation();
    // As a listing gives them: in places of the whole list, the rows not known yet counted.
    if (c.whole > 50) whole.changes.runs.push_back(RowRun{50, 0, 50, c.whole - 50});
    show(model, whole);
    // The rows come in where the rows not known yet stood: nothing is announced for those places,
    // and the item in use becomes the message read at its place and shows it.
    EXPECT_EQ(a.changes, c.expected);
    EXPECT_TRUE(a.problems.empty());
    EXPECT_EQ(message_row_name(waiting), "0|" + all.substr(30, 1));
    EXPECT_EQ(shown_again, 1);
    again = g_list_model_get_item(model, 30);
    EXPECT_EQ(again, waiting);
    g_object_unref(again);
    EXPECT_EQ(message_rows_row(model, 30)->id, all.substr(30, 1));
    std::vector<std::string> names;
    for (char id : all.substr(0, c.whole)) names.push_back("0|" + std::string(1, id));
    EXPECT_EQ(a.now(), names);
    g_object_unref(waiting);
    g_object_unref(model);
  }
}

// The application on a configuration directory with an identity and an account, its mailbox
// made in memory, and the GUI thread kept busy from the first layout on.
class BusyStartTest : public AppWindowTest {
 protected:
  porvane::testing::TempDir dir;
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
  for (std::size_t f = 0; f < 3; ++f) porvane::testing::set_rows(app->model(), f, folders[f]);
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
