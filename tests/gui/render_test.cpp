// The view refresh: what each widget shows for a model, the rows and buttons it builds and what
// they post, the compose form, and the confirmation dialogs.
#include "render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "bytes_support.hpp"
#include "crypto.hpp"
#include "gui_support.hpp"
#include "message_rows.hpp"
#include "rows_support.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;

using porvane::testing::key_of;

// Builds a 64-character id by repeating one character; hexid('a') is sixty-four 'a's, the id
// length the message rows here use.
std::string hexid(char c) { return std::string(64, c); }

// ---- pure helpers

TEST(RenderTextTest, DatesSendersStatesAndAnswers) {
  // Each pair is a Unix time in seconds and the minute-precision text date_text must give for it.
  // The cases cover the epoch, one second before it, a leap day, a five-digit year, year zero and
  // the year before it, so the conversion must handle negative times and years outside four
  // digits.
  const std::pair<std::int64_t, const char*> dates[] = {
      {0, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},
      {1'700'000'000, "2023-11-14 22:13"},
      {951'782'400, "2000-02-29 00:00"},
      {253'402'300'800, "10000-01-01 00:00"},
      {-62'167'219'200, "0000-01-01 00:00"},
      {-62'167'219'201, "-0001-12-31 23:59"},
  };
  // The streamed time names the failing case in the test output.
  for (const auto& [at, text] : dates) EXPECT_EQ(date_text(at), text) << at;

  // Twenty-four plain characters, the most that sender_text leaves uncut according to the cases
  // below.
  const std::string e24(24, 'e');
  // Twenty-five two-byte UTF-8 characters (50 bytes), so a cut that counts bytes and a cut that
  // counts characters give different results.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 25; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // sender_text keeps up to 24 characters unchanged and cuts anything longer to 23 characters plus
  // an ellipsis. 25 'e's become 23 'e's and "…"; 25 accented characters (50 bytes) become the
  // first 46 bytes plus "…"; 24 of them (48 bytes) pass unchanged.
  const std::pair<std::string, std::string> senders[] = {
      {"", ""},
      {e24, e24},
      {e24 + "x", std::string(23, 'e') + "\u2026"},
      {accents, accents.substr(0, 46) + "\u2026"},
      {accents.substr(0, 48), accents.substr(0, 48)},
  };
  for (const auto& [from, shown] : senders) EXPECT_EQ(sender_text(from), shown) << from;

  // A default contact is on first use. Verified alone reads "verified", accepted set to true reads
  // "accepted", and accepted set to false reads "blocked" even while verified, so an explicit
  // accepted value takes precedence over the verified flag.
  Contact c;
  EXPECT_EQ(state_text(c), "trust on first use");
  c.verified = true;
  EXPECT_EQ(state_text(c), "verified");
  c.accepted = true;
  EXPECT_EQ(state_text(c), "accepted");
  c.accepted = false;
  EXPECT_EQ(state_text(c), "blocked");

  // dialog_answer maps a response id from a dialog to the message it posts. Ids match exactly, so
  // a differently cased id ("Rotate"), a padded id ("here "), or the empty id all fall back to
  // that dialog's cancel message.
  const Dialog rotate{Dialog::Rotate{}};
  const Dialog del{Dialog::Delete{hexid('a'), true, Folder::Inbox}};
  const Dialog reply{Dialog::Reply{"a@b", "Re: x", hexid('a'), {"X: 1"}}};
  const std::tuple<const Dialog*, const char*, Message> answers[] = {
      {&rotate, "rotate", Message::RotateConfirmed()},   {&rotate, "cancel", Message::RotateCancelled()},
      {&rotate, "Rotate", Message::RotateCancelled()},   {&reply, "copy", Message::ReplyConfirmed(true)},
      {&reply, "without", Message::ReplyConfirmed(false)}, {&reply, "cancel", Message::ReplyCancelled()},
      {&reply, "", Message::ReplyCancelled()},           {&del, "here", Message::DeleteConfirmed(false)},
      {&del, "everywhere", Message::DeleteConfirmed(true)}, {&del, "cancel", Message::DeleteCancelled()},
      {&del, "here ", Message::DeleteCancelled()},
  };
  // The response id is streamed so a failure names the case.
  for (const auto& [d, id, expected] : answers) EXPECT_EQ(dialog_answer(*d, id), expected) << id;
}

// ---- with the toolkit

class RenderTest : public ToolkitTest {
 protected:
  // The widgets are dropped before the base fixture's teardown, so the window and any open dialog
  // go while the toolkit is still running.
  void TearDown() override {
    drop();
    ToolkitTest::TearDown();
  }

  // A new window with new widgets and a new model (each part of a test starts from here).
  void fresh() {
    // Drops the previous window and dialog first, so nothing from an earlier part survives into
    // the next one.
    drop();
    win = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(win, 1080, 640);
    // The widgets get the recorder's post function, so every message a widget posts lands in rec.
    w = PorvaneWidgets::build(win, rec.post());
    m = Porvane{};
    // Discards anything posted while building, so later checks see only what the test itself
    // triggered.
    rec.take();
  }
  // The model the list view shows: the current folder's.
  GListModel* shown_model() { return G_LIST_MODEL(gtk_list_view_get_model(w.message_list)); }
  void drop() {
    // An open dialog is closed before the window that carries it is destroyed.
    if (w.dialog) close_alert(*w.dialog);
    if (win) gtk_window_destroy(win);
    win = nullptr;
    // Queued work from the destroyed window is run before the handles are cleared.
    pump();
    // Assigning a default-constructed PorvaneWidgets releases every handle the old one held.
    w = PorvaneWidgets{};
  }

  // The parts, each run on a fresh window.
  void PageSelectionBusyAndBadges();
  void MessageListRowsEmptyPagesAndScroll();
  void ReadingPaneCardsAndMessages();
  void SidebarSettingsAndStatusStrip();
  void ComposeFormCopiedOnceHeaderRowsCheckedAndRebuiltOnlyOnCount();
  void DialogsShownOnceAnsweredAndClosed();

  // Renders the model into the widgets with the recorder as the post target, then pumps so the
  // checks see the result.
  void show() {
    render(m, w, rec.post());
    pump();
  }

  // Returns the name of the visible child of the top-level page stack, as std::string for easy
  // comparison.
  std::string page() { return gtk_stack_get_visible_child_name(w.pages); }

  // Builds a snapshot with the own identity at rotation 2 on key 1. It has three contacts, one per
  // card state: ann verified with no accept decision, bob accepted, and cy blocked. It also holds
  // two pinned server keys, one of them with a port.
  static Snapshot snapshot() {
    Snapshot s;
    s.who = Who{"me@host", crypto::b32(key_of(1)), crypto::fingerprint(key_of(1)), 2};
    s.contacts = {
        Contact{"ann@host", crypto::b32(key_of(2)), crypto::fingerprint(key_of(2)), true, std::nullopt},
        Contact{"bob@host", crypto::b32(key_of(3)), crypto::fingerprint(key_of(3)), false, true},
        Contact{"cy@host", crypto::b32(key_of(4)), crypto::fingerprint(key_of(4)), false, false},
    };
    s.pins = {{"host", key_of(5)}, {"other:8080", key_of(6)}};
    return s;
  }

  // Fires one widget action and checks it posted exactly this message.
  void expect_posts(const std::string& what, GtkWidget* widget, const Message& expected) {
    // A null widget fails here instead of crashing inside click.
    ASSERT_TRUE(widget) << what;
    // Clears earlier messages so only what this click posts is counted.
    rec.take();
    click(widget);
    const std::vector<Message> got = rec.take();
    ASSERT_EQ(got.size(), 1u) << what;
    // On a mismatch the kind of the message actually posted is printed.
    EXPECT_EQ(got[0], expected) << what << ": got " << name(got[0].kind);
  }

  // Describes each child of the detail action bar as "text/icon" for a button or "label:text" for
  // anything else. A card's whole action layout can then be compared as one vector.
  std::vector<std::string> action_texts() {
    std::vector<std::string> out;
    for (GtkWidget* c : children(GTK_WIDGET(w.detail_actions.get()))) {
      out.push_back(GTK_IS_BUTTON(c) ? button_text(c) + "/" + button_icon(c) : "label:" + label_text(c));
    }
    return out;
  }

  // rec collects every message the widgets post; win is the window, w holds the widget handles,
  // and m is the model that show() renders.
  Recorder rec;
  GtkWindow* win = nullptr;
  PorvaneWidgets w;
  Porvane m;
};

// Checks which stack page each model shows, the sidebar list selections, the busy state of the
// buttons, and the unread and drafts badges.
void RenderTest::PageSelectionBusyAndBadges() {
  struct Case {
    Page page;
    std::uint8_t step;
    bool compose;
    const char* shown;
  };
  // The page and onboarding step choose the stack child, with steps 0, 1 and 2 giving three
  // onboarding pages. An open compose shows the compose page over whatever page is set, even in
  // the middle of onboarding.
  const Case cases[] = {
      {Page::Onboard, 0, false, "onboard"}, {Page::Onboard, 1, false, "onboard-created"},
      {Page::Onboard, 2, false, "onboard-restore"}, {Page::Signup, 0, false, "signup"},
      {Page::Mail, 0, false, "mail"},       {Page::Settings, 0, false, "settings"},
      {Page::Settings, 0, true, "compose"}, {Page::Onboard, 1, true, "compose"},
  };
  for (const Case& c : cases) {
    m.page = c.page;
    m.onboard.step = c.step;
    m.compose = c.compose ? std::optional<Compose>(Compose{}) : std::nullopt;
    show();
    EXPECT_EQ(page(), c.shown);
  }
  // Compose is closed so the following renders show the page that is set.
  m.compose.reset();

  // Settings selects its first row and clears the folder selection. Mail selects the current
  // folder's row (Requests is index 1) and clears settings. Sign-up selects neither.
  m.page = Page::Settings;
  show();
  EXPECT_EQ(gtk_list_box_get_selected_row(w.folder_list), nullptr);
  EXPECT_EQ(gtk_list_box_get_selected_row(w.settings_list), gtk_list_box_get_row_at_index(w.settings_list, 0));
  m.page = Page::Mail;
  m.folder = Folder::Requests;
  show();
  EXPECT_EQ(gtk_list_box_get_selected_row(w.folder_list), gtk_list_box_get_row_at_index(w.folder_list, 1));
  EXPECT_EQ(gtk_list_box_get_selected_row(w.settings_list), nullptr);
  m.page = Page::Signup;
  show();
  EXPECT_EQ(gtk_list_box_get_selected_row(w.folder_list), nullptr);
  EXPECT_EQ(gtk_list_box_get_selected_row(w.settings_list), nullptr);

  // Before a fetch the fetch button is sensitive. While fetching, fetch and write are insensitive,
  // but the fetch button on the empty page stays sensitive.
  EXPECT_TRUE(gtk_widget_get_sensitive(w.fetch_button));
  m.fetching = true;
  show();
  EXPECT_FALSE(gtk_widget_get_sensitive(w.fetch_button));
  EXPECT_FALSE(gtk_widget_get_sensitive(w.write_button));
  EXPECT_TRUE(gtk_widget_get_sensitive(w.empty_fetch_button));
  m.fetching = false;

  // Inbox (index 0) gets three rows, two of them unread; Sent (index 2) gets one unread row; there
  // are two drafts.
  testing::set_rows(m, 0, {Row{hexid('1'), "a", "s", 0, true}, Row{hexid('2'), "a", "s", 0, false},
                           Row{hexid('3'), "a", "s", 0, true}});
  testing::set_rows(m, 2, {Row{hexid('4'), "a", "s", 0, true}});
  m.drafts = {Draft{"d1", "a", "s", "", {}, std::nullopt, 5}, Draft{"d2", "b", "t", "", {}, std::nullopt, 6}};
  show();
  // Badges are indexed in folder order: inbox, requests, sent, drafts.
  const auto badge = [&](int i) { return GTK_WIDGET(w.nav_badges[static_cast<std::size_t>(i)].get()); };
  // The inbox badge counts unread rows (2). Requests has no rows yet, so its badge is hidden. Sent
  // stays hidden although its row is unread. The drafts badge counts drafts (2).
  EXPECT_EQ(label_text(badge(0)), "2");
  EXPECT_TRUE(gtk_widget_get_visible(badge(0)));
  EXPECT_FALSE(gtk_widget_get_visible(badge(1)));
  EXPECT_FALSE(gtk_widget_get_visible(badge(2)));
  EXPECT_EQ(label_text(badge(3)), "2");
  EXPECT_TRUE(gtk_widget_get_visible(badge(3)));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.drafts_row.get())));
  // With no drafts left, both the drafts row and its badge hide.
  m.drafts.clear();
  show();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.drafts_row.get())));
  EXPECT_FALSE(gtk_widget_get_visible(badge(3)));
}

