// The forms of the running window: where the keyboard focus goes when a form or page opens, what
// the seed widgets keep, and letters with long lines: what the reading pane shows is bounded,
// what the user copies is the letter's own text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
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
#include "ops.hpp"
#include "paths.hpp"
#include "render.hpp"
#include "shown_text.hpp"
#include "test_server.hpp"
#include "text.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::key_of;
using porvane::testing::TempDir;
using porvane::testing::TestServer;

// Runs the main loop until the condition holds; false when it did not within the deadline.
bool until(const std::function<bool()>& done, int ms = 20'000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1'000);
  }
  return true;
}

class FormsTest : public AppWindowTest {
 protected:
  struct Letter {
    std::string subject;
    std::string body;
    HeaderList extra;
  };

  // Ann's mailbox on the test server, with letters from Bob, who is registered there too.
  void mailbox(const std::vector<Letter>& letters) {
    const Key seed = key_of(7);
    ASSERT_TRUE(ops::save_key(dir.path() / "porvane.key", seed));
    auto store = Store::open(dir.path() / "porvane.db");
    const std::string at = "@" + std::string(TestServer::HOST) + ":" + std::to_string(server.port());
    const Account me = Account::new_(seed, 0);
    const Identity bob = Identity::from_seed(key_of(2));
    store->set_account(Address::parse("ann" + at));
    store->pin_server(TestServer::HOST, server.port(), server.static_key());
    server.add_user("ann", me.me().key());
    server.add_user("bob", bob.key());
    store->save_contact("carol@example.org", Identity::from_seed(key_of(3)).key(), true);
    const std::string bob_uri = "quop://bob" + at + "/" + crypto::b32(bob.key());
    std::int64_t time = 1'717'000'000;
    for (const Letter& l : letters) {
      HeaderList headers = {{"Subject", l.subject}, {"Reply-To", bob_uri}};
      headers.insert(headers.end(), l.extra.begin(), l.extra.end());
      const std::string text = message::build_frontmatter(headers, l.body);
      const Bytes env = message::seal(bob, me.me().key(), Bytes(text.begin(), text.end()), ++time, true);
      store->store_inbox(message::message_id(env), env, time, 0, true);
    }
  }

  void start() {
    AppWindowTest::start(dir.path());
    // Without a seed there is nothing to list: the window opens on onboarding.
    ASSERT_TRUE(until([&] { return !app->model().fetching && (app->model().snapshot || page() == "onboard"); }));
  }

  // Posts a message and waits until the model is idle and the page is as expected.
  void post(Message m, const char* page_after) {
    app->post()(std::move(m));
    ASSERT_TRUE(until([&] { return !app->model().fetching && app->inbox()->size() == 0 && page() == page_after; }))
        << "page " << page() << ", expected " << page_after << "; status " << app->model().status.value_or("");
  }

  std::string page() { return gtk_stack_get_visible_child_name(app->widgets().pages); }
  GtkWidget* focus() { return gtk_root_get_focus(GTK_ROOT(win)); }
  bool focus_in(GtkWidget* w) {
    GtkWidget* f = focus();
    return f && (f == w || gtk_widget_is_ancestor(f, w));
  }
  // Where the focus is, for a failure message.
  std::string focus_name() {
    GtkWidget* f = focus();
    if (!f) return "nothing";
    PorvaneWidgets& w = app->widgets();
    if (focus_in(GTK_WIDGET(w.compose_to.get()))) return "To";
    if (focus_in(GTK_WIDGET(w.compose_subject.get()))) return "Subject";
    if (f == w.compose_body_view.get()) return "body";
    if (GtkWidget* b = gtk_widget_get_ancestor(f, GTK_TYPE_BUTTON)) return "button " + button_text(b);
    return G_OBJECT_TYPE_NAME(f);
  }
  GtkWidget* send_button() { return gtk_widget_get_ancestor(GTK_WIDGET(app->widgets().send_content.get()), GTK_TYPE_BUTTON); }
  const std::string& inbox_id(std::size_t i) { return app->model().folders[0][i].id; }

  TempDir dir;
  TestServer server;
};

