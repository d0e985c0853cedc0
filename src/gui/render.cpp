#include "render.hpp"

#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "folder_list_views.hpp"
#include "headers.hpp"
#include "qr.hpp"
#include "shown_text.hpp"
#include "text.hpp"
#include "update.hpp"

namespace porvane::gui {
namespace {

const char* const kEllipsis = "\u2026";
const char* const kDot = " \u00b7 ";

GtkWidget* action_button(const char* icon, const char* text, std::string_view style, const Post& post,
                         Message msg) {
  GtkWidget* b = icon_label_button(icon, text, style);
  gobj::connect<void(GtkButton*)>(b, "clicked", [post, msg](GtkButton*) { post(msg); });
  return b;
}

GtkWidget* expander() {
  GtkWidget* l = label("", "");
  gtk_widget_set_hexpand(l, TRUE);
  return l;
}

int list_length(GtkListBox* list) {
  int n = 0;
  while (gtk_list_box_get_row_at_index(list, n)) ++n;
  return n;
}

const Contact* find_contact(const Porvane& m, std::string_view address) {
  if (!m.snapshot) return nullptr;
  for (const Contact& c : m.snapshot->contacts) {
    if (c.address == address) return &c;
  }
  return nullptr;
}

// ---- compose form: the copy of a new form and the header rows

// Returns whether a new form was opened.
bool compose_first_steps(Porvane& m, PorvaneWidgets& w, const Post& post) {
  const bool opened = std::exchange(m.compose_opened, false);
  if (opened && m.compose) {
    gtk_editable_set_text(GTK_EDITABLE(w.compose_to.get()), m.compose->to.c_str());
    gtk_editable_set_text(GTK_EDITABLE(w.compose_subject.get()), m.compose->subject.c_str());
    gtk_text_buffer_set_text(w.compose_body, m.compose->body.c_str(), static_cast<int>(m.compose->body.size()));
  }
  const int n = m.compose ? static_cast<int>(m.compose->headers.size()) : 0;
  const int c = list_length(w.compose_headers);
  if (!opened && c == n) return opened;
  clear_list(w.compose_headers);
  if (!m.compose) return opened;
  GtkWidget* last_entry = nullptr;
  for (std::size_t i = 0; i < m.compose->headers.size(); ++i) {
    GtkWidget* row = compose_header_row(m.compose->headers[i], i, post);
    gtk_list_box_append(w.compose_headers, row);
    last_entry = gtk_widget_get_first_child(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)));
  }
  // A line added to the form: the cursor goes to the end of the new row, never selecting it. A
  // form that opens focuses its first field to type in instead (focus_form).
  if (!opened && n > c && last_entry) {
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(last_entry));
    gtk_editable_set_position(GTK_EDITABLE(last_entry), -1);
  }
  return opened;
}

// A form that opens puts the cursor where typing starts: To when empty, else Subject when empty,
// else the body. Never on a button: the page would otherwise get back the focus it had when it
// was left, the Send button after a send, and Enter would send the new form as it stands.
void focus_form(const Compose& form, PorvaneWidgets& w) {
  GtkWidget* target = w.compose_body_view;
  if (form.to.empty()) {
    target = GTK_WIDGET(w.compose_to.get());
  } else if (form.subject.empty()) {
    target = GTK_WIDGET(w.compose_subject.get());
  }
  gtk_widget_grab_focus(target);
  if (GTK_IS_EDITABLE(target)) gtk_editable_set_position(GTK_EDITABLE(target), -1);
}

void live_check(GtkWidget* entry, const char* text) {
  auto checked = ops::header_row(text ? text : "");
  if (checked.ok()) {
    gtk_widget_remove_css_class(entry, "error");
    gtk_widget_set_tooltip_text(entry, nullptr);
  } else {
    gtk_widget_add_css_class(entry, "error");
    gtk_widget_set_tooltip_text(entry, checked.failure().c_str());
  }
}

// ---- reading pane

// The title shows a cut of a long text; the copy button copies it whole.
void set_title(PorvaneWidgets& w, const std::string& title) {
  w.pane_texts->title = title;
  gtk_label_set_text(w.detail_title, displayable(shown::cut(title)).c_str());
}

// The header lines show each long value cut; a copy of a selection takes the values whole.
void set_header_lines(PorvaneWidgets& w, shown::Shown lines) {
  gtk_label_set_text(w.detail_key, lines.text.c_str());
  w.pane_texts->headers = std::move(lines);
}