// Covers the loading and empty pages, how a message row looks, selection that follows the opened
// message, scroll keeping across refreshes and folder switches, rows changed in place, and row
// activation.
void RenderTest::MessageListRowsEmptyPagesAndScroll() {
  struct Empty {
    Folder folder;
    const char* icon;
    const char* title;
    const char* description;
    bool fetch;
  };
  // Each folder's empty page has its own icon, title and description. Only the inbox's empty page
  // shows a fetch button.
  const Empty empties[] = {
      {Folder::Inbox, "mail-read-symbolic", "Inbox is empty", "Fetch to check the mailbox.", true},
      {Folder::Requests, "contact-new-symbolic", "No requests", "Mail from senders you have not accepted yet arrives here.",
       false},
      {Folder::Sent, "mail-send-symbolic", "Nothing sent yet", "Messages you send keep a sealed copy here.", false},
      {Folder::Drafts, "document-edit-symbolic", "No drafts", "A compose closed from the sidebar is kept here.", false},
  };
  // A folder whose rows are not known yet is being read: it is never shown as empty.
  for (Folder f : {Folder::Inbox, Folder::Requests, Folder::Sent}) {
    m.folder = f;
    show();
    EXPECT_STREQ(gtk_stack_get_visible_child_name(w.list_stack), "loading");
    EXPECT_STREQ(adw_status_page_get_title(w.list_loading), "Reading the mailbox\u2026");
    // The badge is looked up with the folder's value as its index; it stays hidden while the
    // folder is loading.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.nav_badges[static_cast<std::size_t>(f)].get())));
  }
  // Inbox, Requests and Sent get known but empty rows. Drafts come from m.drafts, which is empty
  // in a fresh model.
  for (std::size_t f = 0; f < 3; ++f) testing::set_rows(m, f, {});
  for (const Empty& e : empties) {
    m.folder = e.folder;
    show();
    EXPECT_STREQ(gtk_stack_get_visible_child_name(w.list_stack), "empty");
    EXPECT_STREQ(adw_status_page_get_icon_name(w.list_empty), e.icon);
    EXPECT_STREQ(adw_status_page_get_title(w.list_empty), e.title);
    EXPECT_STREQ(adw_status_page_get_description(w.list_empty), e.description);
    EXPECT_EQ(gtk_widget_get_visible(w.empty_fetch_button), e.fetch);
  }

  // Requests gets two rows. The first is unread, with a 25-character sender, a subject made of
  // markup characters and time 0. The second is read, with an empty subject.
  m.folder = Folder::Requests;
  const std::string long_from = std::string(24, 'x') + "y";
  testing::set_rows(m, 1, {Row{hexid('a'), long_from, "<b>&'\"", 0, true}, Row{hexid('b'), "ann@host", "", 1'700'000'000, false}});
  OpenedMsg opened;
  opened.id = hexid('b');
  // The opened message is the second row of the shown folder, so that row should be selected.
  m.opened = std::make_pair(Folder::Requests, opened);
  // The window is presented and a frame is awaited so the list view has built its row widgets
  // before they are read.
  gtk_window_present(win);
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.list_stack), "list");
  auto rows = list_view_rows(w.message_list);
  ASSERT_EQ(rows.size(), 2u);
  GtkWidget* unread = rows[0];
  GtkWidget* read = rows[1];
  // An unread title is bold markup with the subject escaped: < > & ' " become entities inside <b>.
  // An empty subject shows "(no subject)".
  EXPECT_EQ(message_title(unread), "<b>&lt;b&gt;&amp;&apos;&quot;</b>");
  EXPECT_EQ(message_title(read), "(no subject)");
  EXPECT_FALSE(has_class(unread, "dim-label"));
  EXPECT_TRUE(has_class(read, "dim-label"));
  // Each row widget is named "<folder index>|<message id>"; Requests is index 1.
  EXPECT_STREQ(gtk_widget_get_name(unread), ("1|" + hexid('a')).c_str());
  EXPECT_STREQ(gtk_widget_get_name(read), ("1|" + hexid('b')).c_str());
  // The sender is cut to 23 characters and an ellipsis, and the dates come from date_text.
  EXPECT_EQ(labels(unread, std::string(23, 'x') + "\u2026").size(), 1u);
  EXPECT_EQ(labels(unread, "1970-01-01 00:00").size(), 1u);
  EXPECT_EQ(labels(read, "ann@host").size(), 1u);
  EXPECT_EQ(labels(read, "2023-11-14 22:13").size(), 1u);
  // Returns the icon name of the row's first image, or an empty string when the row has none.
  auto icon_of = [](GtkWidget* row) {
    auto images = find_all(row, [](GtkWidget* x) { return GTK_IS_IMAGE(x); });
    return images.empty() ? std::string() : std::string(gtk_image_get_icon_name(GTK_IMAGE(images[0])));
  };
  EXPECT_EQ(icon_of(unread), "mail-unread-symbolic");
  EXPECT_EQ(icon_of(read), "mail-read-symbolic");
  // Rows are activated by the list view itself, on one click.
  EXPECT_TRUE(has_class(gtk_widget_get_parent(rows[0]), "activatable"));
  EXPECT_TRUE(gtk_list_view_get_single_click_activate(w.message_list));
  // The title is one line cut with an ellipsis, by a label that does not wrap.
  const auto titles = find_all(unread, [](GtkWidget* x) {
    return GTK_IS_LABEL(x) && gtk_label_get_ellipsize(GTK_LABEL(x)) == PANGO_ELLIPSIZE_END;
  });
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_FALSE(gtk_label_get_wrap(GTK_LABEL(titles[0])));
  EXPECT_TRUE(gtk_label_get_single_line_mode(GTK_LABEL(titles[0])));
  // The opened row is the selected one.
  const auto selected = [&] { return message_rows_selected(shown_model()); };
  const auto shown_selected = [](GtkWidget* row) {
    return (gtk_widget_get_state_flags(gtk_widget_get_parent(row)) & GTK_STATE_FLAG_SELECTED) != 0;
  };
  // The model selects position 1 (hexid('b')); after one frame only the second row is drawn as
  // selected.
  EXPECT_EQ(selected(), 1u);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_FALSE(shown_selected(rows[0]));
  EXPECT_TRUE(shown_selected(rows[1]));
  // A message opened from another folder selects nothing here.
  m.opened->first = Folder::Inbox;
  show();
  EXPECT_EQ(selected(), GTK_INVALID_LIST_POSITION);
  // The selection follows the opened message; the list view cannot move it (a click, a key or
  // the pointer over a row).
  m.opened->first = Folder::Requests;
  m.opened->second.id = hexid('a');
  show();
  EXPECT_EQ(selected(), 0u);
  // Both calls return FALSE because the model refuses selection changes that come from the view,
  // so position 0 stays selected.
  EXPECT_FALSE(gtk_selection_model_select_item(GTK_SELECTION_MODEL(shown_model()), 1, TRUE));
  EXPECT_FALSE(gtk_selection_model_unselect_all(GTK_SELECTION_MODEL(shown_model())));
  EXPECT_EQ(selected(), 0u);
  // Polls until the drawn selection state catches up with the model.
  EXPECT_TRUE(wait_until([&] { return shown_selected(rows[0]) && !shown_selected(rows[1]); }));

  // Drafts: newest first, named with the draft id, never unread.
  m.folder = Folder::Drafts;
  // d2 has the later time (9 against 5), so it comes first, named "3|d2" with the Drafts index 3.
  // It is dimmed, and its title is plain text, not bold.
  m.drafts = {Draft{"d1", "a", "old", "", {}, std::nullopt, 5}, Draft{"d2", "b", "new", "", {}, std::nullopt, 9}};
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  rows = list_view_rows(w.message_list);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(gtk_widget_get_name(rows[0]), "3|d2");
  EXPECT_TRUE(has_class(rows[0], "dim-label"));
  EXPECT_EQ(message_title(rows[0]), "new");

  // A rebuilt list keeps its scroll position, also when the row the user clicked had the focus.
  m.folder = Folder::Inbox;
  m.page = Page::Mail;
  // Appends 100 inbox rows with times 0 to 99. Each id is the index zero-padded to 64 digits; the
  // 65-byte buffer holds those digits and the terminator.
  testing::edit_rows(m, 0, [](std::vector<Row>& rows) {
    for (int i = 0; i < 100; ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%064d", i);
      rows.push_back(Row{id, "s", "row " + std::to_string(i), i, false});
    }
  });
  // Opens the inbox's 31st row, so the model selects index 30.
  m.opened = std::make_pair(Folder::Inbox, OpenedMsg{});
  m.opened->second.id = m.folders[0][30].id;
  gtk_paned_set_position(w.mail_divider, 300);
  show();
  gtk_window_present(win);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  // The scroll position of the list shown (each folder has a list of its own).
  const auto shown_adjustment = [&] {
    return gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(gtk_widget_get_ancestor(GTK_WIDGET(w.message_list.get()), GTK_TYPE_SCROLLED_WINDOW)));
  };
  GtkAdjustment* adj = shown_adjustment();
  // A range above 2000 guarantees that a scroll value of 1500 is reachable.
  ASSERT_GT(gtk_adjustment_get_upper(adj), 2000);
  // Focuses the first row's item, the case where a focused row could pull the view back when the
  // list is rebuilt.
  gtk_widget_grab_focus(gtk_widget_get_parent(list_view_rows(w.message_list).front()));
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  gtk_adjustment_set_value(adj, 1500);
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(gtk_adjustment_get_value(adj), 1500);

  // A second refresh of the same rows changes nothing in the list: no change is announced and
  // the row widgets on screen are the same objects.
  int changes = 0;
  // Counts items-changed emissions on the shown model. The unary + turns the captureless lambda
  // into a function pointer, and the swapped connect passes &changes as its first argument.
  const gulong watch = g_signal_connect_swapped(shown_model(), "items-changed", G_CALLBACK(+[](int* n) { ++*n; }),
                                                &changes);
  const std::vector<GtkWidget*> before = list_view_rows(w.message_list);
  ASSERT_FALSE(before.empty());
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(list_view_rows(w.message_list), before);

  // A row that changed is shown again in place: no change of the items is announced, the list
  // keeps its scroll position and its row widgets.
  const std::string first_shown = gtk_widget_get_name(before.front());
  const std::string middle = gtk_widget_get_name(before[before.size() / 2]);
  const std::size_t changed = m.folders[0].rows->find(middle.substr(2));
  ASSERT_LT(changed, m.folders[0].size());
  // Marks the middle row unread. It must be redrawn in place: no items-changed, the same widgets
  // and the same scroll, but with a bold title and the unread icon.
  testing::edit_rows(m, 0, [&](std::vector<Row>& rows) { rows[changed].unread = true; });
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(gtk_adjustment_get_value(adj), 1500);
  EXPECT_EQ(gtk_widget_get_name(list_view_rows(w.message_list).front()), first_shown);
  const auto now = list_view_rows(w.message_list);
  EXPECT_EQ(now, before);
  const auto rebound = std::find_if(now.begin(), now.end(), [&](GtkWidget* r) { return gtk_widget_get_name(r) == middle; });
  ASSERT_NE(rebound, now.end());
  EXPECT_FALSE(has_class(*rebound, "dim-label"));
  // The subject was "row i" for the row pushed at index i, so the index found names the expected
  // title.
  EXPECT_EQ(message_title(*rebound), "<b>row " + std::to_string(changed) + "</b>");
  const auto icons = find_all(*rebound, [](GtkWidget* x) { return GTK_IS_IMAGE(x); });
  ASSERT_FALSE(icons.empty());
  EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(icons[0])), "mail-unread-symbolic");
  // The handler is disconnected before the shown model is replaced by a folder switch.
  g_signal_handler_disconnect(shown_model(), watch);

  // Activating a row (Enter, a click) posts the message its row names.
  rec.take();
  // Both the list view's activate signal (position 42) and the list.activate-item action (position
  // 7, a "u" variant) post one MessageSelected. It carries the inbox id at that position.
  g_signal_emit_by_name(w.message_list.get(), "activate", 42u);
  EXPECT_EQ(rec.take(), std::vector<Message>{Message::MessageSelected(Folder::Inbox, m.folders[0][42].id)});
  gtk_widget_activate_action(GTK_WIDGET(w.message_list.get()), "list.activate-item", "u", 7u);
  EXPECT_EQ(rec.take(), std::vector<Message>{Message::MessageSelected(Folder::Inbox, m.folders[0][7].id)});

  // Another folder of as many rows replaces every row and opens at its top, the first time.
  testing::edit_rows(m, 1, [](std::vector<Row>& rows) {
    rows.clear();
    for (int i = 0; i < 100; ++i) rows.push_back(Row{"r" + std::to_string(i), "s", "request", i, false});
  });
  m.folder = Folder::Requests;
  show();
  adj = shown_adjustment();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  // Shown for the first time, Requests starts at the top. It selects nothing because the opened
  // message is in the inbox, and every row shown is one of its own ("1|r…").
  ASSERT_TRUE(wait_until([&] { return gtk_adjustment_get_value(adj) == 0; }));
  EXPECT_EQ(message_rows_selected(shown_model()), GTK_INVALID_LIST_POSITION);
  for (GtkWidget* r : list_view_rows(w.message_list)) EXPECT_EQ(std::string(gtk_widget_get_name(r)).substr(0, 3), "1|r");
  // Back in the inbox, the message that was first in view is first again.
  m.folder = Folder::Inbox;
  show();
  adj = shown_adjustment();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  // The row height is estimated as one hundredth of the range. On return the inbox must be within
  // half a row of 1500, since the first message in view is restored rather than the exact pixel
  // offset.
  const double row_height = gtk_adjustment_get_upper(adj) / 100;
  ASSERT_TRUE(wait_until([&] { return std::abs(gtk_adjustment_get_value(adj) - 1500) <= row_height / 2; }));
  // Requests returns to its own position, which is still the top.
  m.folder = Folder::Requests;
  show();
  adj = shown_adjustment();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  ASSERT_TRUE(wait_until([&] { return gtk_adjustment_get_value(adj) == 0; }));

  // Rows removed from the middle and added at the end: the row widgets show the model's rows,
  // in order, wherever the list stands.
  const auto shows_the_model = [&] {
    const auto shown = list_view_rows(w.message_list);
    ASSERT_FALSE(shown.empty());
    const std::vector<Row> list = m.folders[1].rows->copy();
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Row& r) { return gtk_widget_get_name(shown[0]) == "1|" + r.id; });
    ASSERT_NE(at, list.end());
    for (GtkWidget* r : shown) {
      ASSERT_NE(at, list.end());
      EXPECT_EQ(gtk_widget_get_name(r), "1|" + at->id);
      EXPECT_EQ(message_title(r), at->subject);
      ++at;
    }
  };
  // Removes rows 30 to 32 from the middle and changes the subjects of the rows that then sit at 40
  // to 42.
  testing::edit_rows(m, 1, [](std::vector<Row>& rows) {
    rows.erase(rows.begin() + 30, rows.begin() + 33);
    for (int i = 0; i < 3; ++i) rows[static_cast<std::size_t>(40 + i)].subject = "changed";
  });
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  shows_the_model();
  // Appends one row. After scrolling to the bottom, the last widget must show it as "1|new".
  testing::edit_rows(m, 1, [](std::vector<Row>& rows) { rows.push_back(Row{"new", "s", "newest", 1000, false}); });
  show();
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  shows_the_model();
  gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  shows_the_model();
  EXPECT_EQ(gtk_widget_get_name(list_view_rows(w.message_list).back()), std::string("1|new"));
}

