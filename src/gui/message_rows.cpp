#include "message_rows.hpp"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gobj.hpp"
#include "render.hpp"
#include "widgets.hpp"

// ---- one message as a list item: its folder and a copy of its row

G_BEGIN_DECLS
#define PORVANE_TYPE_ROW_ITEM (porvane_row_item_get_type())
G_DECLARE_FINAL_TYPE(PorvaneRowItem, porvane_row_item, PORVANE, ROW_ITEM, GObject)
#define PORVANE_TYPE_ROW_LIST (porvane_row_list_get_type())
G_DECLARE_FINAL_TYPE(PorvaneRowList, porvane_row_list, PORVANE, ROW_LIST, GObject)
G_END_DECLS

struct RowListData;

struct _PorvaneRowItem {
  GObject parent_instance;
  porvane::Folder folder;
  porvane::Row row;
  RowListData* owner;  // the model that finds it by its id, or null once it left the model
};

G_DEFINE_TYPE(PorvaneRowItem, porvane_row_item, G_TYPE_OBJECT)

// "changed": the message's row changed (its read state, say); a widget bound to it shows it again.
static guint row_item_changed;

static void forget(PorvaneRowItem* item);

static void porvane_row_item_finalize(GObject* object) {
  auto* self = PORVANE_ROW_ITEM(object);
  forget(self);
  self->row.~Row();
  G_OBJECT_CLASS(porvane_row_item_parent_class)->finalize(object);
}

static void porvane_row_item_class_init(PorvaneRowItemClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = porvane_row_item_finalize;
  row_item_changed = g_signal_new("changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 0);
}

static void porvane_row_item_init(PorvaneRowItem* self) {
  self->folder = porvane::Folder::Inbox;
  new (&self->row) porvane::Row();
  self->owner = nullptr;
}

// ---- the messages of one folder as a list model; items are made when the view asks for them

struct RowListData {
  porvane::Folder folder = porvane::Folder::Inbox;
  std::vector<porvane::Row> rows;
  // The items in use, by message id (not owned: an item leaves when its last user drops it), so
  // that a message keeps its item while it stays in the folder. A key is the item's own id.
  std::unordered_map<std::string_view, PorvaneRowItem*> live;

  // While a change is announced in several steps, the model shows the new rows (the caller's,
  // `incoming`) up to `split` followed by the old rows from `old_from` on.
  bool stepping = false;
  const std::vector<porvane::Row>* incoming = nullptr;
  std::vector<porvane::Row> old;
  std::size_t split = 0;
  std::size_t old_from = 0;

  // The id of the selected message; empty for none.
  std::string selected;

  // Per folder, the message noted last as the first one in view, and where it was.
  std::array<std::optional<std::string>, 4> top;
  std::array<std::size_t, 4> top_hint{};

  std::size_t size() const { return stepping ? split + (old.size() - old_from) : rows.size(); }
  const porvane::Row& at(std::size_t i) const {
    if (!stepping) return rows[i];
    return i < split ? (*incoming)[i] : old[old_from + (i - split)];
  }
};

// An item that goes (its last user dropped it) leaves the model's table.
static void forget(PorvaneRowItem* item) {
  if (!item->owner) return;
  auto it = item->owner->live.find(item->row.id);
  if (it != item->owner->live.end() && it->second == item) item->owner->live.erase(it);
  item->owner = nullptr;
}

// The item of this id leaves the model (its users may keep it a while).
static void detach(RowListData& d, const std::string& id) {
  auto it = d.live.find(id);
  if (it == d.live.end()) return;
  it->second->owner = nullptr;
  d.live.erase(it);
}

struct _PorvaneRowList {
  GObject parent_instance;
  RowListData* data;
};

static void porvane_row_list_model_init(GListModelInterface* iface);
static void porvane_row_list_selection_init(GtkSelectionModelInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PorvaneRowList, porvane_row_list, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, porvane_row_list_model_init)
                            G_IMPLEMENT_INTERFACE(GTK_TYPE_SELECTION_MODEL, porvane_row_list_selection_init))

static GType porvane_row_list_get_item_type(GListModel*) { return PORVANE_TYPE_ROW_ITEM; }

static guint porvane_row_list_get_n_items(GListModel* model) {
  return static_cast<guint>(PORVANE_ROW_LIST(model)->data->size());
}

