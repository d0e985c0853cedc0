// The window's construction, its helpers, its signal wiring and its layout timers.
#include "widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui_support.hpp"
#include "message_rows.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;

// Builds a one-line text of every Message field, so a failed comparison in expect_posts shows both
// messages in full instead of relying on how gtest prints a Message.
std::string describe(const Message& m) {
  return std::string(name(m.kind)) + "(" + m.text + "," + m.text2 + "," + std::string(name(m.folder)) + "," +
         std::string(name(m.page)) + "," + std::to_string(m.index) + "," + (m.flag ? "true" : "false") + ")";
}

// Takes the vector by value and sorts that copy. Comparing sorted lists makes the checks ignore
// the order in which a widget reports its CSS classes.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- pure helpers

TEST(LabelClassesTest, StyleWordsSelectClasses) {
  // Each style string maps to the classes label_classes must return, in input order. Words may be
  // split by any whitespace, including tabs and the Unicode em space, no-break space and next-line
  // characters. "caption" adds dim-label after itself, "mono" becomes monospace, "dim" becomes
  // dim-label, "title" becomes title-1 and "subtitle" becomes title-4. Matching is case-sensitive,
  // so "Mono" passes through as written, like the unknown words "numeric" and "toolbar". Blank
  // input gives no classes.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"   ", {}},
      {"caption", {"caption", "dim-label"}},
      {"mono  heading", {"monospace", "heading"}},
      {"mono\theading", {"monospace", "heading"}},
      {"\u2003mono\u00a0heading\u0085", {"monospace", "heading"}},
      {"Mono", {"Mono"}},
      {"dim title subtitle numeric toolbar", {"dim-label", "title-1", "title-4", "numeric", "toolbar"}},
      {"caption numeric", {"caption", "dim-label", "numeric"}},
  };
  // The quoted style is streamed after the check so a failure names the input that broke, even
  // when it is only whitespace.
  for (const auto& [style, expected] : cases) EXPECT_EQ(label_classes(style), expected) << "\"" << style << "\"";
}

TEST(RowNameTest, FolderDigitBarAndId) {
  // A 64-character id stands for a full-length id. The parser must keep it whole behind the folder
  // digit.
  const std::string id(64, 'a');
  struct Case {
    std::string name;
    std::optional<std::pair<Folder, std::string>> expected;
  };
  // A valid name is one digit from 0 to 3 for Inbox, Requests, Sent or Drafts, then a bar, then
  // the id. Everything after the first bar is the id, even more bars ("0||x" gives "|x"), and the
  // id may be empty ("3|"). The digit 4, two digits, a missing bar, a leading bar, an empty name
  // and a toolkit default name such as "GtkListBoxRow" all give nullopt.
  const Case cases[] = {
      {"2|" + id, std::make_pair(Folder::Sent, id)},
      {"1|" + id, std::make_pair(Folder::Requests, id)},
      {"0||x", std::make_pair(Folder::Inbox, std::string("|x"))},
      {"3|", std::make_pair(Folder::Drafts, std::string())},
      {"4|x", std::nullopt},
      {"12|x", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"|0x", std::nullopt},
      {"GtkListBoxRow", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_row_name(c.name), c.expected) << c.name;
}

// ---- with the toolkit

class HelpersTest : public ToolkitTest {
 protected:
  // The parts are plain methods rather than separate TEST_F cases, so several of them run inside
  // one test body. None of these helper parts needs a built window.
  void LabelIsLeftAlignedWithItsClasses();
  void IconLabelButtonStyles();
  void NavRowBadgeStartsHidden();
  void EscapeAndBufferText();
  void BrokenMarkupIsCaughtAsAWarning();
};

void HelpersTest::LabelIsLeftAlignedWithItsClasses() {
  // g_object_ref_sink takes the floating reference of the unparented label, so the single
  // g_object_unref at the end frees it.
  GtkWidget* l = g_object_ref_sink(label("", "caption mono"));
  EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(l)), 0.0f);
  // "caption mono" must give caption, dim-label and monospace, the same mapping label_classes
  // applies. The label must also be left-aligned (xalign 0) and hold the given empty text.
  EXPECT_EQ(sorted(css(l)), (std::vector<std::string>{"caption", "dim-label", "monospace"}));
  EXPECT_EQ(label_text(l), "");
  g_object_unref(l);
}

