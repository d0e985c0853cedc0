#include "message_rows.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "labels.hpp"
#include "shown_text.hpp"

namespace porvane::gui {
namespace {

// What a model shows: the rows, with as many rows not known yet standing after the first
// `unknown_at` of them.
struct Shown {
  RowsRef rows = no_rows();
  std::size_t unknown = 0;
  std::size_t unknown_at = 0;
  std::size_t size() const { return rows->size() + unknown; }
  // Where the row at index i of `rows` stands.
  std::size_t position(std::size_t i) const { return i < unknown_at ? i : i + unknown; }
};

// A place in a model: a row of a list, or (rows null) the index-th row not known yet.
struct Place {
  const FolderRows* rows = nullptr;
  std::size_t index = 0;
};

using ItemKey = std::pair<std::string, std::uint32_t>;  // id, and which of the rows with that id

struct MessageItem;

// A model's state, shared with its items so that an item outliving the model is harmless.
struct State {
  Folder folder = Folder::Inbox;
  Shown shown;
  std::set<std::string> read_since;
  std::optional<std::uint64_t> version;  // of the folder last shown
  // While a change is announced in several steps the model shows the new list (`incoming`) up
  // to `split`, then the old one from `old_from` on.
  bool stepping = false;
  Shown incoming;
  std::size_t split = 0;
  std::size_t old_from = 0;
  // The items in use, by message, and those of rows not known yet, by their index among them.
  // An item leaves when its last user drops it.
  std::map<ItemKey, MessageItem*> live;
  std::map<std::size_t, MessageItem*> live_unknown;
  std::string selected;

  static Place place_in(const Shown& s, std::size_t i) {
    if (i < s.unknown_at) return Place{s.rows.get(), i};
    if (i < s.unknown_at + s.unknown) return Place{nullptr, i - s.unknown_at};
    return Place{s.rows.get(), i - s.unknown};
  }
  std::size_t size() const { return stepping ? split + (shown.size() - old_from) : shown.size(); }
  Place at(std::size_t i) const {
    if (!stepping) return place_in(shown, i);
    return i < split ? place_in(incoming, i) : place_in(shown, old_from + (i - split));
  }
  bool unread(const Row& r) const { return r.unread && !read_since.contains(r.id); }
};

// The item's own data: which message of which folder, for good. The item of a row not known
// yet stands for the message at its place until that message is read; it then becomes that
// message's item, so that a row in view (and in focus) is filled in where it stands.
struct MessageItem {
  GObject* object = nullptr;
  Folder folder = Folder::Inbox;
  ItemKey key;  // an empty id: a row not known yet
  std::optional<std::size_t> unknown;  // which of the rows not known yet, while it stands for one
  std::weak_ptr<State> state;
};

}  // namespace
}  // namespace porvane::gui

// ---- one message as a list item

G_BEGIN_DECLS
#define PORVANE_TYPE_MESSAGE (porvane_message_get_type())
G_DECLARE_FINAL_TYPE(PorvaneMessage, porvane_message, PORVANE, MESSAGE, GObject)
#define PORVANE_TYPE_MESSAGES (porvane_messages_get_type())
G_DECLARE_FINAL_TYPE(PorvaneMessages, porvane_messages, PORVANE, MESSAGES, GObject)
G_END_DECLS

struct _PorvaneMessage {
  GObject parent_instance;
  porvane::gui::MessageItem* data;
};

G_DEFINE_TYPE(PorvaneMessage, porvane_message, G_TYPE_OBJECT)

// "row": what the message's row shows (its read state, its texts). It is notified when that
// changes; the item itself never changes.
static GParamSpec* message_row_spec;

static void porvane_message_finalize(GObject* object) {
  porvane::gui::MessageItem* d = PORVANE_MESSAGE(object)->data;
  if (auto st = d->state.lock()) {
    if (d->unknown) {
      auto it = st->live_unknown.find(*d->unknown);
      if (it != st->live_unknown.end() && it->second == d) st->live_unknown.erase(it);
    } else {
      auto it = st->live.find(d->key);
      if (it != st->live.end() && it->second == d) st->live.erase(it);
    }
  }
  delete d;
  G_OBJECT_CLASS(porvane_message_parent_class)->finalize(object);
}

