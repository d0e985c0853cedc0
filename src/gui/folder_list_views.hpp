#pragma once
// The message lists: a list view per folder over the folder's model, each in a scrolled window
// of its own in `stack` (the "list" page of list_stack). A folder's list is made on its first
// visit, or before it while the window is idle, and kept while another folder is shown, with its
// row widgets, its place and its focus: a folder comes back as it was left, in the first frame.
// A folder out of view gets what changed in it while the window is idle, one folder a turn.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gobj.hpp"
#include "model.hpp"

namespace porvane::gui {

struct FolderListViews {
  gobj::Ref<GtkStack> stack;
  std::array<gobj::Ref<GListModel>, 4> models;
  std::array<gobj::Ref<GtkListView>, 4> views;  // null until made
  std::function<void(Message)> post;            // where the rows' activation goes
  // What the folders out of view are to show once the window is idle (Drafts: `drafts`).
  std::array<std::optional<FolderView>, 3> waiting;
  std::optional<std::vector<Row>> drafts;
  guint idle = 0;
  // Lists of rows let go of meanwhile, for the next refresh to hand on to the model.
  std::vector<std::shared_ptr<const void>> released;

  FolderListViews() = default;
  FolderListViews(const FolderListViews&) = delete;
  FolderListViews& operator=(const FolderListViews&) = delete;
  ~FolderListViews() {
    if (idle) g_source_remove(idle);
  }
};

// The list view of a folder's messages, made into the stack when it is first asked for.
GtkListView* folder_view(FolderListViews& lists, Folder folder);

// Makes each folder's model show the folder as the application holds it: the current folder's
// at once, the others' once the window is idle. Returns the number of rows the current folder
// shows.
std::size_t show_folders(FolderListViews& lists, Porvane& m);

}  // namespace porvane::gui