// Checks what the reading pane shows for nothing chosen, the own card, each contact card and
// opened messages, and what the buttons on each one post.
void RenderTest::ReadingPaneCardsAndMessages() {
  m.snapshot = snapshot();
  const Who& who = m.snapshot->who;

  // Nothing chosen.
  show();
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.detail_stack), "empty");
  EXPECT_FALSE(gtk_widget_get_visible(w.qr_button));

  // The own card.
  m.own_selected = true;
  show();
  const std::string own_uri = "quop://me@host/" + who.key;
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.detail_stack), "detail");
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_title.get())), "me@host");
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_meta.get())), "you \u00b7 rotation 2");
  EXPECT_EQ(buffer_text(w.body_buffer), "key           " + who.key + "\nfingerprint   " + who.fingerprint + "\n" + own_uri);
  EXPECT_TRUE(has_class(GTK_WIDGET(w.body_view.get()), "monospace"));
  EXPECT_TRUE(gtk_widget_get_visible(w.qr_button));
  EXPECT_TRUE(gtk_widget_get_visible(w.copy_button));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.detail_key.get())));
  EXPECT_TRUE(action_texts().empty());
  EXPECT_TRUE(gtk_image_get_paintable(w.qr_image));
  EXPECT_STREQ(adw_window_title_get_subtitle(w.window_title), "me@host");
  EXPECT_EQ(label_text(GTK_WIDGET(w.own_address.get())), "me@host");
  // own_selected is cleared so the contact cards come next.
  m.own_selected = false;

  // Contact cards, one per state, and what their buttons post.
  struct Card {
    std::size_t contact;
    const char* state;
    std::vector<std::string> actions;
    Message last;
  };
  // Every card has Write, a spacer label and one state action. Verified without a decision gives
  // Accept, carrying the address and key; accepted gives Block; blocked gives Unblock.
  const Card cards[] = {
      {0, "verified", {"Write/mail-message-new-symbolic", "label:", "Accept/object-select-symbolic"},
       Message::ContactAccept("ann@host", crypto::b32(key_of(2)))},
      {1, "accepted", {"Write/mail-message-new-symbolic", "label:", "Block/action-unavailable-symbolic"},
       Message::ContactBlock("bob@host")},
      {2, "blocked", {"Write/mail-message-new-symbolic", "label:", "Unblock/object-select-symbolic"},
       Message::ContactUnblock("cy@host")},
  };
  for (const Card& c : cards) {
    const Contact& contact = m.snapshot->contacts[c.contact];
    m.contact = contact.address;
    show();
    EXPECT_EQ(label_text(GTK_WIDGET(w.detail_title.get())), contact.address);
    EXPECT_EQ(label_text(GTK_WIDGET(w.detail_meta.get())), c.state);
    EXPECT_EQ(action_texts(), c.actions);
    auto actions = children(GTK_WIDGET(w.detail_actions.get()));
    // Child 0 is Write and child 2 the state action; child 1 is the spacer label.
    expect_posts(c.state, actions[0], Message::ContactWrite(contact.address));
    expect_posts(c.state, actions[2], c.last);
  }
  // The loop ends on cy's blocked card, whose Unblock button carries suggested-action.
  EXPECT_TRUE(has_class(children(GTK_WIDGET(w.detail_actions.get()))[2], "suggested-action"));

  // An opened message from a stored contact: the sender is a link.
  m.contact.reset();
  OpenedMsg msg;
  // The id begins with 16 hex characters; the meta shows only the first 8, followed by an
  // ellipsis.
  msg.id = "0123456789abcdef" + std::string(48, '0');
  msg.from = "ann@host";
  msg.subject = "";
  msg.body = "the body";
  msg.headers = {{"X-One", "1"}, {"Priority", "high"}};
  msg.reply_to = "quop://ann@host/" + crypto::b32(key_of(2));
  msg.at = 0;
  msg.kept = true;
  m.opened = std::make_pair(Folder::Requests, msg);
  show();
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_title.get())), "(no subject)");
  // The meta markup makes the stored sender a link whose href is the address. It adds the UTC
  // date, the short id and a note that a server copy exists, since kept is true. The plain text is
  // the same without the markup.
  EXPECT_STREQ(gtk_label_get_label(w.detail_meta),
               "from <a href='ann@host'>ann@host</a> \u00b7 1970-01-01 00:00 UTC \u00b7 id 01234567\u2026 \u00b7 a "
               "server copy still exists");
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_meta.get())),
            "from ann@host \u00b7 1970-01-01 00:00 UTC \u00b7 id 01234567\u2026 \u00b7 a server copy still exists");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.detail_key.get())));
  // Header pairs are shown as "Key: value" lines joined by newlines, in the order given.
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_key.get())), "X-One: 1\nPriority: high");
  EXPECT_EQ(buffer_text(w.body_buffer), "the body");
  EXPECT_FALSE(has_class(GTK_WIDGET(w.body_view.get()), "monospace"));
  EXPECT_FALSE(gtk_widget_get_visible(w.qr_button));
  EXPECT_FALSE(gtk_widget_get_visible(w.copy_button));
  // A request with a reply address offers Reply, Accept, Block, a spacer and Delete, and Delete
  // carries destructive-action.
  EXPECT_EQ(action_texts(), (std::vector<std::string>{"Reply/mail-reply-sender-symbolic",
                                                      "Accept/object-select-symbolic",
                                                      "Block/action-unavailable-symbolic", "label:",
                                                      "Delete/user-trash-symbolic"}));
  auto actions = children(GTK_WIDGET(w.detail_actions.get()));
  expect_posts("Reply", actions[0], Message::ReplyPressed());
  expect_posts("Accept", actions[1], Message::AcceptPressed());
  expect_posts("Block", actions[2], Message::BlockPressed());
  expect_posts("Delete", actions[4], Message::DeletePressed());
  EXPECT_TRUE(has_class(actions[4], "destructive-action"));

  // Without a reply address a request cannot be accepted or blocked.
  m.opened->second.reply_to.reset();
  show();
  // Without a reply address, Accept and Block are replaced by one label that explains why.
  EXPECT_EQ(action_texts(), (std::vector<std::string>{"Reply/mail-reply-sender-symbolic",
                                                      "label:no reply address: cannot accept or block", "label:",
                                                      "Delete/user-trash-symbolic"}));

  // Sent mail to a stranger: "to", no link, no server copy, only Reply and Delete.
  m.opened->first = Folder::Sent;
  m.opened->second.from = "<x&y>@host";
  m.opened->second.kept = false;
  m.opened->second.headers.clear();
  show();
  // In Sent the meta starts with "to". The address is escaped and is not a link because no stored
  // contact has it. With kept false there is no server-copy note, and with no headers the header
  // label hides.
  EXPECT_STREQ(gtk_label_get_label(w.detail_meta),
               "to &lt;x&amp;y&gt;@host \u00b7 1970-01-01 00:00 UTC \u00b7 id 01234567\u2026");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.detail_key.get())));
  EXPECT_EQ(action_texts().size(), 3u);

  // A chosen contact wins over the opened message, and hides the header lines.
  m.opened->second.headers = {{"X", "1"}};
  // The header label shows for the opened message until a known contact is chosen.
  show();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.detail_key.get())));
  m.contact = "ann@host";
  show();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.detail_key.get())));
  // A contact that is not in the snapshot falls through to the message.
  m.contact = "nobody@host";
  show();
  EXPECT_EQ(label_text(GTK_WIDGET(w.detail_title.get())), "(no subject)");
}