TEST_F(FormsTest, AFormThatOpensFocusesItsFirstFieldToTypeInNeverAButton) {
  mailbox({{"Lunch", "At noon?", {}}, {"Dinner", "At eight?", {}}});
  ASSERT_TRUE(ops::save_drafts(dir.path() / "drafts.txt",
                               {Draft{"d1", "", "Plans", "", {}, std::nullopt, 1'717'000'100},
                                Draft{"d2", "carol@example.org", "Plans", "So far:", {}, std::nullopt, 1'717'000'101},
                                Draft{"d3", "carol@example.org", "", "", {}, std::nullopt, 1'717'000'102}}));
  start();
  ASSERT_EQ(app->model().folders[0].size(), 2u);
  PorvaneWidgets& w = app->widgets();
  GtkWidget* to = GTK_WIDGET(w.compose_to.get());
  GtkWidget* subject = GTK_WIDGET(w.compose_subject.get());
  GtkWidget* body = w.compose_body_view;

  // Write: To is empty.
  post(Message::ComposePressed(), "compose");
  EXPECT_TRUE(focus_in(to)) << focus_name();
  post(Message::ComposeClosed(), "mail");

  // Write from a contact: To is filled, Subject is not.
  post(Message::ContactWrite("carol@example.org"), "compose");
  EXPECT_TRUE(focus_in(subject)) << focus_name();
  post(Message::ComposeClosed(), "mail");

  // Reopened drafts, each by its first empty field.
  struct Reopened {
    const char* id;
    GtkWidget* field;
  } drafts[] = {{"d1", to}, {"d2", body}, {"d3", subject}};
  for (const Reopened& d : drafts) {
    post(Message::GotoMail(Folder::Drafts), "mail");
    gtk_widget_grab_focus(w.write_button);  // whatever had the focus before
    post(Message::MessageSelected(Folder::Drafts, d.id), "compose");
    EXPECT_TRUE(focus_in(d.field)) << d.id << ": " << focus_name();
    post(Message::ComposeClosed(), "mail");
  }

  // Reply: To and Subject are filled, the body is to be typed.
  post(Message::GotoMail(Folder::Inbox), "mail");
  post(Message::MessageSelected(Folder::Inbox, inbox_id(0)), "mail");
  post(Message::ReplyPressed(), "compose");
  EXPECT_EQ(focus(), body) << focus_name();

  // The reply is sent with the Send button, as a user does; the next Reply still opens in the
  // body, never on that button (where Enter would send an empty reply).
  gtk_text_buffer_set_text(w.compose_body, "Yes.", -1);
  gtk_widget_grab_focus(send_button());
  click(send_button());
  ASSERT_TRUE(until([&] { return !app->model().compose && !app->model().fetching && server.mailbox("bob").size() == 1; }))
      << app->model().status.value_or("");
  ASSERT_EQ(page(), "mail");
  post(Message::MessageSelected(Folder::Inbox, inbox_id(1)), "mail");
  post(Message::ReplyPressed(), "compose");
  EXPECT_EQ(focus(), body) << focus_name();
  EXPECT_NE(focus(), send_button());

  // Cancel leaves the focus on Cancel; the next Reply opens in the body all the same.
  GtkWidget* cancel = button(GTK_WIDGET(gtk_stack_get_child_by_name(w.pages, "compose")), "Cancel");
  ASSERT_TRUE(cancel);
  gtk_widget_grab_focus(cancel);
  click(cancel);
  ASSERT_TRUE(until([&] { return page() == "mail"; }));
  post(Message::ReplyPressed(), "compose");
  EXPECT_EQ(focus(), body) << focus_name();

  // A send that fails brings the form back: its first field to type in has the focus, not Send.
  gtk_editable_set_text(GTK_EDITABLE(to), ("nobody@" + std::string(TestServer::HOST) + ":" + std::to_string(server.port())).c_str());
  gtk_text_buffer_set_text(w.compose_body, "", -1);
  gtk_widget_grab_focus(send_button());
  click(send_button());
  ASSERT_TRUE(until([&] { return !app->model().fetching && app->model().status_error && app->model().compose; }))
      << app->model().status.value_or("");
  ASSERT_EQ(page(), "compose");
  EXPECT_EQ(focus(), body) << focus_name();
}

TEST_F(FormsTest, SignupAndRestoreFocusTheirFirstEmptyFieldAndEnterInTheLastActsAsTheMainButton) {
  start();
  ASSERT_EQ(page(), "onboard");
  GtkWidget* pages = GTK_WIDGET(app->widgets().pages.get());
  // A page without fields keeps the focus on its main button.
  EXPECT_EQ(focus(), button(pages, "Create an identity"));

  post(Message::OnboardRestore(), "onboard-restore");
  GtkWidget* seed = row(pages, "Seed — 32 bytes, base32 or hex");
  ASSERT_TRUE(seed);
  EXPECT_TRUE(focus_in(seed)) << focus_name();

  post(Message::OnboardBack(), "onboard");
  post(Message::OnboardCreate(), "onboard-created");
  EXPECT_EQ(focus(), button(pages, "I saved it"));
  post(Message::OnboardSeedSaved(), "signup");
  GtkWidget* user = row(pages, "User");
  GtkWidget* host = row(pages, "Host");
  GtkWidget* key = row(pages, "Server key");
  EXPECT_TRUE(focus_in(user)) << focus_name();
  // Come back with User typed: Host, the first empty field, has it.
  gtk_editable_set_text(GTK_EDITABLE(user), "ann");
  post(Message::SignupBack(), "onboard-created");
  post(Message::OnboardSeedSaved(), "signup");
  EXPECT_TRUE(focus_in(host)) << focus_name();

  // Enter in the last field does what Register does.
  int registered = 0;
  g_signal_connect_swapped(button(pages, "Register"), "clicked", G_CALLBACK(+[](int* n) { ++*n; }), &registered);
  g_signal_emit_by_name(key, "entry-activated");
  EXPECT_TRUE(until([&] { return registered == 1; }));  // a button shows its press before it clicks
  ASSERT_TRUE(until([&] { return app->inbox()->size() == 0 && !app->model().fetching; }));
}

TEST_F(FormsTest, TheSeedWidgetsKeepNoCopyOnceTheirPageIsLeft) {
  start();
  GtkWidget* pages = GTK_WIDGET(app->widgets().pages.get());
  post(Message::OnboardRestore(), "onboard-restore");
  GtkWidget* seed = row(pages, "Seed — 32 bytes, base32 or hex");
  ASSERT_TRUE(seed);
  // The typed text lives in a password buffer: never paged out, wiped when it goes.
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(seed));
  ASSERT_TRUE(text && GTK_IS_TEXT(text));
  EXPECT_TRUE(GTK_IS_PASSWORD_ENTRY_BUFFER(gtk_text_get_buffer(GTK_TEXT(text))));
  EXPECT_FALSE(gtk_editable_get_enable_undo(GTK_EDITABLE(seed)));

  // Typed, then Back: the model wipes its copy and the entry shows that, also on return.
  gtk_editable_set_text(GTK_EDITABLE(seed), "00ff00ff");
  ASSERT_TRUE(until([&] { return app->model().onboard.seed_text == "00ff00ff"; }));
  post(Message::OnboardBack(), "onboard");
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(seed))), "");
  post(Message::OnboardRestore(), "onboard-restore");
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(seed))), "");
  EXPECT_EQ(app->model().onboard.seed_text, "");

  // The new seed is shown on its page only.
  post(Message::OnboardBack(), "onboard");
  post(Message::OnboardCreate(), "onboard-created");
  GtkWidget* label = GTK_WIDGET(app->widgets().seed_label.get());
  EXPECT_EQ(label_text(label).size(), 52u);
  post(Message::OnboardSeedSaved(), "signup");
  EXPECT_EQ(label_text(label), "");
}