static void porvane_message_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id == 1) {
    g_value_set_pointer(value, PORVANE_MESSAGE(object)->data);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void porvane_message_class_init(PorvaneMessageClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->finalize = porvane_message_finalize;
  object->get_property = porvane_message_get_property;
  message_row_spec = g_param_spec_pointer("row", nullptr, nullptr, G_PARAM_READABLE);
  g_object_class_install_property(object, 1, message_row_spec);
}

static void porvane_message_init(PorvaneMessage* self) {
  self->data = new porvane::gui::MessageItem();
  self->data->object = G_OBJECT(self);
}

// ---- the messages of one folder as a list model

struct _PorvaneMessages {
  GObject parent_instance;
  std::shared_ptr<porvane::gui::State>* state;
};

static void porvane_messages_model_init(GListModelInterface* iface);
static void porvane_messages_selection_init(GtkSelectionModelInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PorvaneMessages, porvane_messages, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, porvane_messages_model_init)
                            G_IMPLEMENT_INTERFACE(GTK_TYPE_SELECTION_MODEL, porvane_messages_selection_init))

static porvane::gui::State& state_of(gpointer model) { return **PORVANE_MESSAGES(model)->state; }

static GType porvane_messages_get_item_type(GListModel*) { return PORVANE_TYPE_MESSAGE; }

static guint porvane_messages_get_n_items(GListModel* model) { return static_cast<guint>(state_of(model).size()); }

static gpointer porvane_messages_get_item(GListModel* model, guint position) {
  const std::shared_ptr<porvane::gui::State>& shared = *PORVANE_MESSAGES(model)->state;
  porvane::gui::State& st = *shared;
  if (position >= st.size()) return nullptr;
  const porvane::gui::Place p = st.at(position);
  if (!p.rows) {
    if (auto it = st.live_unknown.find(p.index); it != st.live_unknown.end()) return g_object_ref(it->second->object);
    auto* item = PORVANE_MESSAGE(g_object_new(PORVANE_TYPE_MESSAGE, nullptr));
    item->data->folder = st.folder;
    item->data->unknown = p.index;
    item->data->state = shared;
    st.live_unknown.emplace(p.index, item->data);
    return item;
  }
  auto* item = PORVANE_MESSAGE(g_object_new(PORVANE_TYPE_MESSAGE, nullptr));
  item->data->folder = st.folder;
  porvane::gui::ItemKey key{(*p.rows)[p.index].id, p.rows->occurrence(p.index)};
  if (auto it = st.live.find(key); it != st.live.end()) {
    g_object_unref(item);
    return g_object_ref(it->second->object);
  }
  item->data->key = std::move(key);
  item->data->state = shared;
  st.live.emplace(item->data->key, item->data);
  return item;
}

static void porvane_messages_model_init(GListModelInterface* iface) {
  iface->get_item_type = porvane_messages_get_item_type;
  iface->get_n_items = porvane_messages_get_n_items;
  iface->get_item = porvane_messages_get_item;
}

// The selection shows the opened message; the list view cannot change it.
static gboolean porvane_messages_is_selected(GtkSelectionModel* model, guint position) {
  const porvane::gui::State& st = state_of(model);
  if (st.selected.empty() || position >= st.size()) return FALSE;
  const porvane::gui::Place p = st.at(position);
  return p.rows && (*p.rows)[p.index].id == st.selected;
}

static gboolean porvane_messages_refuse_item(GtkSelectionModel*, guint, gboolean) { return FALSE; }
static gboolean porvane_messages_refuse_one(GtkSelectionModel*, guint) { return FALSE; }
static gboolean porvane_messages_refuse_range(GtkSelectionModel*, guint, guint, gboolean) { return FALSE; }
static gboolean porvane_messages_refuse_unrange(GtkSelectionModel*, guint, guint) { return FALSE; }
static gboolean porvane_messages_refuse_all(GtkSelectionModel*) { return FALSE; }
static gboolean porvane_messages_refuse_set(GtkSelectionModel*, GtkBitset*, GtkBitset*) { return FALSE; }

static void porvane_messages_selection_init(GtkSelectionModelInterface* iface) {
  iface->is_selected = porvane_messages_is_selected;
  iface->select_item = porvane_messages_refuse_item;
  iface->unselect_item = porvane_messages_refuse_one;
  iface->select_range = porvane_messages_refuse_range;
  iface->unselect_range = porvane_messages_refuse_unrange;
  iface->select_all = porvane_messages_refuse_all;
  iface->unselect_all = porvane_messages_refuse_all;
  iface->set_selection = porvane_messages_refuse_set;
}

static void porvane_messages_finalize(GObject* object) {
  delete PORVANE_MESSAGES(object)->state;
  G_OBJECT_CLASS(porvane_messages_parent_class)->finalize(object);
}

static void porvane_messages_class_init(PorvaneMessagesClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = porvane_messages_finalize;
}