void HelpersTest::IconLabelButtonStyles() {
  // "pill" adds both pill and suggested-action, "accent" only suggested-action, and "danger"
  // destructive-action. The match is case-sensitive, so "Accent", like the empty style, adds
  // nothing.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"pill", {"pill", "suggested-action"}}, {"accent", {"suggested-action"}}, {"danger", {"destructive-action"}},
      {"Accent", {}},                         {"", {}},
  };
  for (const auto& [style, expected] : cases) {
    GtkWidget* b = g_object_ref_sink(icon_label_button("mail-send-symbolic", "Send", style));
    std::vector<std::string> got;
    // Leaves out the classes the toolkit itself puts on buttons for their image and text content.
    // Only the classes that come from the style word are then compared.
    for (const std::string& c : css(b)) {
      if (c != "image-text-button" && c != "text-button" && c != "image-button") got.push_back(c);
    }
    EXPECT_EQ(sorted(got), sorted(expected)) << style;
    EXPECT_EQ(button_text(b), "Send");
    EXPECT_EQ(button_icon(b), "mail-send-symbolic");
    g_object_unref(b);
  }
}

void HelpersTest::NavRowBadgeStartsHidden() {
  // nav_row returns the list row and the badge label inside it. Only the row is ref-sunk and
  // released, because the badge is owned through the row.
  auto [row, badge] = nav_row("folder-download-symbolic", "Inbox");
  g_object_ref_sink(row);
  EXPECT_TRUE(GTK_IS_LIST_BOX_ROW(row));
  EXPECT_FALSE(gtk_widget_get_visible(badge));
  EXPECT_TRUE(has_class(badge, "caption"));
  EXPECT_TRUE(has_class(badge, "numeric"));
  // Exactly one label with the text "Inbox" must exist under the row, so the title is not
  // duplicated, for example by the badge.
  EXPECT_EQ(labels(row, "Inbox").size(), 1u);
  g_object_unref(row);
}

void HelpersTest::BrokenMarkupIsCaughtAsAWarning() {
  // What the escaping guards against: unescaped text in markup makes GTK warn, and the test notices.
  GtkWidget* l = g_object_ref_sink(gtk_label_new(""));
  // The flag is raised only around the single markup call. The resulting warning is then recorded
  // in warnings() rather than passing unnoticed, and the size check below requires exactly one.
  expecting_warnings() = true;
  gtk_label_set_markup(GTK_LABEL(l), "from <b>&</b>");
  expecting_warnings() = false;
  g_object_unref(l);
  // The recorded warnings are read under log_mutex, the same lock the log recording uses.
  std::lock_guard lock(log_mutex());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("markup"), std::string::npos) << warnings()[0];
  // Emptying the list leaves no recorded warning behind for the parts that run after this one in
  // the same test.
  warnings().clear();
}

void HelpersTest::EscapeAndBufferText() {
  // escape replaces <, >, &, ' and " with entities and leaves other characters alone. Empty input
  // stays empty.
  EXPECT_EQ(escape("<b>&'\"x"), "&lt;b&gt;&amp;&apos;&quot;x");
  EXPECT_EQ(escape(""), "");
  GtkTextBuffer* b = gtk_text_buffer_new(nullptr);
  gtk_text_buffer_set_text(b, "one two three", -1);
  // The invisible tag hides offsets 3 to 7 of "one two three", which is the text " two".
  // buffer_text must skip the hidden range and return "one three".
  GtkTextTag* hidden = gtk_text_buffer_create_tag(b, "hidden", "invisible", TRUE, nullptr);
  GtkTextIter s, e;
  gtk_text_buffer_get_iter_at_offset(b, &s, 3);
  gtk_text_buffer_get_iter_at_offset(b, &e, 7);
  gtk_text_buffer_apply_tag(b, hidden, &s, &e);
  EXPECT_EQ(buffer_text(b), "one three");
  g_object_unref(b);
}

// ---- the built window

class WindowTest : public HelpersTest {
 protected:
  // The window is destroyed and its widgets released before the toolkit fixture tears down.
  void TearDown() override {
    drop();
    ToolkitTest::TearDown();
  }

  // A new window with new widgets (each part of a test starts from here).
  void fresh() {
    // Each part begins from a new window, so state left by an earlier part, such as text typed or
    // dividers moved, cannot leak into the next one.
    drop();
    win = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(win, 1080, 640);
    // Every message the widgets post goes to rec through the callback from rec.post().
    w = PorvaneWidgets::build(win, rec.post());
    // Discards whatever was posted while building, so a part's first take() sees only messages it
    // caused.
    rec.take();
  }
  void drop() {
    // The pump after destroying lets pending destruction and idle work finish. Resetting w
    // afterwards drops its held references, so a later fresh() starts with nothing alive from the
    // old window.
    if (win) gtk_window_destroy(win);
    win = nullptr;
    pump();
    w = PorvaneWidgets{};
  }