TEST_F(FormsTest, ALetterWithLongLinesShowsBoundedTextsAndCopiesItsOwn) {
  // A header block holds at most 4096 bytes: the longest subject and value it can carry.
  std::string subject, value, body;
  for (int i = 0; i < 3'900; ++i) subject += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 3'000; ++i) value += static_cast<char>('A' + i % 26);
  for (int i = 0; i < 200'000; ++i) body += static_cast<char>('a' + i % 26);
  body += "\nand a last line";
  mailbox({{"short", "x", {}}, {subject, body, {}}, {"Lunch", "At noon?", {{"X-Long", value}, {"Priority", "low"}}}});
  start();
  ASSERT_EQ(app->model().folders[0].size(), 3u);
  PorvaneWidgets& w = app->widgets();
  const auto open = [&](std::string_view subject_of) {
    for (const Row& r : app->model().folders[0]) {
      if (r.subject == subject_of) post(Message::MessageSelected(Folder::Inbox, r.id), "mail");
    }
    ASSERT_TRUE(app->model().opened);
  };

  // The title is cut; the body is whole once it went in, and each of its shown paragraphs is
  // bounded.
  open(subject);
  ASSERT_EQ(app->model().opened->second.subject, subject);
  const std::string title = label_text(GTK_WIDGET(w.detail_title.get()));
  EXPECT_EQ(text::char_count(title), shown::kLabelChars);
  EXPECT_EQ(title, shown::cut(subject));
  ASSERT_TRUE(until([&] { return buffer_text(w.body_buffer) == body; }));
  GtkTextBuffer* buffer = w.body_buffer;
  EXPECT_GT(gtk_text_buffer_get_line_count(buffer), 200'000 / static_cast<int>(shown::kParagraphChars));
  for (int i = 0; i < gtk_text_buffer_get_line_count(buffer); ++i) {
    GtkTextIter line;
    gtk_text_buffer_get_iter_at_line(buffer, &line, i);
    ASSERT_LE(gtk_text_iter_get_chars_in_line(&line), static_cast<int>(shown::kParagraphChars) + 1) << "line " << i;
  }
  // A copy of the whole body is the letter's text, without the window's breaks.
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gtk_text_buffer_select_range(buffer, &start, &end);
  g_signal_emit_by_name(w.body_view.get(), "copy-clipboard");
  EXPECT_EQ(clipboard_text(), body);

  // A long header value is cut on screen; a copy of the selected lines has it whole.
  open("Lunch");
  GtkLabel* key = w.detail_key;
  const std::string shown = label_text(GTK_WIDGET(key));
  EXPECT_EQ(shown, "priority: low\nx-long: " + shown::cut(value));
  gtk_label_select_region(key, 0, -1);
  g_signal_emit_by_name(key, "copy-clipboard");
  EXPECT_EQ(clipboard_text(), "priority: low\nx-long: " + value);

  // The Reply dialog shows the row cut; Copy Fields copies it whole.
  post(Message::ReplyPressed(), "mail");
  ASSERT_TRUE(w.dialog);
  ASSERT_TRUE(app->model().dialog);
  const auto* reply = app->model().dialog->get_if<Dialog::Reply>();
  ASSERT_TRUE(reply);
  const AlertSpec alert = dialog_spec(*app->model().dialog);
  EXPECT_EQ(alert.body.find(value), std::string::npos);
  EXPECT_NE(alert.body.find("x-long: " + std::string(text::first_chars(value, 100))), std::string::npos);
  post(Message::ReplyConfirmed(true), "compose");
  ASSERT_TRUE(app->model().compose);
  EXPECT_EQ(app->model().compose->headers, (std::vector<std::string>{"priority: low", "x-long: " + value}));
}

// The toolkit's accessibility layer reads an inserted text up to its NUL, whatever length it is
// given, and sends it to assistive technologies: a body put in by pieces in place would send all
// the rest of the body with each piece. Every insertion is a text of its own.
TEST_F(FormsTest, ALongBodyGoesInAsTextsThatEndWhereTheyEnd) {
  std::string run, words;
  for (int i = 0; i < 120'000; ++i) run += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 12'000; ++i) words += "word " + std::to_string(i) + " ";
  mailbox({{"short", "x", {}}, {"run", run, {}}, {"words", words + "\nlast", {}}});
  start();
  ASSERT_EQ(app->model().folders[0].size(), 3u);
  PorvaneWidgets& w = app->widgets();
  struct Seen {
    int inserts = 0;
    int overrun = 0;  // insertions whose text goes on past the length given
  };
  const auto open = [&](std::string_view subject) {
    for (const Row& r : app->model().folders[0]) {
      if (r.subject == subject) post(Message::MessageSelected(Folder::Inbox, r.id), "mail");
    }
  };
  for (const auto& [subject, body] : {std::pair<std::string, std::string>{"run", run}, {"words", words + "\nlast"}}) {
    open("short");
    ASSERT_TRUE(until([&] { return buffer_text(w.body_buffer) == "x"; }));
    gtk_widget_grab_focus(GTK_WIDGET(w.body_view.get()));
    Seen seen;
    const gulong id = g_signal_connect(w.body_buffer.get(), "insert-text",
                                       G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter*, char* text, int len, Seen* s) {
                                         ++s->inserts;
                                         if (std::strlen(text) != static_cast<std::size_t>(len)) ++s->overrun;
                                       }),
                                       &seen);
    GtkTextBuffer* watched = w.body_buffer;
    open(subject);
    ASSERT_EQ(w.body_buffer.get(), watched) << subject;
    ASSERT_TRUE(until([&] { return buffer_text(w.body_buffer) == body; })) << subject;
    g_signal_handler_disconnect(watched, id);
    EXPECT_GT(seen.inserts, 1) << subject;  // went in by parts
    EXPECT_EQ(seen.overrun, 0) << subject << ": " << seen.inserts << " insertions";
  }
}

}  // namespace
}  // namespace porvane::gui