// The body with the window's own line breaks: invisible, so a copy of any part of it is the
// letter's own text, yet each starts a paragraph of its own for the layout. A long body goes in
// by parts: the first at once, the others each in a later turn of the main loop, so that opening
// costs what the first screenful costs and the window answers while the rest goes in.
constexpr std::size_t kBodyFirstBytes = 8 * 1024;  // a screenful and more
constexpr std::size_t kBodyPartBytes = 32 * 1024;

struct BodyFill {
  gobj::Ref<GtkTextBuffer> buffer;
  GtkTextTag* brk = nullptr;  // owned by the buffer's tag table
  std::string body;
  std::size_t at = 0;  // bytes of the body in the buffer

  // Appends the next part of the body, with its breaks, in one insertion of a text of its own:
  // the toolkit's accessibility layer reads an inserted text up to its terminating NUL, whatever
  // length it is given, and sends what it read to the assistive technologies over D-Bus. A piece
  // of the body passed in place would send all the rest of the body with every insertion.
  void append(std::size_t bytes = kBodyPartBytes) {
    const shown::BodyPart part = shown::body_breaks(body, at, bytes);
    std::string text;
    text.reserve(part.end - at + part.breaks.size());
    std::vector<int> breaks;  // character offsets of the breaks in `text`
    breaks.reserve(part.breaks.size());
    long chars = 0;
    for (std::size_t b : part.breaks) {
      text.append(body, at, b - at);
      chars += g_utf8_strlen(body.data() + at, static_cast<gssize>(b - at));
      breaks.push_back(static_cast<int>(chars));
      text += '\n';
      ++chars;
      at = b;
    }
    text.append(body, at, part.end - at);
    at = part.end;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    const int start = gtk_text_iter_get_offset(&end);
    gtk_text_buffer_insert(buffer, &end, text.c_str(), static_cast<int>(text.size()));
    for (int b : breaks) {
      GtkTextIter from, to;
      gtk_text_buffer_get_iter_at_offset(buffer, &from, start + b);
      to = from;
      gtk_text_iter_forward_char(&to);
      gtk_text_buffer_apply_tag(buffer, brk, &from, &to);
    }
  }
};