  // The parts.
  void PagesInOrderFirstOneShown();
  void StartsEmptyAndHidden();
  void FixedTextsAndSizes();
  void EveryWidgetPostsItsMessage();
  void MessageAndContactRowsPostWhatTheirNamesSay();
  void LinkPostsTheContactAndIsNeverOpened();
  void CopyButtonPutsTheTitleOnTheClipboardAndPostsNothing();
  void DividersFollowEachOtherAndTimersSizeTheSidebar();

  // Looks a page up by its stack name, for example "settings". It returns null for a name the
  // stack lacks.
  GtkWidget* page(const char* name) { return gtk_stack_get_child_by_name(w.pages, name); }
  GtkWidget* root() { return GTK_WIDGET(win); }

  // Fires one widget action and checks it posted exactly this message.
  void expect_posts(const char* what, const std::function<void()>& fire, const Message& expected) {
    // Clears anything already recorded, so the count below covers only what fire() caused. A case
    // passes only if the action posted exactly one message equal to expected.
    rec.take();
    fire();
    const std::vector<Message> got = rec.take();
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0], expected) << what << ": got " << describe(got[0]) << ", expected " << describe(expected);
  }

  // Collects the messages the widgets post. Parts read it with take(), which also empties it.
  Recorder rec;
  // Null while no window exists, which drop() relies on to skip the destroy.
  GtkWindow* win = nullptr;
  PorvaneWidgets w;
};

void WindowTest::PagesInOrderFirstOneShown() {
  std::vector<std::string> names;
  // Reads each stack child's page name in child order, so the check below fixes both the set of
  // pages and their order.
  for (GtkWidget* c : children(GTK_WIDGET(w.pages.get()))) {
    names.emplace_back(gtk_stack_page_get_name(gtk_stack_get_page(w.pages, c)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mail", "compose", "settings", "onboard", "onboard-created",
                                             "onboard-restore", "signup"}));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.pages), "mail");
  // The header title starts as "porvane" with an empty subtitle.
  EXPECT_STREQ(adw_window_title_get_title(w.window_title), "porvane");
  EXPECT_STREQ(adw_window_title_get_subtitle(w.window_title), "");
  GtkWidget* bar = gtk_window_get_titlebar(win);
  ASSERT_TRUE(ADW_IS_HEADER_BAR(bar));
  EXPECT_EQ(adw_header_bar_get_title_widget(ADW_HEADER_BAR(bar)), GTK_WIDGET(w.window_title.get()));
  // The window's content is the root divider, while the header bar carries the window title
  // widget.
  EXPECT_EQ(gtk_window_get_child(win), GTK_WIDGET(w.root_divider.get()));
}

void WindowTest::StartsEmptyAndHidden() {
  // None of these widgets is shown at start. The type name in the message tells which one failed.
  for (GtkWidget* hidden : {GTK_WIDGET(w.drafts_row.get()), GTK_WIDGET(w.pin_offer_group.get()),
                            w.signup_offer_list.get(), w.signup_back.get(), w.copy_button.get(), w.qr_button.get(),
                            GTK_WIDGET(w.detail_key.get()), w.spinner.get()}) {
    EXPECT_FALSE(gtk_widget_get_visible(hidden)) << G_OBJECT_TYPE_NAME(hidden);
  }
  // The cancel slot starts on its empty "none" page, and the cancel button lives on its "cancel"
  // page.
  EXPECT_STREQ(gtk_stack_get_visible_child_name(w.cancel_slot), "none");
  EXPECT_EQ(gtk_stack_get_child_by_name(w.cancel_slot, "cancel"), w.cancel_button.get());
  for (const auto& badge : w.nav_badges) EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(badge.get())));
  for (const auto& model : w.message_models) EXPECT_EQ(g_list_model_get_n_items(model), 0u);
  // The list view starts on the first model, the one at the Inbox folder index.
  EXPECT_EQ(gtk_list_view_get_model(w.message_list), GTK_SELECTION_MODEL(w.message_models[0].get()));
  EXPECT_TRUE(list_view_rows(w.message_list).empty());
  EXPECT_TRUE(rows_of(w.contact_list).empty());
  EXPECT_TRUE(rows_of(w.compose_headers).empty());
  EXPECT_TRUE(children(GTK_WIDGET(w.detail_actions.get())).empty());
  EXPECT_TRUE(w.pin_rows.empty());
  EXPECT_FALSE(w.dialog);
  // The folder list always holds four rows; the Drafts row exists at index 3 even while hidden.
  EXPECT_EQ(rows_of(w.folder_list).size(), 4u);
  EXPECT_EQ(gtk_list_box_get_row_at_index(w.folder_list, 3), w.drafts_row.get());
  // All three dividers sit at position 1 before any layout has run; the layout timers move them
  // later.
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), 1);
  EXPECT_EQ(gtk_paned_get_position(w.sidebar_divider), 1);
  EXPECT_EQ(gtk_paned_get_position(w.mail_divider), 1);
  EXPECT_FALSE(gtk_paned_get_resize_start_child(w.root_divider));
  EXPECT_FALSE(gtk_paned_get_shrink_start_child(w.sidebar_divider));
  EXPECT_TRUE(gtk_paned_get_resize_start_child(w.mail_divider));
  EXPECT_FALSE(gtk_paned_get_shrink_start_child(w.mail_divider));
  // The timeout row starts at 1.0.
  EXPECT_EQ(timeout_value(w.timeout_row), 1.0);
  EXPECT_EQ(label_text(GTK_WIDGET(w.status_label.get())), "");
}