static gpointer porvane_row_list_get_item(GListModel* model, guint position) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  if (position >= d.size()) return nullptr;
  const porvane::Row& row = d.at(position);
  if (auto it = d.live.find(row.id); it != d.live.end()) return g_object_ref(it->second);
  // The list view asks for every new item of a change that removed one it follows (to find it
  // again among them), and drops most at once: an item costs one allocation and a table entry.
  auto* item = PORVANE_ROW_ITEM(g_object_new(PORVANE_TYPE_ROW_ITEM, nullptr));
  item->folder = d.folder;
  item->row = row;
  item->owner = &d;
  d.live.emplace(item->row.id, item);
  return item;
}

static void porvane_row_list_model_init(GListModelInterface* iface) {
  iface->get_item_type = porvane_row_list_get_item_type;
  iface->get_n_items = porvane_row_list_get_n_items;
  iface->get_item = porvane_row_list_get_item;
}

// The selection shows the opened message; the list view cannot change it.
static gboolean porvane_row_list_is_selected(GtkSelectionModel* model, guint position) {
  const RowListData& d = *PORVANE_ROW_LIST(model)->data;
  return !d.selected.empty() && position < d.size() && d.at(position).id == d.selected;
}

static gboolean porvane_row_list_refuse_item(GtkSelectionModel*, guint, gboolean) { return FALSE; }
static gboolean porvane_row_list_refuse_one(GtkSelectionModel*, guint) { return FALSE; }
static gboolean porvane_row_list_refuse_range(GtkSelectionModel*, guint, guint, gboolean) { return FALSE; }
static gboolean porvane_row_list_refuse_unrange(GtkSelectionModel*, guint, guint) { return FALSE; }
static gboolean porvane_row_list_refuse_all(GtkSelectionModel*) { return FALSE; }
static gboolean porvane_row_list_refuse_set(GtkSelectionModel*, GtkBitset*, GtkBitset*) { return FALSE; }

static void porvane_row_list_selection_init(GtkSelectionModelInterface* iface) {
  iface->is_selected = porvane_row_list_is_selected;
  iface->select_item = porvane_row_list_refuse_item;
  iface->unselect_item = porvane_row_list_refuse_one;
  iface->select_range = porvane_row_list_refuse_range;
  iface->unselect_range = porvane_row_list_refuse_unrange;
  iface->select_all = porvane_row_list_refuse_all;
  iface->unselect_all = porvane_row_list_refuse_all;
  iface->set_selection = porvane_row_list_refuse_set;
}

static void porvane_row_list_finalize(GObject* object) {
  RowListData* d = PORVANE_ROW_LIST(object)->data;
  for (auto& [id, item] : d->live) item->owner = nullptr;
  delete d;
  G_OBJECT_CLASS(porvane_row_list_parent_class)->finalize(object);
}

static void porvane_row_list_class_init(PorvaneRowListClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = porvane_row_list_finalize;
}

static void porvane_row_list_init(PorvaneRowList* self) { self->data = new RowListData(); }

