#pragma once
// The message list's data: a list model whose items are the messages of one folder, and the
// factory that makes and fills the recycled row widgets of the list view that shows it.
//
// The list view asks the model only for the items it shows, and the model makes each item on
// demand from its copy of the rows, so showing a folder costs what its visible rows cost, not
// what the folder holds. An item stands for one message (folder and id) for as long as it lives:
// a change of the rows is announced as the messages that left and came, so the list view keeps
// the same messages in view and the focus on the same message.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "view_data.hpp"

namespace porvane::gui {

// A new, empty rows model: a GListModel of message items, and the selection model of the list
// view that shows it.
GListModel* message_rows_new();

// Makes the model hold these rows of this folder. Returns false, and emits nothing, when it
// holds them already. Within the folder it compares the ids: a message whose id stays keeps its
// item (a changed row is shown again by the item's "changed" signal), and the messages that left
// and came are announced where they are, between the common head and tail. Another folder is
// one change that replaces every item; the items still in use are given to the new messages
// about the place the folder opens at (message_rows_place), and told by "changed" to show them,
// so that the list view keeps their row widgets.
bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows);

// The selection is the message of this id (none when empty), wherever it is in the rows. Only
// this call changes it: the list view's own requests (a click, a key, the pointer) are refused.
void message_rows_select(GListModel* model, const std::string& id);
// The position of the selected message, or GTK_INVALID_LIST_POSITION.
guint message_rows_selected(GListModel* model);

// The rows the model holds now, and their folder.
const std::vector<Row>& message_rows_rows(GListModel* model);
Folder message_rows_folder(GListModel* model);

// Where the view of each folder was left: the message at `position` is the first one in view
// now. message_rows_place gives the position of the message noted last for the folder the model
// holds, or 0 when none was noted in this session or it is no longer there.
void message_rows_note_top(GListModel* model, guint position);
guint message_rows_place(GListModel* model);

// The widget name of a message item: the folder's digit, "|" and the row's id; empty for
// another object.
std::string message_row_name(gpointer item);

// The factory of the message rows: each recycled list item holds a box with the read-state
// icon, the title, the sender and the date captions, named after its message.
GtkListItemFactory* message_row_factory();

}  // namespace porvane::gui