void WindowTest::FixedTextsAndSizes() {
  GtkWidget* settings = page("settings");
  std::vector<std::pair<std::string, std::string>> groups;
  // Collects every preferences group on the settings page in tree order as title and description
  // pairs. A null title or description is read as "".
  for (GtkWidget* g : find_all(settings, [](GtkWidget* x) { return ADW_IS_PREFERENCES_GROUP(x); })) {
    const char* t = adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(g));
    const char* d = adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(g));
    groups.emplace_back(t ? t : "", d ? d : "");
  }
  // The Backup description keeps a line break and a run of spaces inside it. The character count
  // fixes those spaces as part of the expected text.
  const std::string backup =
      "Sealed to a key derived from the seed, so it restores only where this\n"
      "                 identity already lives. The seed itself is never in the file.";
  EXPECT_EQ(g_utf8_strlen(backup.c_str(), -1), 148);
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::string>>{
                        {"Identity", ""},
                        {"Server key offered", ""},
                        {"Server keys", ""},
                        {"Network", ""},
                        {"Backup", backup},
                        {"Restore", "Paste a tirra backup to restore the contacts, pins and mail it carries."}}));
  // Each of these settings rows must exist, found by its title.
  for (const char* t : {"Address", "Key", "Fingerprint", "Rotations"}) EXPECT_TRUE(row(settings, t)) << t;
  GtkWidget* timeout = row(settings, "Timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(row_subtitle(timeout), "Seconds before a network call gives up");

  for (const char* text : {"porvane", "voviviza: one seed, sealed mail, five operations"}) {
    EXPECT_EQ(labels(page("onboard"), text).size(), 1u) << text;
  }
  EXPECT_EQ(labels(page("onboard-created"), "It is the only secret, and it is shown once.").size(), 1u);
  // The seed row's title contains an em dash and must match exactly.
  EXPECT_TRUE(row(page("onboard-restore"), "Seed — 32 bytes, base32 or hex"));
  EXPECT_TRUE(row(page("signup"), "Server key offered"));
  auto signup_groups = find_all(page("signup"), [](GtkWidget* x) { return ADW_IS_PREFERENCES_GROUP(x); });
  ASSERT_EQ(signup_groups.size(), 1u);
  EXPECT_STREQ(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(signup_groups[0])),
               "The invite token and server key are only needed when the operator published them.");

  auto empty = find_all(page("mail"), [](GtkWidget* x) {
    return ADW_IS_STATUS_PAGE(x) && adw_status_page_get_title(ADW_STATUS_PAGE(x)) &&
           std::string_view(adw_status_page_get_title(ADW_STATUS_PAGE(x))) == "No message selected";
  });
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_STREQ(adw_status_page_get_description(ADW_STATUS_PAGE(empty[0])),
               "Pick a message from the list above to read it.");

  int width = 0, height = 0;
  // The first child of each onboarding and signup page is the column holding its content, which
  // asks for a width of 520.
  for (const char* p : {"onboard", "onboard-created", "onboard-restore", "signup"}) {
    GtkWidget* column = gtk_widget_get_first_child(page(p));
    gtk_widget_get_size_request(column, &width, &height);
    EXPECT_EQ(width, 520) << p;
  }
  GtkWidget* import_row = row(root(), "Import a quop:// address");
  ASSERT_TRUE(import_row);
  // The list box around the import row asks for a width of 320.
  gtk_widget_get_size_request(gtk_widget_get_ancestor(import_row, GTK_TYPE_LIST_BOX), &width, &height);
  EXPECT_EQ(width, 320);
  gtk_widget_get_size_request(gtk_widget_get_ancestor(GTK_WIDGET(w.export_text.get()), GTK_TYPE_SCROLLED_WINDOW),
                              &width, &height);
  EXPECT_EQ(height, 72);
  // The first text view on the settings page is the restore box. Its scroller asks for a height of
  // 96 and it uses a monospace font.
  GtkWidget* restore_view = find_all(settings, [](GtkWidget* x) { return GTK_IS_TEXT_VIEW(x); }).at(0);
  gtk_widget_get_size_request(gtk_widget_get_ancestor(restore_view, GTK_TYPE_SCROLLED_WINDOW), &width, &height);
  EXPECT_EQ(height, 96);
  EXPECT_TRUE(has_class(restore_view, "monospace"));
}

