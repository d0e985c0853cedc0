#include "folder_list_views.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "labels.hpp"
#include "message_rows.hpp"

namespace porvane::gui {
namespace {

using gobj::connect;

// The wheel moves the message list by one step per frame, the sum of the notches that came since
// the last one. The list view maps a new scroll value to a row through the row heights of its last
// layout, and rows that got widgets since then count as 0 pixels high until the next one; so a
// second notch within one frame lands many rows further (at 10,000 rows, 60 quick notches ran to
// the end). After a layout every row has a height again.
void one_scroll_step_per_frame(GtkScrolledWindow* scroll) {
  struct Pending {
    double pixels = 0;
    guint tick = 0;
  };
  auto* pending = new Pending();
  g_object_set_data_full(G_OBJECT(scroll), "porvane-wheel", pending, [](gpointer p) { delete static_cast<Pending*>(p); });
  GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
  gtk_event_controller_set_propagation_phase(wheel, GTK_PHASE_CAPTURE);
  connect<gboolean(GtkEventControllerScroll*, double, double)>(
      wheel, "scroll", [scroll, pending](GtkEventControllerScroll* c, double, double dy) -> gboolean {
        const GdkModifierType state = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(c));
        if (state & GDK_SHIFT_MASK) return FALSE;  // sideways: the scrolled window's own
        // A touchpad's smooth scrolling stays the scrolled window's, so it keeps gliding on.
        if (gtk_event_controller_scroll_get_unit(c) != GDK_SCROLL_UNIT_WHEEL) return FALSE;
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(scroll);
        // The scrolled window's own step: a notch is the page height to the power 2/3.
        const double step = std::pow(gtk_adjustment_get_page_size(adj), 2.0 / 3.0);
        pending->pixels += dy * step;
        if (!pending->tick) {
          pending->tick = gtk_widget_add_tick_callback(
              GTK_WIDGET(scroll),
              [](GtkWidget* w, GdkFrameClock*, gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                GtkAdjustment* a = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w));
                gtk_adjustment_set_value(a, gtk_adjustment_get_value(a) + std::exchange(p->pixels, 0));
                p->tick = 0;
                return G_SOURCE_REMOVE;
              },
              pending, nullptr);
        }
        return TRUE;
      });
  gtk_widget_add_controller(GTK_WIDGET(scroll), wheel);
}

// Brings the model of a folder out of view up to date, one folder a turn of the main loop while
// it has nothing else to do; its list view is made first, so that even the folder's first visit
// shows a list whose rows are made.
gboolean update_a_folder_out_of_view(gpointer data) {
  auto& lists = *static_cast<FolderListViews*>(data);
  for (std::size_t f = 0; f < 3; ++f) {
    if (!lists.waiting[f]) continue;
    const FolderView folder = std::move(*std::exchange(lists.waiting[f], std::nullopt));
    folder_view(lists, static_cast<Folder>(f));
    message_rows_show(lists.models[f], folder, lists.released);
    return G_SOURCE_CONTINUE;
  }
  if (lists.drafts) {
    const std::vector<Row> drafts = std::move(*std::exchange(lists.drafts, std::nullopt));
    folder_view(lists, Folder::Drafts);
    message_rows_show_drafts(lists.models[3], drafts);
    return G_SOURCE_CONTINUE;
  }
  lists.idle = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkListView* folder_view(FolderListViews& lists, Folder folder) {
  const auto n = static_cast<std::size_t>(folder) & 3;
  if (lists.views[n]) return lists.views[n];
  // Only the rows on screen get widgets, recycled as the list scrolls, so a folder of thousands
  // costs what a screenful costs, and a refresh that changes a few rows rebinds only those. One
  // click or Enter on a row activates it.
  GtkWidget* view = gtk_list_view_new(GTK_SELECTION_MODEL(g_object_ref(lists.models[n].get())), message_row_factory());
  gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(view), TRUE);
  connect<void(GtkListView*, guint)>(view, "activate", [post = lists.post](GtkListView* v, guint position) {
    gpointer item = g_list_model_get_item(G_LIST_MODEL(gtk_list_view_get_model(v)), position);
    const std::string name = message_row_name(item);
    if (item) g_object_unref(item);
    if (auto sel = parse_row_name(name)) post(Message::MessageSelected(sel->first, std::move(sel->second)));
  });
  GtkWidget* scroll = scrolled(view);
  one_scroll_step_per_frame(GTK_SCROLLED_WINDOW(scroll));
  static const char* const kNames[4] = {"inbox", "requests", "sent", "drafts"};
  gtk_stack_add_named(lists.stack, scroll, kNames[n]);
  lists.views[n] = gobj::ref(GTK_LIST_VIEW(view));
  return GTK_LIST_VIEW(view);
}

std::size_t show_folders(FolderListViews& lists, Porvane& m) {
  // One model per folder (message_rows.hpp) with a list view of its own. The current folder's
  // changes are announced at once; one that did not change costs a comparison of two numbers.
  for (auto& r : lists.released) m.released.push_back(std::move(r));
  lists.released.clear();
  const auto n = static_cast<std::size_t>(m.folder) & 3;
  std::size_t length = 0;
  for (std::size_t f = 0; f < 4; ++f) {
    GListModel* model = lists.models[f];
    if (f == 3) {
      std::vector<Row> drafts = m.draft_rows();
      if (f == n) {
        lists.drafts.reset();
        message_rows_show_drafts(model, drafts);
        length = drafts.size();
      } else if (message_rows_shows_drafts(model, drafts)) {
        lists.drafts.reset();
      } else {
        lists.drafts = std::move(drafts);
      }
    } else {
      const FolderView& folder = m.folders[f];
      std::optional<FolderView>& waiting = lists.waiting[f];
      // A list that waited and is not shown is freed by a worker, as the model's old lists are.
      if (waiting && (f == n || waiting->rows != folder.rows)) m.released.push_back(waiting->rows);
      if (f == n) {
        waiting.reset();
        message_rows_show(model, folder, m.released);
        length = folder.length();
      } else if (message_rows_shows(model, folder) || (!folder.loaded && !lists.views[f])) {
        // (A folder not visited yet is made ready once it is read whole, not for each listing.)
        waiting.reset();
      } else if (!waiting || waiting->version != folder.version || waiting->rows != folder.rows) {
        waiting = folder;
      }
    }
    const bool opened_here = m.opened && static_cast<std::size_t>(m.opened->first) == f;
    message_rows_select(model, opened_here ? m.opened->second.id : std::string());
  }
  const bool waiting = lists.drafts || std::any_of(lists.waiting.begin(), lists.waiting.end(),
                                                   [](const auto& v) { return v.has_value(); });
  if (waiting && !lists.idle) lists.idle = g_idle_add_full(G_PRIORITY_LOW, update_a_folder_out_of_view, &lists, nullptr);
  return length;
}

}  // namespace porvane::gui