static void porvane_messages_init(PorvaneMessages* self) {
  self->state = new std::shared_ptr<porvane::gui::State>(std::make_shared<porvane::gui::State>());
}

namespace porvane::gui {
namespace {

// Tells the bound widget of every live item of this id to show its row again.
void notify_id(State& st, const std::string& id) {
  std::vector<GObject*> items;
  for (auto it = st.live.lower_bound(ItemKey{id, 0}); it != st.live.end() && it->first.first == id; ++it) {
    items.push_back(G_OBJECT(g_object_ref(it->second->object)));
  }
  for (GObject* item : items) {
    g_object_notify_by_pspec(item, message_row_spec);
    g_object_unref(item);
  }
}

// Announces the change from what the model shows to `target`, as `changes` give it in places of
// the whole list (rows not known yet counted as rows): the runs of messages that left and came,
// and the messages that stayed with another row. A row not known yet that stays keeps its item:
// where a row is known at its new place the item becomes that row's message, so the list view
// keeps the row widget, its place and its focus, and only shows it again.
void announce(GListModel* model, State& st, Shown target, const RowChanges& changes) {
  // Where each item of a row not known yet goes: gone (in a run), to a row not known yet of the
  // target, or to a row of the target, whose message it becomes.
  std::vector<MessageItem*> filled;
  std::vector<std::size_t> refetch;  // places whose item must be asked for again
  std::map<std::size_t, MessageItem*> unknown_now;
  for (const auto& [index, d] : st.live_unknown) {
    const std::size_t p = st.shown.unknown_at + index;
    std::ptrdiff_t shift = 0;
    bool gone = false;
    for (const RowRun& r : changes.runs) {
      if (r.old_at > p) break;
      if (p < r.old_at + r.removed) {
        gone = true;
        break;
      }
      shift += static_cast<std::ptrdiff_t>(r.added) - static_cast<std::ptrdiff_t>(r.removed);
    }
    if (gone) {
      d->unknown.reset();
      continue;
    }
    const auto q = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + shift);
    const Place to = State::place_in(target, q);
    if (!to.rows) {
      d->unknown = to.index;
      unknown_now.emplace(to.index, d);
      continue;
    }
    ItemKey key{(*to.rows)[to.index].id, to.rows->occurrence(to.index)};
    d->unknown.reset();
    if (st.live.contains(key)) {
      refetch.push_back(q);  // the message has an item already: that one is shown there
      continue;
    }
    d->key = std::move(key);
    st.live.emplace(d->key, d);
    filled.push_back(d);
  }
  st.live_unknown = std::move(unknown_now);

  st.incoming = target;
  st.stepping = true;
  for (const RowRun& r : changes.runs) {
    st.split = r.new_at + r.added;
    st.old_from = r.old_at + r.removed;
    g_list_model_items_changed(model, static_cast<guint>(r.new_at), static_cast<guint>(r.removed),
                               static_cast<guint>(r.added));
  }
  st.stepping = false;
  st.incoming = Shown{};
  st.shown = std::move(target);
  for (std::size_t q : refetch) g_list_model_items_changed(model, static_cast<guint>(q), 1, 1);
  for (MessageItem* d : filled) {
    GObject* item = G_OBJECT(g_object_ref(d->object));
    g_object_notify_by_pspec(item, message_row_spec);
    g_object_unref(item);
  }
  for (const auto& [o, n] : changes.changed) {
    const Place at = State::place_in(st.shown, n);
    if (at.rows) notify_id(st, (*at.rows)[at.index].id);
  }
}

// Whether changes lead from a list of `from` places to one of `to`: runs in order, inside both.
bool leads(const RowChanges& changes, std::size_t from, std::size_t to) {
  std::size_t old_end = 0, new_end = 0;
  for (const RowRun& r : changes.runs) {
    if (r.old_at < old_end || r.new_at < new_end || r.new_at - new_end != r.old_at - old_end) return false;
    old_end = r.old_at + r.removed;
    new_end = r.new_at + r.added;
    if (old_end > from || new_end > to) return false;
  }
  if (to - new_end != from - old_end) return false;
  for (const auto& [o, n] : changes.changed) {
    if (o >= from || n >= to) return false;
  }
  return true;
}

// The changes between what a model shows and a target that was not made from it: found by the ids
// where every row is known on both sides, else one change of the whole list.
RowChanges changes_to(const Shown& from, const Shown& to) {
  if (from.unknown == 0 && to.unknown == 0) return diff_rows(*from.rows, *to.rows);
  RowChanges changes;
  if (from.size() != 0 || to.size() != 0) changes.runs.push_back(RowRun{0, from.size(), 0, to.size()});
  return changes;
}

}  // namespace