void WindowTest::EveryWidgetPostsItsMessage() {
  GtkWidget* settings = page("settings");
  GtkWidget* onboard = page("onboard");
  GtkWidget* created = page("onboard-created");
  GtkWidget* restore = page("onboard-restore");
  GtkWidget* signup = page("signup");
  GtkWidget* compose = page("compose");
  // set, enter and press each return a closure that performs the action later. The case table can
  // then be built first and fired one case at a time by expect_posts.
  auto set = [](GtkWidget* editable, const char* text) {
    return [editable, text] { gtk_editable_set_text(GTK_EDITABLE(editable), text); };
  };
  auto enter = [](GtkWidget* r) { return [r] { g_signal_emit_by_name(r, "entry-activated"); }; };
  auto press = [](GtkWidget* b) { return [b] { click(b); }; };
  // The "you" card is found as the first button in the window with the card class.
  GtkWidget* you = find_all(root(), [](GtkWidget* x) { return GTK_IS_BUTTON(x) && has_class(x, "card"); }).at(0);
  GtkWidget* import_row = row(root(), "Import a quop:// address");
  GtkWidget* seed_row = row(restore, "Seed — 32 bytes, base32 or hex");
  // gtk_widget_get_ancestor returns the widget itself when it already is a button. Either way this
  // yields the clickable Pin button of the settings offer row.
  GtkWidget* settings_pin = gtk_widget_get_ancestor(button(GTK_WIDGET(w.pin_offer_row.get()), "Pin"), GTK_TYPE_BUTTON);
  GtkTextBuffer* restore_buffer = gtk_text_view_get_buffer(
      GTK_TEXT_VIEW(find_all(settings, [](GtkWidget* x) { return GTK_IS_TEXT_VIEW(x); }).at(0)));

  struct Case {
    const char* what;
    std::function<void()> fire;
    Message expected;
  };
  // Each case fires once and must post exactly one message. Typed text is posted as typed, with
  // leading and trailing spaces kept. The hidden Drafts row still posts when activated, and the
  // timeout posts its whole-number value as text.
  const Case cases[] = {
      {"sidebar Fetch", press(w.fetch_button), Message::FetchPressed()},
      {"empty Fetch", press(w.empty_fetch_button), Message::FetchPressed()},
      {"Write", press(w.write_button), Message::ComposePressed()},
      {"status Cancel", press(w.cancel_button), Message::FetchCancelled()},
      {"Inbox row", [&] { activate_row(w.folder_list, 0); }, Message::GotoMail(Folder::Inbox)},
      {"Requests row", [&] { activate_row(w.folder_list, 1); }, Message::GotoMail(Folder::Requests)},
      {"Sent row", [&] { activate_row(w.folder_list, 2); }, Message::GotoMail(Folder::Sent)},
      {"hidden Drafts row", [&] { activate_row(w.folder_list, 3); }, Message::GotoMail(Folder::Drafts)},
      {"Settings row", [&] { activate_row(w.settings_list, 0); }, Message::Goto(Page::Settings)},
      {"you card", press(you), Message::OwnSelected()},
      {"import typed", set(import_row, " quop://a@b/x "), Message::ContactImportChanged(" quop://a@b/x ")},
      {"import Enter", enter(import_row), Message::ContactImportPressed()},
      {"Import", press(button(import_row, "Import")), Message::ContactImportPressed()},
      {"To", set(GTK_WIDGET(w.compose_to.get()), "bob@h "), Message::ComposeToChanged("bob@h ")},
      {"Subject", set(GTK_WIDGET(w.compose_subject.get()), " hi"), Message::ComposeSubjectChanged(" hi")},
      {"+ header", press(button(compose, "+ header")), Message::ComposeHeaderAdded()},
      {"compose Cancel", press(button(compose, "Cancel")), Message::ComposeClosed()},
      {"Send", press(gtk_widget_get_parent(GTK_WIDGET(w.send_content.get()))), Message::SendPressed()},
      {"Learn key", press(button(settings, "Learn key")), Message::SettingsLearnKey()},
      {"Rotate", press(button(settings, "Rotate")), Message::RotatePressed()},
      {"settings Pin", press(settings_pin), Message::PinAccept()},
      {"settings Discard", press(button(GTK_WIDGET(w.pin_offer_row.get()), "Discard")), Message::PinDiscard()},
      {"timeout 45", [&] { set_timeout_value(w.timeout_row, 45); }, Message::TimeoutChanged("45")},
      {"timeout 600", [&] { set_timeout_value(w.timeout_row, 600); }, Message::TimeoutChanged("600")},
      {"timeout 30", [&] { set_timeout_value(w.timeout_row, 30); }, Message::TimeoutChanged("30")},
      {"copy backup", press(button_with_tooltip(settings, "Copy the backup")), Message::CopyExport()},
      {"Export", press(button(settings, "Export")), Message::ExportPressed()},
      {"restore box", [&] { gtk_text_buffer_set_text(restore_buffer, "tirra", -1); },
       Message::ImportBodyChanged("tirra")},
      {"settings Restore", press(button(settings, "Restore")), Message::ImportPressed()},
      {"Create an identity", press(button(onboard, "Create an identity")), Message::OnboardCreate()},
      {"Restore from a seed", press(button(onboard, "Restore from a seed")), Message::OnboardRestore()},
      {"I saved it", press(button(created, "I saved it")), Message::OnboardSeedSaved()},
      {"created Back", press(button(created, "Back")), Message::OnboardBack()},
      {"seed typed", set(seed_row, " 00ff "), Message::OnboardSeedChanged(" 00ff ")},
      {"seed Enter", enter(seed_row), Message::OnboardRestoreFromSeed()},
      {"seed Restore", press(button(restore, "Restore")), Message::OnboardRestoreFromSeed()},
      {"restore Back", press(button(restore, "Back")), Message::OnboardBack()},
      {"User", set(row(signup, "User"), "ann"), Message::SignupUserChanged("ann")},
      {"Host", set(row(signup, "Host"), "h:99"), Message::SignupHostChanged("h:99")},
      {"Invite token", set(row(signup, "Invite token"), "inv"), Message::SignupInviteChanged("inv")},
      {"Server key", set(row(signup, "Server key"), "k"), Message::SignupKeyChanged("k")},
      {"Learn the server key", press(button(signup, "Learn the server key and pin what it presents")),
       Message::SignupLearnKey()},
      {"signup Pin", press(button(GTK_WIDGET(w.signup_offer_row.get()), "Pin")), Message::PinAccept()},
      {"signup Discard", press(button(GTK_WIDGET(w.signup_offer_row.get()), "Discard")), Message::PinDiscard()},
      {"Register", press(button(signup, "Register")), Message::SignupRegister()},
      {"I already have this address", press(button(signup, "I already have this address")),
       Message::SignupRecall()},
      {"signup Back", press(w.signup_back), Message::SignupBack()},
  };
  for (const Case& c : cases) expect_posts(c.what, c.fire, c.expected);

  // The compose body posts the whole buffer text on each change.
  rec.take();
  // Setting the text can change the buffer in more than one step, so there may be several
  // messages. Each must be a body change, and the last must carry the whole final text, including
  // the line break.
  gtk_text_buffer_set_text(w.compose_body, "line one\nline two", -1);
  std::vector<Message> got = rec.take();
  ASSERT_FALSE(got.empty());
  for (const Message& m : got) EXPECT_EQ(m.kind, Message::Kind::ComposeBodyChanged);
  EXPECT_EQ(got.back(), Message::ComposeBodyChanged("line one\nline two"));
}