void set_body(PorvaneWidgets& w, std::string body) {
  const unsigned generation = ++*w.body_generation;
  // A long text is dropped with its buffer: deleting it from the buffer would take it apart
  // piece by piece, telling the view of each.
  if (gtk_text_buffer_get_char_count(w.body_buffer) > static_cast<int>(kBodyPartBytes)) {
    GtkTextBuffer* fresh = gtk_text_buffer_new(gtk_text_buffer_get_tag_table(w.body_buffer));
    gtk_text_view_set_buffer(w.body_view, fresh);
    w.body_buffer = gobj::ref(fresh);
    g_object_unref(fresh);
  }
  GtkTextBuffer* buffer = w.body_buffer;
  if (body.size() <= kBodyFirstBytes && shown::body_breaks(body, 0, kBodyFirstBytes).breaks.empty()) {
    gtk_text_buffer_set_text(buffer, body.c_str(), static_cast<int>(body.size()));
    return;
  }
  GtkTextTag* brk = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "window-break");
  auto fill = std::make_shared<BodyFill>(BodyFill{gobj::ref(buffer), brk, std::move(body)});
  gtk_text_buffer_set_text(buffer, "", 0);
  fill->append(kBodyFirstBytes);
  if (fill->at == fill->body.size()) return;
  // One part a frame, from the frame after the one that shows the first part: each frame then
  // lays out and draws what it shows and one part more.
  struct Pending {
    std::shared_ptr<BodyFill> fill;
    unsigned generation;
    std::shared_ptr<unsigned> shown;
    bool first = true;
  };
  gtk_widget_add_tick_callback(
      GTK_WIDGET(w.body_view.get()),
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (*p->shown != p->generation) return G_SOURCE_REMOVE;  // another text was shown since
        if (std::exchange(p->first, false)) return G_SOURCE_CONTINUE;
        p->fill->append();
        return p->fill->at < p->fill->body.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Pending{std::move(fill), generation, w.body_generation},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

void show_card(PorvaneWidgets& w, const Post& post, const std::string& address, const std::string& key,
               const std::string& fingerprint, const std::string& meta, const Contact* contact) {
  gtk_stack_set_visible_child_name(w.detail_stack, "detail");
  // The same card as the refresh before: its texts, its code and its buttons stand.
  PorvaneWidgets::ShownCard shown{address, key, fingerprint, meta,
                                  contact ? std::optional<Contact>(*contact) : std::nullopt};
  if (w.shown_card == shown) return;
  w.shown_card = std::move(shown);
  gtk_widget_add_css_class(GTK_WIDGET(w.body_view.get()), "monospace");
  gtk_widget_set_visible(GTK_WIDGET(w.detail_key.get()), FALSE);
  w.shown_message.reset();
  set_title(w, address);
  gtk_label_set_text(w.detail_meta, meta.c_str());
  const std::string uri = "quop://" + address + "/" + key;
  set_body(w, "key           " + key + "\nfingerprint   " + fingerprint + "\n" + uri);
  set_qr(w.qr_image, uri);
  gtk_widget_set_visible(w.qr_button, TRUE);
  gtk_widget_set_visible(w.copy_button, TRUE);
  clear_box(w.detail_actions);
  if (!contact) return;
  GtkWidget* box = GTK_WIDGET(w.detail_actions.get());
  gtk_box_append(GTK_BOX(box), action_button("mail-message-new-symbolic", "Write", "", post,
                                             Message::ContactWrite(contact->address)));
  gtk_box_append(GTK_BOX(box), expander());
  if (!contact->accepted) {
    gtk_box_append(GTK_BOX(box), action_button("object-select-symbolic", "Accept", "accent", post,
                                               Message::ContactAccept(contact->address, contact->key)));
  } else if (*contact->accepted) {
    gtk_box_append(GTK_BOX(box), action_button("action-unavailable-symbolic", "Block", "danger", post,
                                               Message::ContactBlock(contact->address)));
  } else {
    gtk_box_append(GTK_BOX(box), action_button("object-select-symbolic", "Unblock", "accent", post,
                                               Message::ContactUnblock(contact->address)));
  }
}

void show_opened(const Porvane& m, PorvaneWidgets& w, const Post& post, Folder f, const OpenedMsg& msg) {
  gtk_stack_set_visible_child_name(w.detail_stack, "detail");
  gtk_widget_set_visible(w.qr_button, FALSE);
  gtk_widget_set_visible(w.copy_button, FALSE);
  gtk_widget_remove_css_class(GTK_WIDGET(w.body_view.get()), "monospace");
  // The same message as the refresh before: its texts stand, and the body keeps its layout.
  const bool linked = find_contact(m, msg.from) != nullptr;
  if (w.shown_message && w.shown_message->folder == f && w.shown_message->linked == linked &&
      w.shown_message->message == msg) {
    return;
  }
  w.shown_message = PorvaneWidgets::ShownMessage{f, msg, linked};
  w.shown_card.reset();
  set_title(w, msg.subject.empty() ? "(no subject)" : msg.subject);

  std::string meta = f == Folder::Sent ? "to" : "from";
  const std::string from = escape(shown::cut(msg.from));
  if (linked) {
    meta += " <a href='" + escape(msg.from) + "'>" + from + "</a>";
  } else {
    meta += " " + from;
  }
  meta += kDot + escape(date_text(msg.at)) + " UTC";
  meta += std::string(kDot) + "id " + escape(text::first_chars(msg.id, 8)) + kEllipsis;
  if (msg.kept) meta += std::string(kDot) + "a server copy still exists";
  gtk_label_set_markup(w.detail_meta, meta.c_str());

  set_header_lines(w, shown::header_lines(msg.headers));
  gtk_widget_set_visible(GTK_WIDGET(w.detail_key.get()), !msg.headers.empty());
  set_body(w, displayable(msg.body));

  clear_box(w.detail_actions);
  GtkBox* box = w.detail_actions;
  gtk_box_append(box, action_button("mail-reply-sender-symbolic", "Reply", "", post, Message::ReplyPressed()));
  if (f == Folder::Requests) {
    if (msg.reply_to) {
      gtk_box_append(box, action_button("object-select-symbolic", "Accept", "accent", post, Message::AcceptPressed()));
      gtk_box_append(box, action_button("action-unavailable-symbolic", "Block", "danger", post, Message::BlockPressed()));
    } else {
      gtk_box_append(box, label("no reply address: cannot accept or block", "caption"));
    }
  }
  gtk_box_append(box, expander());
  gtk_box_append(box, action_button("user-trash-symbolic", "Delete", "danger", post, Message::DeletePressed()));
}

void reading_pane(const Porvane& m, PorvaneWidgets& w, const Post& post) {
  if (m.own_selected && m.snapshot) {
    const Who& who = m.snapshot->who;
    show_card(w, post, who.address, who.key, who.fingerprint, "you \u00b7 rotation " + std::to_string(who.rotations),
              nullptr);
    return;
  }
  if (m.contact) {
    if (const Contact* c = find_contact(m, *m.contact)) {
      show_card(w, post, c->address, c->key, c->fingerprint, state_text(*c), c);
      return;
    }
  }
  if (m.opened) {
    show_opened(m, w, post, m.opened->first, m.opened->second);
    return;
  }
  gtk_stack_set_visible_child_name(w.detail_stack, "empty");
  w.shown_message.reset();
  w.shown_card.reset();
  gtk_widget_set_visible(w.qr_button, FALSE);
  gtk_widget_set_visible(w.copy_button, FALSE);
  clear_box(w.detail_actions);
}

// ---- message list

struct EmptyFolder {
  const char* icon;
  const char* title;
  const char* description;
};

constexpr EmptyFolder kEmpty[4] = {
    {"mail-read-symbolic", "Inbox is empty", "Fetch to check the mailbox."},
    {"contact-new-symbolic", "No requests", "Mail from senders you have not accepted yet arrives here."},
    {"mail-send-symbolic", "Nothing sent yet", "Messages you send keep a sealed copy here."},
    {"document-edit-symbolic", "No drafts", "A compose closed from the sidebar is kept here."},
};

void message_list(Porvane& m, PorvaneWidgets& w) {
  // Each folder's model and list view (folder_list_views.hpp); the current folder's is shown.
  FolderListViews& lists = *w.folder_list_views;
  const auto n = static_cast<std::size_t>(m.folder) & 3;
  GtkListView* view = folder_view(lists, m.folder);
  const std::size_t length = show_folders(lists, m);
  const char* page = "list";
  if (m.folder != Folder::Drafts && !m.folders[n].known) page = "loading";
  if (length == 0 && std::string_view(page) != "loading") page = "empty";
  const EmptyFolder& e = kEmpty[n];
  adw_status_page_set_icon_name(w.list_empty, e.icon);
  adw_status_page_set_title(w.list_empty, e.title);
  adw_status_page_set_description(w.list_empty, e.description);
  gtk_widget_set_visible(w.empty_fetch_button, m.folder == Folder::Inbox);
  if (w.message_list.get() != view) {
    gtk_stack_set_visible_child(lists.stack, gtk_widget_get_parent(GTK_WIDGET(view)));
    w.message_list = gobj::ref(view);
  }
  gtk_stack_set_visible_child_name(w.list_stack, page);
}

// ---- lists in the sidebar and in settings

void select_contact(const Porvane& m, PorvaneWidgets& w) {
  GtkListBoxRow* selected = nullptr;
  if (m.contact && m.snapshot) {
    const auto& contacts = m.snapshot->contacts;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      if (contacts[i].address == *m.contact) {
        selected = gtk_list_box_get_row_at_index(w.contact_list, static_cast<int>(i));
        break;
      }
    }
  }
  if (selected) {
    gtk_list_box_select_row(w.contact_list, selected);
  } else {
    gtk_list_box_unselect_all(w.contact_list);
  }
}