GListModel* message_rows_new(Folder folder) {
  auto* model = G_LIST_MODEL(g_object_new(PORVANE_TYPE_MESSAGES, nullptr));
  state_of(model).folder = folder;
  return model;
}

namespace {

Shown shown_of(const FolderView& f) { return Shown{f.rows, f.unknown(), f.unknown_from()}; }

}  // namespace

bool message_rows_shows(GListModel* model, const FolderView& f) {
  const State& st = state_of(model);
  const Shown target = shown_of(f);
  return st.version == f.version && st.shown.rows == f.rows && st.shown.unknown == target.unknown &&
         st.shown.unknown_at == target.unknown_at;
}

bool message_rows_shows_drafts(GListModel* model, const std::vector<Row>& rows) {
  return *state_of(model).shown.rows == rows;
}

bool message_rows_show(GListModel* model, const FolderView& f, std::vector<std::shared_ptr<const void>>& released) {
  if (message_rows_shows(model, f)) return false;
  State& st = state_of(model);
  Shown target = shown_of(f);
  st.version = f.version;
  bool changed = false;
  if (st.shown.rows != target.rows || st.shown.unknown != target.unknown || st.shown.unknown_at != target.unknown_at) {
    RowChanges changes;
    if (st.shown.rows == target.rows) {
      // Only the rows not known yet changed in number: at the end of their block.
      const std::size_t end = target.unknown_at + std::min(st.shown.unknown, target.unknown);
      if (st.shown.unknown_at == target.unknown_at) {
        changes.runs.push_back(RowRun{end, st.shown.unknown - (end - target.unknown_at), end,
                                      target.unknown - (end - target.unknown_at)});
      } else {
        changes = changes_to(st.shown, target);
      }
    } else if (f.base != 0 && f.base == st.shown.rows->generation() && leads(f.changes, st.shown.size(), target.size())) {
      changes = f.changes;
    } else {
      changes = changes_to(st.shown, target);
    }
    if (st.shown.rows != target.rows) released.push_back(st.shown.rows);
    announce(model, st, std::move(target), changes);
    changed = true;
  }
  // Read marks: a message marked or no longer marked since shows its read state again.
  if (st.read_since != f.read_since) {
    std::vector<std::string> flipped;
    std::set_symmetric_difference(st.read_since.begin(), st.read_since.end(), f.read_since.begin(),
                                  f.read_since.end(), std::back_inserter(flipped));
    st.read_since = f.read_since;
    for (const std::string& id : flipped) notify_id(st, id);
    changed = true;
  }
  return changed;
}

bool message_rows_show_drafts(GListModel* model, const std::vector<Row>& rows) {
  if (message_rows_shows_drafts(model, rows)) return false;
  State& st = state_of(model);
  RowsRef target = make_rows(rows);
  const RowChanges changes = diff_rows(*st.shown.rows, *target);
  announce(model, st, Shown{std::move(target), 0, rows.size()}, changes);
  return true;
}

namespace {

// Where the row of this id stands in what a model shows, or npos.
std::size_t position_of(const State& st, const std::string& id) {
  const std::size_t at = id.empty() ? FolderRows::npos : st.shown.rows->find(id);
  return at == FolderRows::npos ? at : st.shown.position(at);
}

}  // namespace

void message_rows_select(GListModel* model, const std::string& id) {
  State& st = state_of(model);
  if (st.selected == id) return;
  const std::size_t was = position_of(st, st.selected);
  st.selected = id;
  const std::size_t now = position_of(st, id);
  if (was != FolderRows::npos) gtk_selection_model_selection_changed(GTK_SELECTION_MODEL(model), static_cast<guint>(was), 1);
  if (now != FolderRows::npos) gtk_selection_model_selection_changed(GTK_SELECTION_MODEL(model), static_cast<guint>(now), 1);
}

guint message_rows_selected(GListModel* model) {
  const std::size_t at = position_of(state_of(model), state_of(model).selected);
  return at == FolderRows::npos ? GTK_INVALID_LIST_POSITION : static_cast<guint>(at);
}

Folder message_rows_folder(GListModel* model) { return state_of(model).folder; }

std::optional<Row> message_rows_row(GListModel* model, guint position) {
  const State& st = state_of(model);
  if (position >= st.size()) return std::nullopt;
  const Place p = st.at(position);
  if (!p.rows) return std::nullopt;
  Row r = (*p.rows)[p.index];
  r.unread = st.unread(r);
  return r;
}

