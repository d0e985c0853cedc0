#include "message_rows.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gobj.hpp"
#include "render.hpp"
#include "widgets.hpp"

// ---- one row as a list item: the folder and a copy of the row

G_BEGIN_DECLS
#define PORVANE_TYPE_ROW_ITEM (porvane_row_item_get_type())
G_DECLARE_FINAL_TYPE(PorvaneRowItem, porvane_row_item, PORVANE, ROW_ITEM, GObject)
#define PORVANE_TYPE_ROW_LIST (porvane_row_list_get_type())
G_DECLARE_FINAL_TYPE(PorvaneRowList, porvane_row_list, PORVANE, ROW_LIST, GObject)
G_END_DECLS

struct _PorvaneRowItem {
  GObject parent_instance;
  porvane::Folder folder;
  porvane::Row* row;
  guint position;  // its place in the model while the model keeps it
};

G_DEFINE_TYPE(PorvaneRowItem, porvane_row_item, G_TYPE_OBJECT)

// "changed": the item now stands for another row; a widget bound to it shows the new one.
static guint row_item_changed;

static void porvane_row_item_finalize(GObject* object) {
  delete PORVANE_ROW_ITEM(object)->row;
  G_OBJECT_CLASS(porvane_row_item_parent_class)->finalize(object);
}

static void porvane_row_item_class_init(PorvaneRowItemClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = porvane_row_item_finalize;
  row_item_changed = g_signal_new("changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 0);
}

static void porvane_row_item_init(PorvaneRowItem* self) {
  self->folder = porvane::Folder::Inbox;
  self->row = new porvane::Row();
}

// ---- the rows of one folder as a list model; items are made when the view asks for them

// The items in use stay tied to their positions: when the rows change, the item at a position
// takes the new row and says so, and the list view, which finds the same item there again,
// keeps its widget and only refills it. So even a new folder costs a refill of the rows on
// screen, not new widgets.
struct RowListData {
  porvane::Folder folder = porvane::Folder::Inbox;
  std::vector<porvane::Row> rows;
  std::unordered_map<guint, PorvaneRowItem*> live;  // not owned: dropped when the item goes
};

static void forget_item(gpointer data, GObject* gone) {
  auto* d = static_cast<RowListData*>(data);
  auto it = d->live.find(reinterpret_cast<PorvaneRowItem*>(gone)->position);
  if (it != d->live.end() && G_OBJECT(it->second) == gone) d->live.erase(it);
}

struct _PorvaneRowList {
  GObject parent_instance;
  RowListData* data;
};

static void porvane_row_list_model_init(GListModelInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PorvaneRowList, porvane_row_list, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, porvane_row_list_model_init))

static GType porvane_row_list_get_item_type(GListModel*) { return PORVANE_TYPE_ROW_ITEM; }

static guint porvane_row_list_get_n_items(GListModel* model) {
  return static_cast<guint>(PORVANE_ROW_LIST(model)->data->rows.size());
}

static gpointer porvane_row_list_get_item(GListModel* model, guint position) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  if (position >= d.rows.size()) return nullptr;
  if (auto it = d.live.find(position); it != d.live.end()) return g_object_ref(it->second);
  auto* item = PORVANE_ROW_ITEM(g_object_new(PORVANE_TYPE_ROW_ITEM, nullptr));
  item->folder = d.folder;
  *item->row = d.rows[position];
  item->position = position;
  d.live.emplace(position, item);
  g_object_weak_ref(G_OBJECT(item), forget_item, &d);
  return item;
}

static void porvane_row_list_model_init(GListModelInterface* iface) {
  iface->get_item_type = porvane_row_list_get_item_type;
  iface->get_n_items = porvane_row_list_get_n_items;
  iface->get_item = porvane_row_list_get_item;
}

static void porvane_row_list_finalize(GObject* object) {
  RowListData* d = PORVANE_ROW_LIST(object)->data;
  for (auto& [position, item] : d->live) g_object_weak_unref(G_OBJECT(item), forget_item, d);
  delete d;
  G_OBJECT_CLASS(porvane_row_list_parent_class)->finalize(object);
}