void contact_list(const Porvane& m, PorvaneWidgets& w) {
  // The same contacts as last time: the rows stay, only the selection follows the model.
  const bool same = m.snapshot ? w.shown_contacts && *w.shown_contacts == m.snapshot->contacts : !w.shown_contacts;
  if (same) {
    select_contact(m, w);
    return;
  }
  clear_list(w.contact_list);
  w.shown_contacts.reset();
  if (!m.snapshot) return;
  w.shown_contacts = m.snapshot->contacts;
  if (m.snapshot->contacts.empty()) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    GtkWidget* l = label("no contacts", "caption");
    gtk_widget_set_margin_top(l, 6);
    gtk_widget_set_margin_bottom(l, 6);
    gtk_widget_set_margin_start(l, 12);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), l);
    gtk_list_box_append(w.contact_list, row);
    return;
  }
  for (const Contact& c : m.snapshot->contacts) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), escape(c.address).c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), escape(state_text(c)).c_str());
    adw_action_row_set_title_lines(ADW_ACTION_ROW(row), 1);
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 1);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    gtk_widget_set_name(row, c.address.c_str());
    gtk_list_box_append(w.contact_list, row);
  }
  select_contact(m, w);
}

void server_keys(const Porvane& m, PorvaneWidgets& w, const Post& post) {
  // The same pins as last time: the rows stay.
  if (m.snapshot ? w.shown_pins && *w.shown_pins == m.snapshot->pins : !w.shown_pins) return;
  for (const auto& row : w.pin_rows) adw_preferences_group_remove(w.pins_group, row);
  w.pin_rows.clear();
  w.shown_pins.reset();
  if (!m.snapshot) return;
  w.shown_pins = m.snapshot->pins;
  if (m.snapshot->pins.empty()) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "No server keys pinned");
    adw_preferences_group_add(w.pins_group, row);
    w.pin_rows.push_back(gobj::ref(row));
    return;
  }
  for (const auto& [host_key, key] : m.snapshot->pins) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), escape(host_key).c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), escape(crypto::b32(key)).c_str());
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 1);
    GtkWidget* unpin = gtk_button_new_from_icon_name("user-trash-symbolic");
    destructive_icon_style(unpin);
    gtk_widget_set_tooltip_text(unpin, "Unpin this server key");
    gtk_widget_set_valign(unpin, GTK_ALIGN_CENTER);
    gobj::connect<void(GtkButton*)>(unpin, "clicked",
                                    [post, msg = Message::UnpinPressed(host_key)](GtkButton*) { post(msg); });
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), unpin);
    adw_preferences_group_add(w.pins_group, row);
    w.pin_rows.push_back(gobj::ref(row));
  }
}