namespace porvane::gui {
namespace {

// The position of the message noted last as first in view of the folder the model holds, or 0.
std::size_t place_of(const RowListData& d) {
  const auto f = static_cast<std::size_t>(d.folder);
  if (f >= d.top.size() || !d.top[f]) return 0;
  const std::string& id = *d.top[f];
  const std::size_t hint = d.top_hint[f];
  if (hint < d.rows.size() && d.rows[hint].id == id) return hint;
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    if (d.rows[i].id == id) return i;
  }
  return 0;
}

// Another folder replaces every item in one change. The items in use (those of the row widgets)
// take the messages that will be in view, from where the folder was left: among the new items the
// list view finds its own again, and keeps their row widgets, which show their new messages,
// instead of making about 200 new ones.
void switch_folder(GListModel* model, RowListData& d, Folder folder, const std::vector<Row>& rows) {
  const std::size_t old_n = d.rows.size();
  std::vector<PorvaneRowItem*> reused;
  reused.reserve(d.live.size());
  for (auto& [id, item] : d.live) reused.push_back(PORVANE_ROW_ITEM(g_object_ref(item)));
  d.live.clear();
  d.rows = rows;
  d.folder = folder;
  const std::size_t n = std::min(reused.size(), rows.size());
  // The list view keeps two rows above the first one in view.
  std::size_t from = place_of(d);
  from = std::min(from >= 2 ? from - 2 : 0, rows.size() - n);
  for (std::size_t j = 0; j < reused.size(); ++j) {
    PorvaneRowItem* item = reused[j];
    if (j >= n) {
      item->owner = nullptr;
      continue;
    }
    item->folder = folder;
    item->row = rows[from + j];
    item->owner = &d;
    d.live.emplace(item->row.id, item);
  }
  g_list_model_items_changed(model, 0, static_cast<guint>(old_n), static_cast<guint>(rows.size()));
  for (PorvaneRowItem* item : reused) {
    if (item->owner) g_signal_emit(item, row_item_changed, 0);
    g_object_unref(item);
  }
}

// One announced change: `removed` old rows from `old_at` give way to `added` new rows from
// `new_at`.
struct Run {
  std::size_t old_at;
  std::size_t removed;
  std::size_t new_at;
  std::size_t added;
};

// Past this many separate changes the rows between the common head and tail are announced as
// one change: each step is cheap, but a list view handles each one in full.
constexpr std::size_t kMaxRuns = 16;

// The changes that turn old[from, old_end) into rows[from, new_end), found by the ids in one
// pass: a message on both sides stays where the order allows it, one on only one side left or
// came, and one that moved leaves and comes back. Pairs of a kept message go to `kept`.
std::vector<Run> middle_runs(const std::vector<Row>& old, std::size_t old_end, const std::vector<Row>& rows,
                             std::size_t new_end, std::size_t from,
                             std::vector<std::pair<std::size_t, std::size_t>>& kept) {
  std::unordered_map<std::string_view, std::size_t> old_at;
  std::unordered_map<std::string_view, std::size_t> new_at;
  old_at.reserve(old_end - from);
  new_at.reserve(new_end - from);
  for (std::size_t i = from; i < old_end; ++i) old_at.emplace(old[i].id, i);
  for (std::size_t j = from; j < new_end; ++j) new_at.emplace(rows[j].id, j);
  std::vector<Run> runs;
  std::size_t i = from;
  std::size_t j = from;
  auto step = [&](bool remove) {
    if (runs.empty() || runs.back().old_at + runs.back().removed != i || runs.back().new_at + runs.back().added != j) {
      runs.push_back(Run{i, 0, j, 0});
    }
    if (remove) {
      ++runs.back().removed;
      ++i;
    } else {
      ++runs.back().added;
      ++j;
    }
  };
  while (i < old_end || j < new_end) {
    if (i < old_end && j < new_end && old[i].id == rows[j].id) {
      kept.emplace_back(i++, j++);
      continue;
    }
    if (i < old_end) {
      auto there = new_at.find(old[i].id);
      if (there == new_at.end() || there->second < j) {
        step(true);
        continue;
      }
    }
    if (j < new_end) {
      auto was = old_at.find(rows[j].id);
      if (was == old_at.end() || was->second < i) {
        step(false);
        continue;
      }
    }
    step(i < old_end);  // both further on the other side: the old one moved
  }
  return runs;
}

}  // namespace

GListModel* message_rows_new() { return G_LIST_MODEL(g_object_new(PORVANE_TYPE_ROW_LIST, nullptr)); }

bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  const std::size_t old_n = d.rows.size();
  const std::size_t new_n = rows.size();
  if (d.folder != folder) {
    if (old_n == 0 && new_n == 0) {
      d.folder = folder;
    } else {
      switch_folder(model, d, folder, rows);
    }
    return true;
  }

  // Within the folder: the common head and tail, then what left and came between them.
  std::vector<Run> runs;
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // (old, new) positions of a message that stays
  const std::size_t both = std::min(old_n, new_n);
  std::size_t head = 0;
  while (head < both && d.rows[head].id == rows[head].id) {
    kept.emplace_back(head, head);
    ++head;
  }
  std::size_t tail = 0;
  while (tail < both - head && d.rows[old_n - 1 - tail].id == rows[new_n - 1 - tail].id) {
    kept.emplace_back(old_n - 1 - tail, new_n - 1 - tail);
    ++tail;
  }
  if (head + tail < old_n || head + tail < new_n) {
    runs = middle_runs(d.rows, old_n - tail, rows, new_n - tail, head, kept);
    if (runs.size() > kMaxRuns) runs = {Run{head, old_n - head - tail, head, new_n - head - tail}};
  }

  // A message that stays with another row keeps its item, which shows the new row.
  std::vector<std::pair<std::size_t, std::size_t>> changed;
  for (const auto& [o, n] : kept) {
    if (d.rows[o] != rows[n]) changed.emplace_back(o, n);
  }
  if (runs.empty() && changed.empty()) return false;

  if (!runs.empty()) {
    // The messages that left and came, front to back: while one change is announced the model
    // shows the new rows before it and the old ones after it.
    d.old = std::move(d.rows);
    d.rows.clear();
    for (const auto& [o, n] : changed) d.old[o] = rows[n];
    d.incoming = &rows;
    d.stepping = true;
    d.split = 0;
    d.old_from = 0;
    for (const Run& r : runs) {
      for (std::size_t k = r.old_at; k < r.old_at + r.removed; ++k) detach(d, d.old[k].id);
      d.split = r.new_at + r.added;
      d.old_from = r.old_at + r.removed;
      g_list_model_items_changed(model, static_cast<guint>(r.new_at), static_cast<guint>(r.removed),
                                 static_cast<guint>(r.added));
    }
    d.stepping = false;
    d.incoming = nullptr;
    // The rows of the messages that stayed move over; only those that came are copied, so new
    // mail in a large folder costs what came, not the folder.
    std::vector<std::size_t> from(new_n, old_n);  // old position of each new row, or old_n
    for (const auto& [o, n] : kept) from[n] = o;
    d.rows.reserve(new_n);
    for (std::size_t n = 0; n < new_n; ++n) {
      if (from[n] < old_n) {
        d.rows.push_back(std::move(d.old[from[n]]));
      } else {
        d.rows.push_back(rows[n]);
      }
    }
    d.old = {};
  } else {
    for (const auto& [o, n] : changed) d.rows[o] = rows[n];
  }
  for (const auto& [o, n] : changed) {
    auto it = d.live.find(rows[n].id);
    if (it == d.live.end()) continue;
    // Its id, which the table's key views, keeps its characters where they are.
    Row& shown = it->second->row;
    std::string id = std::move(shown.id);
    shown = rows[n];
    shown.id = std::move(id);
    g_signal_emit(it->second, row_item_changed, 0);
  }
  return true;
}

namespace {

guint position_of(const RowListData& d, const std::string& id) {
  if (id.empty()) return GTK_INVALID_LIST_POSITION;
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    if (d.rows[i].id == id) return static_cast<guint>(i);
  }
  return GTK_INVALID_LIST_POSITION;
}

}  // namespace

void message_rows_select(GListModel* model, const std::string& id) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  if (d.selected == id) return;
  const guint was = position_of(d, d.selected);
  d.selected = id;
  const guint now = position_of(d, id);
  if (was != GTK_INVALID_LIST_POSITION) gtk_selection_model_selection_changed(GTK_SELECTION_MODEL(model), was, 1);
  if (now != GTK_INVALID_LIST_POSITION) gtk_selection_model_selection_changed(GTK_SELECTION_MODEL(model), now, 1);
}

guint message_rows_selected(GListModel* model) { return position_of(*PORVANE_ROW_LIST(model)->data, PORVANE_ROW_LIST(model)->data->selected); }

const std::vector<Row>& message_rows_rows(GListModel* model) { return PORVANE_ROW_LIST(model)->data->rows; }

Folder message_rows_folder(GListModel* model) { return PORVANE_ROW_LIST(model)->data->folder; }

void message_rows_note_top(GListModel* model, guint position) {
  RowListData& d = *PORVANE_ROW_LIST(model)->data;
  const auto f = static_cast<std::size_t>(d.folder);
  if (d.stepping || position >= d.rows.size() || f >= d.top.size()) return;
  d.top[f] = d.rows[position].id;
  d.top_hint[f] = position;
}

guint message_rows_place(GListModel* model) {
  return static_cast<guint>(place_of(*PORVANE_ROW_LIST(model)->data));
}

std::string message_row_name(gpointer item) {
  if (!item || !PORVANE_IS_ROW_ITEM(item)) return {};
  const PorvaneRowItem* r = PORVANE_ROW_ITEM(item);
  return std::to_string(static_cast<int>(r->folder)) + "|" + r->row.id;
}