static void porvane_row_list_class_init(PorvaneRowListClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = porvane_row_list_finalize;
}

static void porvane_row_list_init(PorvaneRowList* self) { self->data = new RowListData(); }

namespace porvane::gui {

GListModel* message_rows_new() { return G_LIST_MODEL(g_object_new(PORVANE_TYPE_ROW_LIST, nullptr)); }

bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  if (d.folder == folder && d.rows == rows) return false;
  const std::size_t old_n = d.rows.size();
  const std::size_t new_n = rows.size();
  std::size_t head = 0;
  std::size_t tail = 0;
  if (d.folder == folder) {
    const std::size_t both = std::min(old_n, new_n);
    while (head < both && d.rows[head] == rows[head]) ++head;
    while (tail < both - head && d.rows[old_n - 1 - tail] == rows[new_n - 1 - tail]) ++tail;
  }
  d.folder = folder;
  d.rows = rows;
  // Items in use take their position's new row; those past the end leave the model.
  for (auto it = d.live.begin(); it != d.live.end();) {
    PorvaneRowItem* item = it->second;
    if (it->first >= new_n) {
      g_object_weak_unref(G_OBJECT(item), forget_item, &d);
      item->position = GTK_INVALID_LIST_POSITION;
      it = d.live.erase(it);
      continue;
    }
    const Row& now = rows[it->first];
    ++it;
    if (item->folder != folder || *item->row != now) {
      item->folder = folder;
      *item->row = now;
      g_signal_emit(item, row_item_changed, 0);
    }
  }
  // The items at the places both lists have are the same objects, refilled above; announced are
  // the changed rows when the number stays, or else only the places added or removed at the end.
  // (Announcing every place would make the list view move all of its row widgets.)
  std::size_t from = head;
  std::size_t removed = old_n - head - tail;
  std::size_t added = new_n - head - tail;
  if (old_n != new_n) {
    from = std::max(head, std::min(old_n, new_n));
    removed = old_n - from;
    added = new_n - from;
  }
  g_list_model_items_changed(model, static_cast<guint>(from), static_cast<guint>(removed), static_cast<guint>(added));
  return true;
}

const std::vector<Row>& message_rows_rows(GListModel* model) { return PORVANE_ROW_LIST(model)->data->rows; }

Folder message_rows_folder(GListModel* model) { return PORVANE_ROW_LIST(model)->data->folder; }

std::string message_row_name(gpointer item) {
  if (!item || !PORVANE_IS_ROW_ITEM(item)) return {};
  const PorvaneRowItem* r = PORVANE_ROW_ITEM(item);
  return std::to_string(static_cast<int>(r->folder)) + "|" + r->row->id;
}

namespace {

// The parts of a row widget that binding fills.
constexpr const char* kIcon = "porvane-icon";
constexpr const char* kFrom = "porvane-from";
constexpr const char* kDate = "porvane-date";

// The title shows one line, cut with an ellipsis. A title label that wraps (the action row's
// default) asks for its height at each width, so every bound row (the list view binds up to 200)
// is measured again for the list's width after each refill; one that does not wrap shows the same
// line at a fixed height, and the rows are measured once.
void single_line_title(GtkWidget* row) {
  std::vector<GtkWidget*> todo{row};
  while (!todo.empty()) {
    GtkWidget* w = todo.back();
    todo.pop_back();
    if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "title")) {
      gtk_label_set_wrap(GTK_LABEL(w), FALSE);
      gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
      return;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) todo.push_back(c);
  }
}