// Checks the contact and pin rows, identity values, offered key, time-out, backup and seed texts,
// and the status strip, including which refreshes keep rows and which rebuild them.
void RenderTest::SidebarSettingsAndStatusStrip() {
  // Without a snapshot: no contacts, no pins, identity values as built.
  show();
  EXPECT_TRUE(rows_of(w.contact_list).empty());
  EXPECT_TRUE(w.pin_rows.empty());
  EXPECT_EQ(label_text(GTK_WIDGET(w.identity_values[0].get())), "");

  m.snapshot = snapshot();
  // A fourth contact with markup characters in its address and no accept decision.
  m.snapshot->contacts.push_back(Contact{"<b>&'@host", crypto::b32(key_of(7)), "f", false, std::nullopt});
  m.contact = "bob@host";
  show();
  auto contacts = rows_of(w.contact_list);
  ASSERT_EQ(contacts.size(), 4u);
  std::vector<std::tuple<std::string, std::string, std::string>> shown;
  for (GtkListBoxRow* r : contacts) {
    shown.emplace_back(row_title(GTK_WIDGET(r)), row_subtitle(GTK_WIDGET(r)), gtk_widget_get_name(GTK_WIDGET(r)));
  }
  // Titles are escaped while row names keep the raw address. Subtitles come from state_text, and
  // the selection follows m.contact (bob, at index 1).
  EXPECT_EQ(shown, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"ann@host", "verified", "ann@host"},
                       {"bob@host", "accepted", "bob@host"},
                       {"cy@host", "blocked", "cy@host"},
                       {"&lt;b&gt;&amp;&apos;@host", "trust on first use", "<b>&'@host"}}));
  EXPECT_EQ(gtk_list_box_get_selected_row(w.contact_list), contacts[1]);

  const Who& who = m.snapshot->who;
  // The identity labels hold the address, key, fingerprint and rotation index as a decimal.
  const std::vector<std::string> values = {who.address, who.key, who.fingerprint, "2"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(label_text(GTK_WIDGET(w.identity_values[i].get())), values[i]);

  // Pin rows follow the snapshot's order. The unpin button, found by its tooltip, posts
  // UnpinPressed with that row's host.
  ASSERT_EQ(w.pin_rows.size(), 2u);
  EXPECT_EQ(row_title(w.pin_rows[1]), "other:8080");
  EXPECT_EQ(row_subtitle(w.pin_rows[1]), crypto::b32(key_of(6)));
  expect_posts("unpin", button_with_tooltip(w.pin_rows[1], "Unpin this server key"),
               Message::UnpinPressed("other:8080"));
  // A refresh that shows the same contacts and pins leaves their rows as they are; only the
  // contact selection follows the model.
  const std::vector<gobj::Ref<GtkWidget>> pins_before = w.pin_rows;
  show();
  // Still two action rows in the group, so a refresh does not add duplicates.
  EXPECT_EQ(find_all(GTK_WIDGET(w.pins_group.get()), [](GtkWidget* x) { return ADW_IS_ACTION_ROW(x); }).size(), 2u);
  ASSERT_EQ(w.pin_rows.size(), 2u);
  EXPECT_EQ(w.pin_rows[0].get(), pins_before[0].get());
  EXPECT_EQ(w.pin_rows[1].get(), pins_before[1].get());
  EXPECT_EQ(rows_of(w.contact_list), contacts);
  m.contact = "cy@host";
  show();
  EXPECT_EQ(rows_of(w.contact_list), contacts);
  EXPECT_EQ(gtk_list_box_get_selected_row(w.contact_list), contacts[2]);
  // The next render puts the selection back on the model's contact.
  gtk_list_box_select_row(w.contact_list, contacts[0]);  // the user moved it; the model did not
  show();
  EXPECT_EQ(gtk_list_box_get_selected_row(w.contact_list), contacts[2]);
  // A contact missing from the list selects nothing.
  m.contact = "nobody@host";
  show();
  EXPECT_EQ(gtk_list_box_get_selected_row(w.contact_list), nullptr);
  // A changed contact rebuilds the list.
  m.snapshot->contacts[0].accepted = true;
  show();
  ASSERT_EQ(rows_of(w.contact_list).size(), 4u);
  EXPECT_EQ(row_subtitle(GTK_WIDGET(rows_of(w.contact_list)[0])), "accepted");
  // Removing a pin leaves one row, both in pin_rows and in the group.
  m.snapshot->pins.pop_back();
  show();
  ASSERT_EQ(w.pin_rows.size(), 1u);
  EXPECT_EQ(find_all(GTK_WIDGET(w.pins_group.get()), [](GtkWidget* x) { return ADW_IS_ACTION_ROW(x); }).size(), 1u);
  // With everything empty, the pin list holds one placeholder row and the contact list one row
  // that cannot be activated, labelled "no contacts".
  m.snapshot->pins.clear();
  m.snapshot->contacts.clear();
  show();
  ASSERT_EQ(w.pin_rows.size(), 1u);
  EXPECT_EQ(row_title(w.pin_rows[0]), "No server keys pinned");
  contacts = rows_of(w.contact_list);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_FALSE(gtk_list_box_row_get_activatable(contacts[0]));
  EXPECT_EQ(labels(GTK_WIDGET(contacts[0]), "no contacts").size(), 1u);

  // The offered server key shows in settings and on the sign-up page.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.pin_offer_group.get())));
  // The settings row shows the offered key's fingerprint as title and its b32 text as subtitle;
  // the sign-up row shows the fingerprint as subtitle.
  m.pin_offer = std::make_pair(Address{}, key_of(9));
  show();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.pin_offer_group.get())));
  EXPECT_TRUE(gtk_widget_get_visible(w.signup_offer_list));
  EXPECT_EQ(row_title(GTK_WIDGET(w.pin_offer_row.get())), crypto::fingerprint(key_of(9)));
  EXPECT_EQ(row_subtitle(GTK_WIDGET(w.pin_offer_row.get())), crypto::b32(key_of(9)));
  EXPECT_EQ(row_subtitle(GTK_WIDGET(w.signup_offer_row.get())), crypto::fingerprint(key_of(9)));
  m.pin_offer.reset();
  show();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.pin_offer_group.get())));
  EXPECT_FALSE(gtk_widget_get_visible(w.signup_offer_list));

  // Time-out, backup text, seed, sign-up Back.
  m.timeout = 45;
  show();
  EXPECT_EQ(timeout_value(w.timeout_row), 45.0);
  rec.take();
  show();  // unchanged: the row is not written again
  for (const Message& posted : rec.take()) EXPECT_NE(posted.kind, Message::Kind::TimeoutChanged);
  std::string backup;
  // The backup has 2100 characters, alternating 'b' and a two-byte 'é'. The label shows its first
  // 2000 characters, counted by g_utf8_strlen, as a prefix of the backup.
  for (int i = 0; i < 2100; ++i) backup += (i % 2) ? "\xC3\xA9" : "b";
  m.export_ = backup;
  m.onboard.step = 1;
  m.onboard.seed_b32 = "seedtext";
  m.signup.back_visible = true;
  show();
  EXPECT_EQ(g_utf8_strlen(gtk_label_get_text(w.export_text), -1), 2000);
  EXPECT_TRUE(g_str_has_prefix(backup.c_str(), gtk_label_get_text(w.export_text)));
  EXPECT_EQ(label_text(GTK_WIDGET(w.seed_label.get())), "seedtext");
  EXPECT_TRUE(gtk_widget_get_visible(w.signup_back));
  // Its page left, the label keeps no copy of the seed (the model wiped its own); other steps
  // never write the model's text into it.
  m.onboard.step = 0;
  m.onboard.seed_b32 = "other";
  show();
  EXPECT_EQ(label_text(GTK_WIDGET(w.seed_label.get())), "");

  // The status strip.
  struct Strip {
    bool fetching;
    bool error;
    const char* text;
    bool error_class;
    bool cancel;
  };
  m.status = "it failed";
  testing::set_rows(m, 0, {Row{hexid('1'), "a", "s", 0, true}, Row{hexid('2'), "a", "s", 0, false}});
  const Strip strips[] = {
      {true, true, "fetching\u2026 2 in inbox", false, true},
      {false, true, "it failed", true, false},
      {false, false, "it failed", false, false},
  };
  for (const Strip& s : strips) {
    m.fetching = s.fetching;
    m.status_error = s.error;
    show();
    EXPECT_EQ(label_text(GTK_WIDGET(w.status_label.get())), s.text);
    EXPECT_EQ(has_class(GTK_WIDGET(w.status_label.get()), "error"), s.error_class) << s.text;
    EXPECT_STREQ(gtk_stack_get_visible_child_name(w.cancel_slot), s.cancel ? "cancel" : "none") << s.text;
    EXPECT_EQ(gtk_widget_get_visible(w.spinner), s.fetching);
    EXPECT_EQ(gtk_spinner_get_spinning(GTK_SPINNER(w.spinner.get())), s.fetching);
  }
}

