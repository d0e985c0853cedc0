#pragma once
// The window's widgets: the record of every handle the view refresh touches, the helpers that
// construction and the refresh share, and construction itself with its signal wiring and layout
// timers. Widgets never change the model: every signal that concerns it posts one Message.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "gobj.hpp"
#include "labels.hpp"
#include "model.hpp"
#include "shown_text.hpp"

namespace porvane::gui {

struct FolderListViews;  // folder_list_views.hpp

// Where widget handlers send their messages. Posting never waits and never runs the update inline.
using Post = std::function<void(Message)>;

struct PorvaneWidgets {
  std::array<gobj::Ref<GtkLabel>, 4> nav_badges;       // Inbox, Requests, Sent, Drafts
  std::array<gobj::Ref<GtkLabel>, 4> identity_values;  // Address, Key, Fingerprint, Rotations
  std::vector<gobj::Ref<GtkWidget>> pin_rows;          // rows the refresh put into pins_group
  gobj::Ref<GtkWindow> window;
  gobj::Ref<AdwWindowTitle> window_title;
  gobj::Ref<GtkListBox> folder_list;
  gobj::Ref<GtkListBoxRow> drafts_row;
  gobj::Ref<GtkListBox> settings_list;
  gobj::Ref<GtkWidget> fetch_button;
  gobj::Ref<GtkWidget> write_button;
  gobj::Ref<GtkStack> pages;
  gobj::Ref<GtkStack> list_stack;
  // Each folder's messages and their selection (message_rows.hpp).
  std::array<gobj::Ref<GListModel>, 4> message_models;
  // Each folder's list view (folder_list_views.hpp), and the current folder's.
  std::shared_ptr<FolderListViews> folder_list_views;
  gobj::Ref<GtkListView> message_list;
  gobj::Ref<AdwStatusPage> list_empty;
  gobj::Ref<AdwStatusPage> list_loading;  // a folder still being read
  gobj::Ref<GtkWidget> empty_fetch_button;
  gobj::Ref<GtkStack> detail_stack;
  gobj::Ref<GtkLabel> detail_title;
  gobj::Ref<GtkLabel> detail_meta;
  gobj::Ref<GtkLabel> detail_key;
  gobj::Ref<GtkTextView> body_view;
  gobj::Ref<GtkTextBuffer> body_buffer;
  gobj::Ref<GtkBox> detail_actions;
  gobj::Ref<AdwEntryRow> compose_to;
  gobj::Ref<GtkListBox> compose_headers;
  gobj::Ref<AdwEntryRow> compose_subject;
  gobj::Ref<GtkTextBuffer> compose_body;
  gobj::Ref<GtkWidget> compose_body_view;  // the text view of compose_body
  gobj::Ref<AdwButtonContent> send_content;
  gobj::Ref<GtkLabel> own_address;
  gobj::Ref<GtkListBox> contact_list;
  gobj::Ref<GtkWidget> qr_button;
  gobj::Ref<GtkWidget> copy_button;
  gobj::Ref<GtkImage> qr_image;
  gobj::Ref<AdwPreferencesGroup> pin_offer_group;
  gobj::Ref<AdwActionRow> pin_offer_row;
  gobj::Ref<AdwPreferencesGroup> pins_group;
  TimeoutRow timeout_row;
  gobj::Ref<GtkLabel> export_text;
  gobj::Ref<GtkLabel> seed_label;
  // The seed entry of "onboard-restore": its text lives in memory that is never paged out and is
  // wiped; the refresh empties it once the page is left, as the model wipes its copy then.
  gobj::Ref<GtkWidget> seed_entry;
  gobj::Ref<GtkWidget> signup_back;
  gobj::Ref<GtkWidget> signup_offer_list;
  gobj::Ref<AdwActionRow> signup_offer_row;
  gobj::Ref<GtkWidget> spinner;
  gobj::Ref<GtkLabel> status_label;
  gobj::Ref<GtkWidget> reading_note;  // shown while the mailbox is read whole
  gobj::Ref<GtkWidget> cancel_button;
  gobj::Ref<GtkStack> cancel_slot;  // shows cancel_button ("cancel") or nothing ("none")
  std::optional<Alert> dialog;

  // What the refresh last put into the contact list and the server-key rows, so that a refresh
  // that would show the same leaves them alone. Absent: no snapshot was shown (the lists are
  // empty). The message list keeps its rows in its model.
  std::optional<std::vector<Contact>> shown_contacts;
  std::optional<std::vector<std::pair<std::string, Key>>> shown_pins;
  // The message the reading pane shows, so that a refresh showing the same leaves its texts and
  // the body's layout alone.
  struct ShownMessage {
    Folder folder;
    OpenedMsg message;
    bool linked;  // the sender is a stored contact, shown as a link
  };
  std::optional<ShownMessage> shown_message;
  // The card (the own, or a contact's) the reading pane shows, for the same reason.
  struct ShownCard {
    std::string address;
    std::string key;
    std::string fingerprint;
    std::string meta;
    std::optional<Contact> contact;
    bool operator==(const ShownCard&) const = default;
  };
  std::optional<ShownCard> shown_card;
  // What the reading pane's title and header lines stand for: the labels show cuts of long texts,
  // and the copy button and a copy of selected header lines take these whole.
  struct PaneTexts {
    std::string title;
    shown::Shown headers;
  };
  std::shared_ptr<PaneTexts> pane_texts = std::make_shared<PaneTexts>();
  // Counts the texts put into body_buffer: a long body still going in by parts stops when another
  // text is put there.
  std::shared_ptr<unsigned> body_generation = std::make_shared<unsigned>(0);

  // The three dividers (the timers and the divider sync work on them).
  gobj::Ref<GtkPaned> root_divider;
  gobj::Ref<GtkPaned> sidebar_divider;
  gobj::Ref<GtkPaned> mail_divider;
  // The layout timers; dropping the record stops them.
  std::shared_ptr<void> timers;

  // Builds the whole tree into the window, connects every signal and starts the layout timers.
  static PorvaneWidgets build(GtkWindow* window, Post post);
};

// A button holding an icon and a label, with the classes its one style word selects.
GtkWidget* icon_label_button(const char* icon, const char* text, std::string_view style);
// A sidebar row with an icon, a title and a hidden count badge: (row, badge).
std::pair<GtkWidget*, GtkWidget*> nav_row(const char* icon, const char* title);
// The whole text of a buffer, hidden text left out.
std::string buffer_text(GtkTextBuffer* buffer);

// Removes every row of a list box.
void clear_list(GtkListBox* list);
// Removes every child of a box.
void clear_box(GtkBox* box);

}  // namespace porvane::gui