void setup_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  GtkWidget* row = adw_action_row_new();
  GtkWidget* icon = gtk_image_new_from_icon_name("mail-read-symbolic");
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), icon);
  adw_action_row_set_title_lines(ADW_ACTION_ROW(row), 1);
  single_line_title(row);
  GtkWidget* from = label("", "caption");
  gtk_widget_set_valign(from, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), from);
  GtkWidget* date = label("", "caption numeric");
  gtk_widget_set_valign(date, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), date);
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  // The list item around it takes the focus and the keys (Up, Down, Enter); a list box row
  // outside a list box must never be offered the focus.
  gtk_widget_set_can_focus(row, FALSE);
  gtk_widget_set_focusable(row, FALSE);
  g_object_set_data(G_OBJECT(row), kIcon, icon);
  g_object_set_data(G_OBJECT(row), kFrom, from);
  g_object_set_data(G_OBJECT(row), kDate, date);

  // One click opens the row, as a click on a list box row did; the list view by itself opens
  // only on a double click, and a double click must not open it twice.
  GtkGesture* click = gtk_gesture_click_new();
  gobj::connect<void(GtkGestureClick*, int, double, double)>(click, "pressed",
                                                            [](GtkGestureClick* g, int n, double, double) {
                                                              if (n > 1) {
                                                                gtk_gesture_set_state(GTK_GESTURE(g),
                                                                                      GTK_EVENT_SEQUENCE_CLAIMED);
                                                              }
                                                            });
  gobj::connect<void(GtkGestureClick*, int, double, double)>(
      click, "released", [item, row](GtkGestureClick*, int n, double, double) {
        const guint position = gtk_list_item_get_position(item);
        if (n == 1 && position != GTK_INVALID_LIST_POSITION) {
          gtk_widget_activate_action(row, "list.activate-item", "u", position);
        }
      });
  gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
  gtk_list_item_set_child(item, row);
}

void fill_row(GtkWidget* row, gpointer object) {
  const PorvaneRowItem* it = PORVANE_ROW_ITEM(object);
  const Row& r = *it->row;
  // Setting an image's icon, even the same one, drops it and asks for a new size; the texts and
  // the title are compared by their setters already.
  GtkImage* icon = GTK_IMAGE(g_object_get_data(G_OBJECT(row), kIcon));
  const char* icon_name = r.unread ? "mail-unread-symbolic" : "mail-read-symbolic";
  const char* shown = gtk_image_get_icon_name(icon);
  if (!shown || std::strcmp(shown, icon_name) != 0) gtk_image_set_from_icon_name(icon, icon_name);
  std::string title = escape(r.subject.empty() ? "(no subject)" : shown::cut(r.subject));
  if (r.unread) title = "<b>" + title + "</b>";
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
  if (r.unread) {
    gtk_widget_remove_css_class(row, "dim-label");
  } else {
    gtk_widget_add_css_class(row, "dim-label");
  }
  gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(row), kFrom)), sender_text(r.from).c_str());
  gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(row), kDate)), date_text(r.at).c_str());
  gtk_widget_set_name(row, message_row_name(object).c_str());
}

constexpr const char* kChanged = "porvane-changed";

void bind_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  GtkWidget* row = gtk_list_item_get_child(item);
  gpointer object = gtk_list_item_get_item(item);
  if (!row || !object || !PORVANE_IS_ROW_ITEM(object)) return;
  fill_row(row, object);
  const gulong id = g_signal_connect_swapped(object, "changed", G_CALLBACK(+[](GtkListItem* li) {
                                               GtkWidget* r = gtk_list_item_get_child(li);
                                               gpointer o = gtk_list_item_get_item(li);
                                               if (r && o) fill_row(r, o);
                                             }),
                                             item);
  g_object_set_data(G_OBJECT(item), kChanged, GSIZE_TO_POINTER(id));
}

void unbind_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  gpointer object = gtk_list_item_get_item(item);
  const gulong id = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kChanged));
  if (object && id) g_signal_handler_disconnect(object, id);
  g_object_set_data(G_OBJECT(item), kChanged, nullptr);
}

}  // namespace

GtkListItemFactory* message_row_factory() {
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(setup_row), nullptr);
  g_signal_connect(factory, "bind", G_CALLBACK(bind_row), nullptr);
  g_signal_connect(factory, "unbind", G_CALLBACK(unbind_row), nullptr);
  return factory;
}

}  // namespace porvane::gui
