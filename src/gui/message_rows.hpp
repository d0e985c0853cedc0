#pragma once
// The message list's data: a list model over the rows of one folder, and the factory that makes
// and fills the recycled row widgets of the list view that shows it.
//
// The list view asks the model only for the items it shows, and the model makes each item on
// demand from its copy of the rows, so showing a folder costs what its visible rows cost, not
// what the folder holds.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "view_data.hpp"

namespace porvane::gui {

// A new, empty rows model (a GListModel of row items).
GListModel* message_rows_new();

// Makes the model hold these rows of this folder. Returns false, and emits nothing, when it
// holds them already; otherwise emits one change that covers only the rows that differ between
// the old and the new list (the common head and tail stay, with their row widgets).
bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows);

// The rows the model holds now, and their folder.
const std::vector<Row>& message_rows_rows(GListModel* model);
Folder message_rows_folder(GListModel* model);

// The widget name of a row item: the folder's digit, "|" and the row's id; empty for another
// object.
std::string message_row_name(gpointer item);

// The factory of the message rows: each recycled list item holds a libadwaita action row with
// the read-state icon, the title, the sender and the date captions, named after its row.
GtkListItemFactory* message_row_factory();

}  // namespace porvane::gui
