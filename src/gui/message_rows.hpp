#pragma once
// The message list's data: one list model per folder, whose items are the folder's messages, and
// the factory that makes and fills the row widgets of the list view that shows them.
//
// An item stands for one message of one folder for as long as it lives and never changes: the
// model finds it by the message's id (and, where an id repeats, by which of its rows it is). A
// change of the rows is announced as the messages that left and came, as the listing found them
// or as found here by the ids, so the list view keeps the same messages in view and the focus on
// the same message, however many changes come at once. A message whose row or read state changed
// keeps its item, which tells its row widget to show it again ("notify::row").
//
// The model shares the listing's rows and makes an item only when the list view asks for it, so a
// folder costs what its visible rows cost. While a folder is still being read, the rows not
// known yet stand after the known ones as rows that say they are loading, so the list has its
// whole length from the start; when they are read, each takes the message read at its place.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model.hpp"

namespace porvane::gui {

// A new, empty model of one folder's messages: a GListModel of message items that is also the
// selection model of the list view showing it.
GListModel* message_rows_new(Folder folder);

// Makes the model show a folder as the application holds it; the rows it lets go of are added to
// `released` (freeing a large folder's rows is left to a worker). Every message that stays keeps
// its item: the listing's changes are used when they lead from the rows shown, else the changes
// are found here by the ids. Returns whether anything shown changed.
bool message_rows_show(GListModel* model, const FolderView& folder, std::vector<std::shared_ptr<const void>>& released);
// The Drafts folder: its few rows, compared as they are.
bool message_rows_show_drafts(GListModel* model, const std::vector<Row>& rows);
// Whether the model shows the folder as it is (message_rows_show would change nothing).
bool message_rows_shows(GListModel* model, const FolderView& folder);
bool message_rows_shows_drafts(GListModel* model, const std::vector<Row>& rows);

// The selection is the message of this id (none when empty), wherever it is in the rows. Only
// this call changes it: the list view's own requests (a click, a key, the pointer) are refused.
void message_rows_select(GListModel* model, const std::string& id);
// The position of the selected message, or GTK_INVALID_LIST_POSITION.
guint message_rows_selected(GListModel* model);

Folder message_rows_folder(GListModel* model);
// The row shown at a position with its read state, or nothing for a row not known yet.
std::optional<Row> message_rows_row(GListModel* model, guint position);

// The widget name of a message item: the folder's digit, "|" and the row's id; empty for a row
// not known yet and for another object.
std::string message_row_name(gpointer item);
// The folder and id a message row's name carries: "{digit}|{id}" with the digit 0 to 3.
std::optional<std::pair<Folder, std::string>> parse_row_name(std::string_view name);

// The factory of the message rows: each list item holds a box with the read-state icon, the
// title, the sender and the date captions, named after its message; a row not known yet shows a
// still loading icon and a dimmed "Loading…".
GtkListItemFactory* message_row_factory();

}  // namespace porvane::gui