void WindowTest::MessageAndContactRowsPostWhatTheirNamesSay() {
  // Unlike RowNameTest, this test goes through the real list. Each name that parses is put on a
  // row, read back, and activated.
  const std::string id(64, 'c');
  const std::pair<std::string, std::optional<Message>> cases[] = {
      {"2|" + id, Message::MessageSelected(Folder::Sent, id)},
      {"0||x", Message::MessageSelected(Folder::Inbox, "|x")},
      {"4|" + id, std::nullopt},
      {"12|x", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [rowname, expected] : cases) {
    // The list's rows carry a folder and an id; a name that no row can carry is read as one would.
    const auto parsed = parse_row_name(rowname);
    EXPECT_EQ(parsed.has_value(), expected.has_value()) << rowname;
    if (!parsed) continue;
    // The folder's enum value indexes message_models, so digit 2 selects the Sent model.
    GListModel* model = w.message_models[static_cast<std::size_t>(parsed->first)];
    FolderView folder;
    // One row with the parsed id and empty texts, marked known and loaded, is enough for
    // message_rows_show to fill the model.
    folder.rows = make_rows({Row{parsed->second, "", "", 0, false}});
    folder.known = folder.loaded = true;
    // message_rows_show puts what it lets go of into released. Those objects live until the end of
    // this iteration.
    std::vector<std::shared_ptr<const void>> released;
    message_rows_show(model, folder, released);
    gtk_list_view_set_model(w.message_list, GTK_SELECTION_MODEL(model));
    gpointer item = g_list_model_get_item(model, 0);
    // The row's name must read back exactly as the input, so a name rebuilt from folder and id
    // round-trips, for example "0||x".
    EXPECT_EQ(message_row_name(item), rowname);
    g_object_unref(item);
    rec.take();
    // The position is passed as 0u because the signal takes an unsigned index. Activating row 0
    // must post MessageSelected with that folder and id.
    g_signal_emit_by_name(w.message_list.get(), "activate", 0u);
    const std::vector<Message> got = rec.take();
    ASSERT_EQ(got.size(), 1u) << rowname;
    EXPECT_EQ(got[0], *expected) << rowname;
  }
  GtkWidget* r = gtk_list_box_row_new();
  // The contact name holds &, @ and a port. It must come back unchanged in ContactSelected.
  gtk_widget_set_name(r, "a&b@host:99");
  gtk_list_box_append(w.contact_list, r);
  expect_posts("contact row", [&] { activate_row(w.contact_list, 0); }, Message::ContactSelected("a&b@host:99"));
}

void WindowTest::LinkPostsTheContactAndIsNeverOpened() {
  // The markup escapes & in both the href and the text. The link itself carries "a&b@h".
  gtk_label_set_markup(w.detail_meta, "from <a href='a&amp;b@h'>a&amp;b@h</a>");
  gboolean handled = FALSE;
  rec.take();
  // The handler must report the link as handled, so the toolkit does not open it, and post the
  // link's target as the selected contact.
  g_signal_emit_by_name(w.detail_meta.get(), "activate-link", "a&b@h", &handled);
  EXPECT_TRUE(handled);
  const std::vector<Message> got = rec.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Message::ContactSelected("a&b@h"));
}