// ---- dialog

void dialog_step(const Porvane& m, PorvaneWidgets& w, const Post& post) {
  if (!m.dialog) {
    if (w.dialog) {
      Alert presented = std::move(*w.dialog);
      w.dialog.reset();
      close_alert(presented);
    }
    return;
  }
  if (w.dialog) return;
  Alert a = make_alert(dialog_spec(*m.dialog), [post, d = *m.dialog](const std::string& id) {
    post(dialog_answer(d, id));
  });
  alert_present(a, w.window);
  w.dialog = std::move(a);
}

}  // namespace

// ---- pure helpers

std::string state_text(const Contact& c) {
  if (c.accepted) return *c.accepted ? "accepted" : "blocked";
  return c.verified ? "verified" : "trust on first use";
}

GtkWidget* compose_header_row(const std::string& line, std::size_t index, const Post& post) {
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_hexpand(entry, TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Key: value");
  gtk_editable_set_text(GTK_EDITABLE(entry), line.c_str());
  live_check(entry, line.c_str());
  gobj::connect<void(GtkEditable*)>(entry, "changed", [post, index](GtkEditable* e) {
    const char* t = gtk_editable_get_text(e);
    live_check(GTK_WIDGET(e), t);
    post(Message::ComposeHeaderChanged(index, t ? t : ""));
  });
  GtkWidget* remove = gtk_button_new_from_icon_name("user-trash-symbolic");
  gtk_widget_add_css_class(remove, "flat");
  gtk_widget_add_css_class(remove, "circular");
  gtk_widget_set_tooltip_text(remove, "Remove this header");
  gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
  gobj::connect<void(GtkButton*)>(remove, "clicked",
                                  [post, index](GtkButton*) { post(Message::ComposeHeaderRemoved(index)); });
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_top(box, 6);
  gtk_widget_set_margin_bottom(box, 6);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 6);
  gtk_box_append(GTK_BOX(box), entry);
  gtk_box_append(GTK_BOX(box), remove);
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
  return row;
}