// Checks that the compose form is copied from the model once, that header rows are checked as
// typed, and that the header rows are rebuilt only when their count changes.
void RenderTest::ComposeFormCopiedOnceHeaderRowsCheckedAndRebuiltOnlyOnCount() {
  gtk_window_present(win);
  // Fields in order: to, subject, body, header lines and the id being replied to. compose_opened
  // asks the render to copy them into the form.
  m.compose = Compose{"bob@host", "Re: hi", "body\ntext", {"X-Tag: 1", "Subject: no", "", "bad key: v"}, hexid('a')};
  m.compose_opened = true;
  show();
  // The render clears compose_opened, so the copy happens only once.
  EXPECT_FALSE(m.compose_opened);
  EXPECT_EQ(page(), "compose");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(w.compose_to.get())), "bob@host");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(w.compose_subject.get())), "Re: hi");
  EXPECT_EQ(buffer_text(w.compose_body), "body\ntext");
  // A set in_reply_to makes the send button read Reply, with the reply icon.
  EXPECT_STREQ(adw_button_content_get_label(w.send_content), "Reply");
  EXPECT_STREQ(adw_button_content_get_icon_name(w.send_content), "mail-reply-sender-symbolic");

  // Finds the header entries inside the headers box.
  auto entries = [&] {
    return find_all(GTK_WIDGET(w.compose_headers.get()), [](GtkWidget* x) { return GTK_IS_ENTRY(x); });
  };
  auto rows = entries();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(rows[0])), "X-Tag: 1");
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(rows[2])), "Key: value");
  // "Subject: no" and "bad key: v" are rejected, each with an error class and a tooltip. The
  // tooltip for the first is the failure text from ops::header_row. The empty row is accepted and
  // shows the placeholder.
  const bool errors[] = {false, true, false, true};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(has_class(rows[i], "error"), errors[i]) << i;
    EXPECT_EQ(gtk_widget_get_tooltip_text(rows[i]) != nullptr, errors[i]) << i;
  }
  EXPECT_STREQ(gtk_widget_get_tooltip_text(rows[1]), ops::header_row("Subject: no").failure().c_str());

  // Typing: the whole text goes out with the row's index; the check follows; the row stays.
  rec.take();
  // One replacement may post several changes. Each carries index 3, and the last carries the full
  // new text.
  gtk_editable_set_text(GTK_EDITABLE(rows[3]), "Good-Key: v");  // a replacement: cleared, then typed
  std::vector<Message> got = rec.take();
  ASSERT_FALSE(got.empty());
  for (const Message& g : got) EXPECT_EQ(g.index, 3u);
  EXPECT_EQ(got.back(), Message::ComposeHeaderChanged(3, "Good-Key: v"));
  EXPECT_FALSE(has_class(rows[3], "error"));
  // The header check runs on typing, without a render.
  gtk_editable_set_text(GTK_EDITABLE(rows[0]), "no colon");
  EXPECT_TRUE(has_class(rows[0], "error"));
  // The model is updated to match what was typed and to has changed. The render keeps the same
  // entries and does not copy to again, since compose_opened is now false.
  m.compose->headers = {"no colon", "Subject: no", "", "Good-Key: v"};
  m.compose->to = "changed in the model";
  show();
  EXPECT_EQ(entries()[0], rows[0]);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(w.compose_to.get())), "bob@host");

  // The remove button posts its index.
  GtkWidget* remove = gtk_widget_get_next_sibling(rows[1]);
  expect_posts("remove", remove, Message::ComposeHeaderRemoved(1));
  EXPECT_STREQ(gtk_widget_get_tooltip_text(remove), "Remove this header");

  // A line more: rebuilt, and the new last entry has the focus.
  m.compose->headers.push_back("");
  show();
  rows = entries();
  ASSERT_EQ(rows.size(), 5u);
  GtkWidget* focus = gtk_window_get_focus(win);
  // The focus may be the entry itself or a widget inside it.
  EXPECT_TRUE(focus && (focus == rows[4] || gtk_widget_is_ancestor(focus, rows[4])));
  // A line less: rebuilt, focus not moved to a header row.
  m.compose->headers.erase(m.compose->headers.begin());
  gtk_widget_grab_focus(GTK_WIDGET(w.compose_to.get()));
  show();
  EXPECT_EQ(entries().size(), 4u);
  focus = gtk_window_get_focus(win);
  EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(w.compose_to.get())));

  // Without a reply the button says Send; closing the form drops the rows and leaves the fields.
  m.compose->in_reply_to.reset();
  show();
  EXPECT_STREQ(adw_button_content_get_label(w.send_content), "Send");
  EXPECT_STREQ(adw_button_content_get_icon_name(w.send_content), "mail-send-symbolic");
  m.compose.reset();
  show();
  EXPECT_TRUE(entries().empty());
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(w.compose_to.get())), "bob@host");
  EXPECT_STREQ(adw_button_content_get_label(w.send_content), "Send");
}