void WindowTest::CopyButtonPutsTheTitleOnTheClipboardAndPostsNothing() {
  for (const char* title : {"quop://ann@host/abc", ""}) {
    // The label may show a cut of the title; the button copies the title the refresh set.
    w.pane_texts->title = title;
    gtk_label_set_text(w.detail_title, title);
    rec.take();
    click(w.copy_button);
    EXPECT_TRUE(rec.take().empty());
    GdkClipboard* cb = gdk_display_get_clipboard(gdk_display_get_default());
    std::optional<std::string> got;
    // The clipboard is read asynchronously. The callback stores the text, with null read as "",
    // and the pump below waits until it has run.
    gdk_clipboard_read_text_async(
        cb, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, nullptr);
          *static_cast<std::optional<std::string>*>(data) = t ? t : "";
          g_free(t);
        },
        &got);
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, title);
  }
}

void WindowTest::DividersFollowEachOtherAndTimersSizeTheSidebar() {
  // While the mail page is not shown the list area has no height and the sidebar stays narrow.
  gtk_stack_set_visible_child_name(w.pages, "onboard");
  // The window must be presented for real layout. next_frame waits for a drawn frame before sizes
  // are read.
  gtk_window_present(win);
  ASSERT_TRUE(next_frame(root()));
  EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(w.list_stack.get())), 0);
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), 1);

  // Once it has one, the start-up poll sets the sidebar width to it.
  gtk_stack_set_visible_child_name(w.pages, "mail");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_height(GTK_WIDGET(w.list_stack.get())) > 0; }));
  // The result of this wait is not asserted. The checks below report the state if the expected
  // width never came.
  pump_until([&] {
    const int p = gtk_paned_get_position(w.root_divider);
    return p > 1 && p == gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
  });
  const int list_height = gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
  EXPECT_GT(list_height, 1);
  // The sidebar width, meaning the root divider position, equals the height of the list area.
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), list_height);

  // Dragging one vertical divider moves the other to the same place.
  gtk_paned_set_position(w.sidebar_divider, 400);
  pump_until([&] { return gtk_paned_get_position(w.mail_divider) == 400; });
  EXPECT_EQ(gtk_paned_get_position(w.mail_divider), 400);
  gtk_paned_set_position(w.mail_divider, 380);
  pump_until([&] { return gtk_paned_get_position(w.sidebar_divider) == 380; });
  EXPECT_EQ(gtk_paned_get_position(w.sidebar_divider), 380);
  EXPECT_EQ(gtk_paned_get_position(w.mail_divider), 380);

  // A change of width alone changes no divider: once the window has its new width, nothing moves
  // for longer than a height-watch tick and a width reset together.
  gtk_paned_set_position(w.root_divider, 200);
  const int wide = gtk_widget_get_width(GTK_WIDGET(w.root_divider.get()));
  gtk_window_set_default_size(win, 900, 640);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_width(GTK_WIDGET(w.root_divider.get())) < wide; }));
  // About half a second is longer than a height-watch tick and a width reset together. Neither the
  // 380 nor the 200 may have changed by then.
  pump_for(550);
  EXPECT_EQ(gtk_paned_get_position(w.mail_divider), 380);
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), 200);

  // A change of height puts both vertical dividers back and then the sidebar width follows the list.
  gtk_window_set_default_size(win, 900, 500);
  // After the height drops, both vertical dividers return together to a position below 380. The
  // sidebar width then follows the new list height.
  pump_until([&] {
    return gtk_paned_get_position(w.mail_divider) < 380 &&
           gtk_paned_get_position(w.mail_divider) == gtk_paned_get_position(w.sidebar_divider) &&
           gtk_paned_get_position(w.root_divider) == gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
  });
  EXPECT_EQ(gtk_paned_get_position(w.mail_divider), gtk_paned_get_position(w.sidebar_divider));
  EXPECT_LT(gtk_paned_get_position(w.mail_divider), 380);
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), gtk_widget_get_height(GTK_WIDGET(w.list_stack.get())));
}