AlertSpec dialog_spec(const Dialog& d) {
  AlertSpec s;
  s.close_response = "cancel";
  s.default_response = "cancel";
  if (d.get_if<Dialog::Rotate>()) {
    s.heading = "Rotate the identity?";
    s.body = "The old key stays derivable from the seed, but the rotation index never moves back.";
    s.responses = {{"cancel", "Cancel", ADW_RESPONSE_DEFAULT}, {"rotate", "Rotate", ADW_RESPONSE_DESTRUCTIVE}};
  } else if (const auto* del = d.get_if<Dialog::Delete>()) {
    s.heading = "Delete this message?";
    s.responses = {{"cancel", "Cancel", ADW_RESPONSE_DEFAULT}, {"here", "Delete", ADW_RESPONSE_DESTRUCTIVE}};
    if (del->kept) {
      s.body =
          "Deleting it here leaves the server's copy in place. Deleting it everywhere asks the server to drop "
          "that copy too.";
      s.responses.push_back({"everywhere", "Delete Everywhere", ADW_RESPONSE_DESTRUCTIVE});
    } else {
      s.body = "The sealed copy in the local store is removed.";
    }
  } else if (const auto* reply = d.get_if<Dialog::Reply>()) {
    s.heading = "Carry the sender's fields into the reply?";
    std::string rows;
    for (std::size_t i = 0; i < reply->rows.size(); ++i) {
      if (i) rows += "\n";
      rows += shown::cut(reply->rows[i]);  // the answer copies them whole
    }
    s.body = "This message carries its own frontmatter:\n\n" + rows +
             "\n\nReply with copies of these fields, or start with none. The fields stay editable either way.";
    s.responses = {{"cancel", "Cancel Reply", ADW_RESPONSE_DEFAULT},
                   {"without", "Reply Without", ADW_RESPONSE_DEFAULT},
                   {"copy", "Copy Fields", ADW_RESPONSE_SUGGESTED}};
    s.default_response = "without";
  }
  return s;
}

Message dialog_answer(const Dialog& d, std::string_view id) {
  if (d.get_if<Dialog::Rotate>()) return id == "rotate" ? Message::RotateConfirmed() : Message::RotateCancelled();
  if (d.get_if<Dialog::Reply>()) {
    if (id == "copy") return Message::ReplyConfirmed(true);
    if (id == "without") return Message::ReplyConfirmed(false);
    return Message::ReplyCancelled();
  }
  if (id == "here") return Message::DeleteConfirmed(false);
  if (id == "everywhere") return Message::DeleteConfirmed(true);
  return Message::DeleteCancelled();
}

// ---- the refresh