// For each dialog, checks its texts and buttons, that it is shown once, that a click answers once,
// that closing it cancels, and that clearing the model closes it without an answer.
void RenderTest::DialogsShownOnceAnsweredAndClosed() {
  struct Case {
    Dialog dialog;
    std::string heading;
    std::string body;
    std::vector<std::string> buttons;
    std::string default_response;
    const char* click;
    Message answer;
    Message closed;
  };
  // Each case lists the heading, the body, the distinct button labels in order, the default
  // response id, the button to click, the message that click posts, and the message posted when
  // the window is closed. The reply body lists the carried header lines.
  const Case cases[] = {
      {Dialog::Rotate{}, "Rotate the identity?",
       "The old key stays derivable from the seed, but the rotation index never moves back.",
       {"Cancel", "Rotate"}, "cancel", "Rotate", Message::RotateConfirmed(), Message::RotateCancelled()},
      {Dialog::Delete{hexid('a'), false, Folder::Inbox}, "Delete this message?",
       "The sealed copy in the local store is removed.", {"Cancel", "Delete"}, "cancel", "Delete",
       Message::DeleteConfirmed(false), Message::DeleteCancelled()},
      {Dialog::Delete{hexid('a'), true, Folder::Inbox}, "Delete this message?",
       "Deleting it here leaves the server's copy in place. Deleting it everywhere asks the server to drop that "
       "copy too.",
       {"Cancel", "Delete", "Delete Everywhere"}, "cancel", "Delete Everywhere", Message::DeleteConfirmed(true),
       Message::DeleteCancelled()},
      {Dialog::Reply{"a@b", "Re: x", hexid('a'), {"X-One: <1>", "Y: 2"}}, "Carry the sender's fields into the reply?",
       "This message carries its own frontmatter:\n\nX-One: <1>\nY: 2\n\nReply with copies of these fields, or "
       "start with none. The fields stay editable either way.",
       {"Cancel Reply", "Reply Without", "Copy Fields"}, "without", "Copy Fields", Message::ReplyConfirmed(true),
       Message::ReplyCancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading + " " + c.click);
    // Shown once, over the window.
    m.dialog = c.dialog;
    show();
    ASSERT_TRUE(w.dialog);
    GtkWidget* d = w.dialog->widget;
    EXPECT_EQ(labels(d, c.heading).size(), 1u);
    EXPECT_EQ(labels(d, c.body).size(), 1u);
    // The dialog keeps its responses twice, for a wide and a narrow layout.
    std::vector<std::string> buttons;
    for (GtkWidget* b : find_all(d, [](GtkWidget* x) { return GTK_IS_BUTTON(x); })) {
      if (std::find(buttons.begin(), buttons.end(), button_text(b)) == buttons.end()) buttons.push_back(button_text(b));
    }
    EXPECT_EQ(buttons, c.buttons);
    // The default-response property comes back as a newly allocated string, freed with g_free.
    gchar* def = nullptr;
    g_object_get(d, "default-response", &def, nullptr);
    EXPECT_STREQ(def, c.default_response.c_str());
    g_free(def);
    // A second render with the same dialog keeps the same widget instead of opening another.
    show();
    EXPECT_EQ(w.dialog->widget.get(), d);

    // A click answers once; the dialog goes away by itself.
    expect_posts(c.click, find_all(d, [&](GtkWidget* x) { return button_text(x) == c.click; }).at(0), c.answer);
    pump();
    EXPECT_FALSE(gtk_widget_get_visible(d));
    // Clearing the model after the answer drops the handle and posts nothing more.
    m.dialog.reset();
    rec.take();
    show();
    EXPECT_FALSE(w.dialog);
    EXPECT_TRUE(rec.take().empty());

    // Closing the dialog window answers with the cancel message.
    m.dialog = c.dialog;
    show();
    ASSERT_TRUE(w.dialog);
    rec.take();
    // The dialog widget is a window, so closing it is the same as the user closing it.
    gtk_window_close(GTK_WINDOW(w.dialog->widget.get()));
    pump();
    std::vector<Message> got = rec.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.closed);

    // Cleared in the model while still open: closed from code, answering nothing.
    m.dialog.reset();
    show();
    m.dialog = c.dialog;
    show();
    // Holds a reference so the widget can still be checked after w.dialog lets go of it.
    gobj::Ref<GtkWidget> open = w.dialog->widget;
    EXPECT_TRUE(gtk_widget_get_visible(open));
    m.dialog.reset();
    rec.take();
    show();
    EXPECT_FALSE(gtk_widget_get_visible(open));
    EXPECT_TRUE(rec.take().empty());
  }
}