namespace {

// The parts of a row widget that binding fills.
constexpr const char* kIcon = "porvane-icon";
constexpr const char* kTitle = "porvane-title";
constexpr const char* kFrom = "porvane-from";
constexpr const char* kDate = "porvane-date";
constexpr const char* kChanged = "porvane-changed";

// Row widgets whose list items went, for the next ones: a new folder replaces every item, and
// the list view makes a list item for each of about 200 of them; their rows come from here.
using RowPool = std::vector<GtkWidget*>;
constexpr std::size_t kPoolSize = 256;

GtkWidget* new_row();

void setup_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* pool = static_cast<RowPool*>(data);
  if (pool->empty()) {
    gtk_list_item_set_child(item, new_row());
    return;
  }
  GtkWidget* row = pool->back();
  pool->pop_back();
  gtk_list_item_set_child(item, row);
  g_object_unref(row);
}

void teardown_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* pool = static_cast<RowPool*>(data);
  GtkWidget* row = gtk_list_item_get_child(item);
  if (!row || pool->size() >= kPoolSize) return;
  pool->push_back(GTK_WIDGET(g_object_ref(row)));
  gtk_list_item_set_child(item, nullptr);
}

// A row: the read-state icon, the title, then the sender and the date as captions. The title is
// one line cut with an ellipsis, so every row has the height of one line and the list view
// measures a row once; activation is the list view's own (a click, Enter).
GtkWidget* new_row() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_size_request(row, -1, 50);
  gtk_widget_set_margin_start(row, 12);
  gtk_widget_set_margin_end(row, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("mail-read-symbolic");
  gtk_widget_set_margin_end(icon, 6);
  gtk_box_append(GTK_BOX(row), icon);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_label_set_single_line_mode(GTK_LABEL(title), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  gtk_widget_set_hexpand(title, TRUE);
  gtk_box_append(GTK_BOX(row), title);
  GtkWidget* from = label("", "caption");
  gtk_widget_set_valign(from, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(row), from);
  GtkWidget* date = label("", "caption numeric");
  gtk_widget_set_valign(date, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(row), date);
  g_object_set_data(G_OBJECT(row), kIcon, icon);
  g_object_set_data(G_OBJECT(row), kTitle, title);
  g_object_set_data(G_OBJECT(row), kFrom, from);
  g_object_set_data(G_OBJECT(row), kDate, date);
  return row;
}

void fill_row(GtkWidget* row, gpointer object) {
  const PorvaneRowItem* it = PORVANE_ROW_ITEM(object);
  const Row& r = it->row;
  // Setting an image's icon, even the same one, drops it and asks for a new size; so does new
  // markup. The plain texts are compared by their setters already.
  GtkImage* icon = GTK_IMAGE(g_object_get_data(G_OBJECT(row), kIcon));
  const char* icon_name = r.unread ? "mail-unread-symbolic" : "mail-read-symbolic";
  const char* shown = gtk_image_get_icon_name(icon);
  if (!shown || std::strcmp(shown, icon_name) != 0) gtk_image_set_from_icon_name(icon, icon_name);
  std::string title = escape(r.subject.empty() ? "(no subject)" : shown::cut(r.subject));
  if (r.unread) title = "<b>" + title + "</b>";
  GtkLabel* title_label = GTK_LABEL(g_object_get_data(G_OBJECT(row), kTitle));
  const char* markup = gtk_label_get_label(title_label);
  if (!markup || title != markup) gtk_label_set_markup(title_label, title.c_str());
  if (r.unread) {
    gtk_widget_remove_css_class(row, "dim-label");
  } else {
    gtk_widget_add_css_class(row, "dim-label");
  }
  gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(row), kFrom)), sender_text(r.from).c_str());
  gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(row), kDate)), date_text(r.at).c_str());
  gtk_widget_set_name(row, message_row_name(object).c_str());
}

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
  auto* pool = new RowPool();
  g_object_set_data_full(G_OBJECT(factory), "porvane-row-pool", pool, [](gpointer p) {
    auto* rows = static_cast<RowPool*>(p);
    for (GtkWidget* row : *rows) g_object_unref(row);
    delete rows;
  });
  g_signal_connect(factory, "setup", G_CALLBACK(setup_row), pool);
  g_signal_connect(factory, "teardown", G_CALLBACK(teardown_row), pool);
  g_signal_connect(factory, "bind", G_CALLBACK(bind_row), nullptr);
  g_signal_connect(factory, "unbind", G_CALLBACK(unbind_row), nullptr);
  return factory;
}

}  // namespace porvane::gui