// The helper parts run first, while no window exists yet. Each window part builds its own window
// with fresh(), and SCOPED_TRACE names the failing part.
TEST_F(WindowTest, HelpersBuiltTreeTextsAndStartingState) {
  {
    SCOPED_TRACE("BrokenMarkupIsCaughtAsAWarning");
    BrokenMarkupIsCaughtAsAWarning();
  }
  {
    SCOPED_TRACE("LabelIsLeftAlignedWithItsClasses");
    LabelIsLeftAlignedWithItsClasses();
  }
  {
    SCOPED_TRACE("IconLabelButtonStyles");
    IconLabelButtonStyles();
  }
  {
    SCOPED_TRACE("NavRowBadgeStartsHidden");
    NavRowBadgeStartsHidden();
  }
  {
    SCOPED_TRACE("EscapeAndBufferText");
    EscapeAndBufferText();
  }
  {
    SCOPED_TRACE("PagesInOrderFirstOneShown");
    fresh();
    PagesInOrderFirstOneShown();
  }
  {
    SCOPED_TRACE("StartsEmptyAndHidden");
    fresh();
    StartsEmptyAndHidden();
  }
  {
    SCOPED_TRACE("FixedTextsAndSizes");
    fresh();
    FixedTextsAndSizes();
  }
}

// Each part starts from a new window, so messages and text set in one part cannot affect the next.
TEST_F(WindowTest, SignalsPostTheirMessages) {
  {
    SCOPED_TRACE("EveryWidgetPostsItsMessage");
    fresh();
    EveryWidgetPostsItsMessage();
  }
  {
    SCOPED_TRACE("MessageAndContactRowsPostWhatTheirNamesSay");
    fresh();
    MessageAndContactRowsPostWhatTheirNamesSay();
  }
  {
    SCOPED_TRACE("LinkPostsTheContactAndIsNeverOpened");
    fresh();
    LinkPostsTheContactAndIsNeverOpened();
  }
  {
    SCOPED_TRACE("CopyButtonPutsTheTitleOnTheClipboardAndPostsNothing");
    fresh();
    CopyButtonPutsTheTitleOnTheClipboardAndPostsNothing();
  }
}

// Runs in its own test because it presents the window and waits on real frames and timers.
TEST_F(WindowTest, DividersAndLayoutTimers) {
  {
    SCOPED_TRACE("DividersFollowEachOtherAndTimersSizeTheSidebar");
    fresh();
    DividersFollowEachOtherAndTimersSizeTheSidebar();
  }
}

}  // namespace
}  // namespace porvane::gui