std::string message_row_name(gpointer item) {
  if (!item || !PORVANE_IS_MESSAGE(item)) return {};
  const MessageItem* d = PORVANE_MESSAGE(item)->data;
  if (d->key.first.empty()) return {};
  return std::to_string(static_cast<int>(d->folder)) + "|" + d->key.first;
}

std::optional<std::pair<Folder, std::string>> parse_row_name(std::string_view name) {
  const std::size_t bar = name.find('|');
  if (bar != 1) return std::nullopt;
  const char d = name[0];
  if (d < '0' || d > '3') return std::nullopt;
  return std::make_pair(static_cast<Folder>(d - '0'), std::string(name.substr(2)));
}

namespace {

// The parts of a row widget that binding fills.
constexpr const char* kIcon = "porvane-icon";
constexpr const char* kTitle = "porvane-title";
constexpr const char* kFrom = "porvane-from";
constexpr const char* kDate = "porvane-date";
constexpr const char* kNotify = "porvane-notify";
// The title of a row not read yet.
constexpr const char* kLoading = "Loading\u2026";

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

// Shows the row at the list item's place; a row not known yet is empty.
void fill_row(GtkListItem* list_item) {
  GtkWidget* row = gtk_list_item_get_child(list_item);
  gpointer object = gtk_list_item_get_item(list_item);
  if (!row || !object || !PORVANE_IS_MESSAGE(object)) return;
  std::optional<Row> shown;
  const MessageItem* d = PORVANE_MESSAGE(object)->data;
  if (auto st = d->state.lock()) {
    const guint position = gtk_list_item_get_position(list_item);
    Place p = position < st->size() ? st->at(position) : Place{};
    if (p.rows && (*p.rows)[p.index].id != d->key.first) p = Place{};  // not this message's place
    if (p.rows) {
      shown = (*p.rows)[p.index];
      shown->unread = st->unread(*shown);
    }
  }
  GtkImage* icon = GTK_IMAGE(g_object_get_data(G_OBJECT(row), kIcon));
  GtkLabel* title_label = GTK_LABEL(g_object_get_data(G_OBJECT(row), kTitle));
  GtkLabel* from = GTK_LABEL(g_object_get_data(G_OBJECT(row), kFrom));
  GtkLabel* date = GTK_LABEL(g_object_get_data(G_OBJECT(row), kDate));
  gtk_widget_set_name(row, message_row_name(object).c_str());
  // Setting an image's icon, even the same one, drops it and asks for a new size; so does new
  // markup. The plain texts are compared by their setters already.
  auto show = [&](const char* icon_name, const std::string& title, bool dim) {
    const char* icon_shown = gtk_image_get_icon_name(icon);
    if (!icon_shown || std::strcmp(icon_shown, icon_name) != 0) gtk_image_set_from_icon_name(icon, icon_name);
    const char* markup = gtk_label_get_label(title_label);
    if (!markup || title != markup) gtk_label_set_markup(title_label, title.c_str());
    if (dim) {
      gtk_widget_add_css_class(row, "dim-label");
    } else {
      gtk_widget_remove_css_class(row, "dim-label");
    }
  };
  if (!shown) {
    // A row not read yet says so, dimmed and still: nothing in it moves, so a window showing
    // many of them rests.
    show("content-loading-symbolic", kLoading, true);
    gtk_label_set_text(from, "");
    gtk_label_set_text(date, "");
    return;
  }
  const Row& r = *shown;
  std::string title = escape(r.subject.empty() ? "(no subject)" : shown::cut(r.subject));
  if (r.unread) title = "<b>" + title + "</b>";
  show(r.unread ? "mail-unread-symbolic" : "mail-read-symbolic", title, !r.unread);
  gtk_label_set_text(from, sender_text(r.from).c_str());
  gtk_label_set_text(date, date_text(r.at).c_str());
}

void setup_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) { gtk_list_item_set_child(item, new_row()); }

void bind_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  gpointer object = gtk_list_item_get_item(item);
  if (!object || !PORVANE_IS_MESSAGE(object)) return;
  fill_row(item);
  const gulong id = g_signal_connect_swapped(object, "notify::row", G_CALLBACK(+[](GtkListItem* li) { fill_row(li); }),
                                             item);
  g_object_set_data(G_OBJECT(item), kNotify, GSIZE_TO_POINTER(id));
}

void unbind_row(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  gpointer object = gtk_list_item_get_item(item);
  const gulong id = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kNotify));
  if (object && id) g_signal_handler_disconnect(object, id);
  g_object_set_data(G_OBJECT(item), kNotify, nullptr);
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