void render(Porvane& m, PorvaneWidgets& w, const Post& post) {
  // 1. Compose form: a new form into the widgets once, header rows when their number changed.
  const bool form_opened = compose_first_steps(m, w, post);

  // 2. Own address.
  const std::string own = m.snapshot ? m.snapshot->who.address : std::string();
  adw_window_title_set_subtitle(w.window_title, own.c_str());
  gtk_label_set_text(w.own_address, own.c_str());

  // 3. Sidebar badges.
  gtk_widget_set_visible(GTK_WIDGET(w.drafts_row.get()), !m.drafts.empty());
  for (int i = 0; i < 4; ++i) {
    std::size_t count = 0;
    bool visible = false;
    if (i < 2) {
      // Counted once per listing and kept as marks are added; none until the folder is known.
      const FolderView& f = m.folders[static_cast<std::size_t>(i)];
      count = f.known ? f.unread_count() : 0;
      visible = count != 0;
    } else if (i == 3) {
      count = m.drafts.size();
      visible = count != 0;
    }
    GtkLabel* badge = w.nav_badges[static_cast<std::size_t>(i)];
    if (i != 2) gtk_label_set_text(badge, std::to_string(count).c_str());
    gtk_widget_set_visible(GTK_WIDGET(badge), visible);
  }

  // 4. Navigation selection.
  if (m.page == Page::Settings) {
    gtk_list_box_unselect_all(w.folder_list);
    gtk_list_box_select_row(w.settings_list, gtk_list_box_get_row_at_index(w.settings_list, 0));
  } else if (m.page == Page::Mail) {
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(w.folder_list, static_cast<int>(m.folder));
    if (row) {
      gtk_list_box_select_row(w.folder_list, row);
    } else {
      gtk_list_box_unselect_all(w.folder_list);
    }
    gtk_list_box_unselect_all(w.settings_list);
  } else {
    gtk_list_box_unselect_all(w.folder_list);
    gtk_list_box_unselect_all(w.settings_list);
  }

  // 5. Busy.
  gtk_widget_set_sensitive(w.fetch_button, !m.fetching);
  gtk_widget_set_sensitive(w.write_button, !m.fetching);

  // 6. Content page.
  const char* page = "mail";
  if (m.compose) {
    page = "compose";
  } else {
    switch (m.page) {
      case Page::Onboard:
        page = m.onboard.step == 1 ? "onboard-created" : m.onboard.step == 2 ? "onboard-restore" : "onboard";
        break;
      case Page::Signup: page = "signup"; break;
      case Page::Mail: page = "mail"; break;
      case Page::Settings: page = "settings"; break;
    }
  }
  gtk_stack_set_visible_child_name(w.pages, page);
  if (form_opened && m.compose) focus_form(*m.compose, w);
  // The typed seed and the new seed's text are wiped in the model once their page is left; the
  // widgets then show none either.
  if (std::string_view(page) != "onboard-restore") {
    const char* typed = gtk_editable_get_text(GTK_EDITABLE(w.seed_entry.get()));
    if (typed && *typed) gtk_editable_set_text(GTK_EDITABLE(w.seed_entry.get()), "");
  }
  if (std::string_view(page) != "onboard-created") {
    const char* shown_seed = gtk_label_get_text(w.seed_label);
    if (shown_seed && *shown_seed) gtk_label_set_text(w.seed_label, "");
  }

  // 7. Message list.
  message_list(m, w);

  // 8. Reading pane.
  reading_pane(m, w, post);

  // 9. Send button.
  if (m.compose) {
    const bool reply = m.compose->in_reply_to.has_value();
    adw_button_content_set_label(w.send_content, reply ? "Reply" : "Send");
    adw_button_content_set_icon_name(w.send_content, reply ? "mail-reply-sender-symbolic" : "mail-send-symbolic");
  }

  // 10. Contact list.
  contact_list(m, w);

  // 11. Settings values.
  if (m.snapshot) {
    const Who& who = m.snapshot->who;
    gtk_label_set_text(w.identity_values[0], who.address.c_str());
    gtk_label_set_text(w.identity_values[1], who.key.c_str());
    gtk_label_set_text(w.identity_values[2], who.fingerprint.c_str());
    gtk_label_set_text(w.identity_values[3], std::to_string(who.rotations).c_str());
  }

  // 12. Offered server key.
  if (m.pin_offer) {
    const std::string fingerprint = escape(crypto::fingerprint(m.pin_offer->second));
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.pin_offer_row.get()), fingerprint.c_str());
    adw_action_row_set_subtitle(w.pin_offer_row, escape(crypto::b32(m.pin_offer->second)).c_str());
    adw_action_row_set_subtitle(w.signup_offer_row, fingerprint.c_str());
  }
  gtk_widget_set_visible(GTK_WIDGET(w.pin_offer_group.get()), m.pin_offer.has_value());
  gtk_widget_set_visible(w.signup_offer_list, m.pin_offer.has_value());

  // 13. Time-out.
  const double shown = std::trunc(timeout_value(w.timeout_row));
  const std::uint64_t value = shown > 0 ? static_cast<std::uint64_t>(shown) : 0;
  if (value != m.timeout) set_timeout_value(w.timeout_row, static_cast<double>(m.timeout));

  // 14. Server keys.
  server_keys(m, w, post);

  // 15. Remaining texts.
  gtk_label_set_text(w.export_text, m.export_ ? std::string(text::first_chars(*m.export_, 2000)).c_str() : "");
  if (m.onboard.step == 1 && std::string_view(page) == "onboard-created") {
    gtk_label_set_text(w.seed_label, m.onboard.seed_b32.c_str());
  }
  gtk_widget_set_visible(w.signup_back, m.signup.back_visible);
  dialog_step(m, w, post);
  const StatusLine status = status_line(m);
  gtk_widget_set_visible(w.spinner, status.spinning);
  if (status.spinning) {
    gtk_spinner_start(GTK_SPINNER(w.spinner.get()));
  } else {
    gtk_spinner_stop(GTK_SPINNER(w.spinner.get()));
  }
  gtk_label_set_text(w.status_label, status.text.c_str());
  if (status.error) {
    gtk_widget_add_css_class(GTK_WIDGET(w.status_label.get()), "error");
  } else {
    gtk_widget_remove_css_class(GTK_WIDGET(w.status_label.get()), "error");
  }
  gtk_stack_set_visible_child_name(w.cancel_slot, status.cancel_visible ? "cancel" : "none");
  gtk_widget_set_visible(w.reading_note, status.reading);
}

}  // namespace porvane::gui