// Each part runs on its own fresh window and model, and SCOPED_TRACE names the part in any
// failure.
TEST_F(RenderTest, PagesListsAndReadingPane) {
  {
    SCOPED_TRACE("PageSelectionBusyAndBadges");
    fresh();
    PageSelectionBusyAndBadges();
  }
  {
    SCOPED_TRACE("MessageListRowsEmptyPagesAndScroll");
    fresh();
    MessageListRowsEmptyPagesAndScroll();
  }
  {
    SCOPED_TRACE("ReadingPaneCardsAndMessages");
    fresh();
    ReadingPaneCardsAndMessages();
  }
}

// Same pattern: three parts, each starting from fresh().
TEST_F(RenderTest, SidebarSettingsStatusComposeAndDialogs) {
  {
    SCOPED_TRACE("SidebarSettingsAndStatusStrip");
    fresh();
    SidebarSettingsAndStatusStrip();
  }
  {
    SCOPED_TRACE("ComposeFormCopiedOnceHeaderRowsCheckedAndRebuiltOnlyOnCount");
    fresh();
    ComposeFormCopiedOnceHeaderRowsCheckedAndRebuiltOnlyOnCount();
  }
  {
    SCOPED_TRACE("DialogsShownOnceAnsweredAndClosed");
    fresh();
    DialogsShownOnceAnsweredAndClosed();
  }
}

}  // namespace
}  // namespace porvane::gui
