#include "widgets.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "folder_list_views.hpp"
#include "message_rows.hpp"
#include "text.hpp"
#include "turning.hpp"

namespace porvane::gui {
namespace {

using gobj::connect;

// ---- small builders

GtkWidget* vbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }
GtkWidget* hbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

void add(GtkWidget* box, GtkWidget* child) { gtk_box_append(GTK_BOX(box), child); }

void margins(GtkWidget* w, int top, int bottom, int start, int end) {
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_end(w, end);
}

void margins(GtkWidget* w, int all) { margins(w, all, all, all, all); }

void classes(GtkWidget* w, std::initializer_list<const char*> names) {
  for (const char* n : names) gtk_widget_add_css_class(w, n);
}

GtkWidget* text_button(const char* text, std::initializer_list<const char*> css = {}) {
  GtkWidget* b = gtk_button_new_with_label(text);
  classes(b, css);
  return b;
}

GtkWidget* icon_button(const char* icon, std::initializer_list<const char*> css, const char* tooltip) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon);
  classes(b, css);
  gtk_widget_set_tooltip_text(b, tooltip);
  return b;
}

GtkWidget* list_box(const char* css, GtkSelectionMode mode) {
  GtkWidget* l = gtk_list_box_new();
  if (css) gtk_widget_add_css_class(l, css);
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(l), mode);
  return l;
}

GtkWidget* entry_row(const char* title) {
  GtkWidget* r = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(r), title);
  return r;
}

GtkWidget* action_row(const char* title) {
  GtkWidget* r = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(r), title);
  return r;
}

GtkWidget* group(const char* title, const char* description) {
  GtkWidget* g = adw_preferences_group_new();
  if (title) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  if (description) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
  return g;
}

GtkWidget* text_view_wrapping(int margin) {
  GtkWidget* v = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(v), margin);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(v), margin);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(v), margin);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(v), margin);
  return v;
}

// The frame of the onboarding and sign-up pages: a centred column at least 520 pixels wide.
std::pair<GtkWidget*, GtkWidget*> column_page() {
  GtkWidget* outer = vbox(0);
  gtk_widget_set_hexpand(outer, TRUE);
  gtk_widget_set_vexpand(outer, TRUE);
  GtkWidget* column = vbox(12);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(column, TRUE);  // the outer box gives the centring room only to an expanding child
  gtk_widget_set_size_request(column, 520, -1);
  add(outer, column);
  return {outer, column};
}

// A wrapping label measures its smallest width by laying its text out at this many characters'
// width; left at none, every character of a long word becomes a line of its own, and the layout
// shapes the rest of the word again for each of them.
void smallest_width(GtkWidget* label) { gtk_label_set_width_chars(GTK_LABEL(label), 16); }

// ---- wiring

void on_click(GtkWidget* button, const Post& post, Message msg) {
  connect<void(GtkButton*)>(button, "clicked", [post, msg](GtkButton*) { post(msg); });
}

template <class Make>
void on_edit(GtkWidget* editable, const Post& post, Make make) {
  connect<void(GtkEditable*)>(editable, "changed", [post, make](GtkEditable* e) {
    const char* t = gtk_editable_get_text(e);
    post(make(std::string(t ? t : "")));
  });
}

template <class Make>
void on_buffer(GtkTextBuffer* buffer, const Post& post, Make make) {
  connect<void(GtkTextBuffer*)>(buffer, "changed",
                                [post, make](GtkTextBuffer* b) { post(make(buffer_text(b))); });
}

void on_enter(GtkWidget* entry_row, const Post& post, Message msg) {
  connect<void(AdwEntryRow*)>(entry_row, "entry-activated", [post, msg](AdwEntryRow*) { post(msg); });
}

// The other divider follows, on the next turn of the main loop: setting a position while the
// first one is being allocated makes GTK paint a divider without an allocation.
void follow(GtkPaned* from, GtkPaned* to) {
  connect<void(GtkPaned*, GParamSpec*)>(from, "notify::position", [from, to](GtkPaned*, GParamSpec*) {
    gobj::idle_once([a = gobj::ref(from), b = gobj::ref(to)] {
      const int p = gtk_paned_get_position(a);
      if (p != gtk_paned_get_position(b)) gtk_paned_set_position(b, p);
    });
  });
}

// The list area is only as high as the sidebar's upper part (about 270 pixels): the empty list's
// status page is compact and its icon smaller still, so that its Fetch button fits without scrolling.
void fit_in_short_area(GtkWidget* status_page) {
  gtk_widget_add_css_class(status_page, "compact");
  gtk_widget_add_css_class(status_page, "short");
  style_display(gtk_widget_get_display(status_page), "statuspage.compact.short .icon { -gtk-icon-size: 64px; }");
}

// A spinner turns only while it is on screen: one that turns out of sight still wakes the window
// for every step of its animation.
void spin_while_shown(GtkWidget* spinner) {
  connect<void(GtkWidget*)>(spinner, "map", [](GtkWidget* s) { gtk_spinner_start(GTK_SPINNER(s)); });
  connect<void(GtkWidget*)>(spinner, "unmap", [](GtkWidget* s) { gtk_spinner_stop(GTK_SPINNER(s)); });
}

// Below this width the sidebar is out of sight: its widgets take neither focus nor the pointer, so
// that Tab and Enter never reach a button that cannot be seen.
constexpr int kCollapsedBelow = 24;

void reach_only_when_open(GtkPaned* root, GtkWidget* sidebar) {
  auto apply = [root, sidebar] {
    const bool open = gtk_paned_get_position(root) >= kCollapsedBelow;
    gtk_widget_set_can_focus(sidebar, open);
    gtk_widget_set_can_target(sidebar, open);
  };
  apply();
  connect<void(GtkPaned*, GParamSpec*)>(root, "notify::position", [apply](GtkPaned*, GParamSpec*) { apply(); });
}

// What a page that comes into view focuses: its first empty field, else its main button.
struct PageFocus {
  GtkWidget* page;
  std::vector<GtkWidget*> fields;  // editables, in order
  GtkWidget* button;
};

void focus_on_show(GtkStack* pages, std::vector<PageFocus> targets) {
  connect<void(GtkStack*, GParamSpec*)>(pages, "notify::visible-child",
                                        [targets = std::move(targets)](GtkStack* s, GParamSpec*) {
                                          GtkWidget* shown = gtk_stack_get_visible_child(s);
                                          for (const PageFocus& t : targets) {
                                            if (t.page != shown) continue;
                                            GtkWidget* target = t.button;
                                            for (GtkWidget* f : t.fields) {
                                              const char* text = gtk_editable_get_text(GTK_EDITABLE(f));
                                              if (!text || !*text) {
                                                target = f;
                                                break;
                                              }
                                            }
                                            gtk_widget_grab_focus(target);
                                          }
                                        });
}

// Enter in a page's last field does what its main button does.
void enter_activates(GtkWidget* entry_row, GtkWidget* button) {
  connect<void(AdwEntryRow*)>(entry_row, "entry-activated", [button](AdwEntryRow*) { gtk_widget_activate(button); });
}

// The seed entry keeps its text in a buffer that is never paged out and is wiped when it
// changes or goes, and keeps no undo history of what was typed.
void seed_buffer(GtkWidget* entry_row) {
  GtkEditable* delegate = gtk_editable_get_delegate(GTK_EDITABLE(entry_row));
  if (delegate && GTK_IS_TEXT(delegate)) {
    GtkEntryBuffer* buffer = gtk_password_entry_buffer_new();
    gtk_text_set_buffer(GTK_TEXT(delegate), buffer);
    g_object_unref(buffer);
  }
  gtk_editable_set_enable_undo(GTK_EDITABLE(entry_row), FALSE);
}

// The three layout timers and the state they share.
struct Timers {
  guint startup = 0;
  bool sized = false;  // the start-up poll has sized the sidebar
  guint watch = 0;
  std::set<guint> resets;
  int previous_height = 0;

  Timers() = default;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers() {
    if (startup) g_source_remove(startup);
    if (watch) g_source_remove(watch);
    for (guint id : resets) g_source_remove(id);
  }
};

// Whether a vertical divider's upper part was laid out at the divider's position (a position
// just set, or one a layout is about to clamp, has not reached the widgets yet).
bool laid_out(GtkPaned* divider) {
  GtkWidget* upper = gtk_paned_get_start_child(divider);
  if (!upper) return false;
  const int height = gtk_widget_get_height(upper) + gtk_widget_get_margin_top(upper) + gtk_widget_get_margin_bottom(upper);
  return height == gtk_paned_get_position(divider);
}

int paned_int(GtkPaned* divider, const char* property) {
  int v = 0;
  g_object_get(divider, property, &v, nullptr);
  return v;
}

// Where the two vertical dividers stand, for the timers that size the sidebar from the list area.
enum class Dividers {
  Moving,     // not yet at one position, or not yet laid out there
  Reset,      // both laid out at the position that position 1 comes to
  Elsewhere,  // both laid out at another: a change of window height scales a divider's position
};

// Position 1 comes, through the toolkit's clamping and the divider sync, to the larger of the
// two upper parts' least heights, when both dividers can stand there.
Dividers dividers(GtkPaned* sidebar, GtkPaned* mail) {
  const int p = gtk_paned_get_position(sidebar);
  if (p != gtk_paned_get_position(mail) || !laid_out(sidebar) || !laid_out(mail)) return Dividers::Moving;
  const int lowest = std::max(paned_int(sidebar, "min-position"), paned_int(mail, "min-position"));
  const int highest = std::min(paned_int(sidebar, "max-position"), paned_int(mail, "max-position"));
  if (lowest > highest || p == lowest) return Dividers::Reset;  // (a window too low has no such position)
  return Dividers::Elsewhere;
}

// Sizes the sidebar from the list area once the layout is the one that position 1 gives, and
// returns whether it did. The dividers stand elsewhere when the window's height changed after
// they were put back (the toolkit keeps a divider in proportion to its height): they are put
// back again, so that a window size always gives the same layout, however its start-up went.
bool size_sidebar(GtkWindow* window, GtkPaned* root, GtkPaned* sidebar, GtkPaned* mail, GtkWidget* list_stack,
                  int& height_seen) {
  const int h = gtk_widget_get_height(list_stack);
  if (h == 0) return false;
  switch (dividers(sidebar, mail)) {
    case Dividers::Moving: return false;
    case Dividers::Elsewhere:
      gtk_paned_set_position(mail, 1);
      gtk_paned_set_position(sidebar, 1);
      return false;
    case Dividers::Reset: break;
  }
  gtk_paned_set_position(root, h);
  // The height watch compares the window's next height with the one this layout was taken at.
  height_seen = gtk_widget_get_height(GTK_WIDGET(window));
  return true;
}

// The least height of a vertical divider's upper part.
int least_height(GtkPaned* divider) {
  int least = 0;
  gtk_widget_measure(gtk_paned_get_start_child(divider), GTK_ORIENTATION_VERTICAL, -1, &least, nullptr, nullptr,
                     nullptr);
  return least;
}

// Puts the dividers where position 1 and the divider sync bring them (both vertical ones at the
// larger least height of their upper parts, the sidebar as wide as that) before the list area is
// first drawn: its first frame shows the layout the timers then only confirm, never the rows at
// full width without the sidebar, nor the list area in a strip.
void place_dividers(GtkPaned* root, GtkPaned* sidebar, GtkPaned* mail) {
  const int p = std::max(least_height(sidebar), least_height(mail));
  if (p <= 1) return;
  gtk_paned_set_position(sidebar, p);
  gtk_paned_set_position(mail, p);
  gtk_paned_set_position(root, p);
}

std::shared_ptr<Timers> start_timers(GtkWindow* window, GtkPaned* root, GtkPaned* sidebar, GtkPaned* mail,
                                     GtkWidget* list_stack) {
  auto t = std::make_shared<Timers>();
  Timers* tp = t.get();  // the timers live exactly as long as this state
  // The list area's height is taken once the layout has settled: the two vertical dividers (each
  // follows the other on the next turn of the main loop) stand at one position, both were laid
  // out there, and it is the position they were put at. However long a busy start-up delays the
  // layout, the poll waits for it. It polls only while the list area is shown: a window that
  // shows another page (onboarding, sign-up) rests.
  connect<void(GtkWidget*)>(list_stack, "map", [weak = std::weak_ptr<Timers>(t), window, root, sidebar, mail,
                                                list_stack](GtkWidget*) {
    auto timers = weak.lock();
    if (!timers || timers->sized || timers->startup) return;
    place_dividers(root, sidebar, mail);
    Timers* tp = timers.get();
    tp->startup = gobj::timeout(50, [tp, window, root, sidebar, mail, list_stack] {
      if (!size_sidebar(window, root, sidebar, mail, list_stack, tp->previous_height)) return true;
      tp->startup = 0;
      tp->sized = true;
      return false;
    });
    // Placed so, the layout is done once the next frame is drawn: looked at then, the poll ends
    // before a divider the user moves could be taken for one still on its way.
    struct AfterFrame {
      std::weak_ptr<Timers> timers;
      GtkWindow* window;
      GtkPaned *root, *sidebar, *mail;
      GtkWidget* list_stack;
      gulong id = 0;
    };
    GdkFrameClock* clock = gtk_widget_get_frame_clock(list_stack);
    if (!clock) return;
    auto* after = new AfterFrame{weak, window, root, sidebar, mail, list_stack};
    after->id = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, AfterFrame* a) {
          auto timers = a->timers.lock();
          if (timers && timers->startup &&
              size_sidebar(a->window, a->root, a->sidebar, a->mail, a->list_stack, timers->previous_height)) {
            g_source_remove(std::exchange(timers->startup, 0));
            timers->sized = true;
          }
          g_signal_handler_disconnect(c, a->id);  // frees `a`: nothing of it is used after
        }),
        after, +[](gpointer a, GClosure*) { delete static_cast<AfterFrame*>(a); }, GConnectFlags{});
  });
  connect<void(GtkWidget*)>(list_stack, "unmap", [weak = std::weak_ptr<Timers>(t)](GtkWidget*) {
    auto timers = weak.lock();
    if (timers && timers->startup) g_source_remove(std::exchange(timers->startup, 0));
  });
  tp->watch = gobj::timeout(250, [tp, window, root, sidebar, mail, list_stack] {
    const int h = gtk_widget_get_height(GTK_WIDGET(window));
    const int previous = std::exchange(tp->previous_height, h);
    if (previous != 0 && previous != h) {
      gtk_paned_set_position(mail, 1);
      gtk_paned_set_position(sidebar, 1);
      // 200 ms later, and from then on every 50 ms until the dividers were laid out where they
      // were put: a reset never takes the height of a layout that is still to change.
      struct Reset {
        guint id = 0;
      };
      auto reset = std::make_shared<Reset>();
      auto poll = [tp, reset, window, root, sidebar, mail, list_stack] {
        if (!size_sidebar(window, root, sidebar, mail, list_stack, tp->previous_height)) return true;
        tp->resets.erase(reset->id);
        return false;
      };
      reset->id = gobj::timeout(200, [tp, reset, poll] {
        if (!poll()) return false;
        tp->resets.erase(reset->id);
        reset->id = gobj::timeout(50, poll);
        tp->resets.insert(reset->id);
        return false;
      });
      tp->resets.insert(reset->id);
    }
    return true;
  });
  return t;
}

}  // namespace

// ---- helpers shared with the refresh

GtkWidget* icon_label_button(const char* icon, const char* text, std::string_view style) {
  GtkWidget* b = gtk_button_new();
  if (style == "pill") {
    classes(b, {"pill", "suggested-action"});
  } else if (style == "accent") {
    classes(b, {"suggested-action"});
  } else if (style == "danger") {
    classes(b, {"destructive-action"});
  }
  GtkWidget* content = adw_button_content_new();
  adw_button_content_set_icon_name(ADW_BUTTON_CONTENT(content), icon);
  adw_button_content_set_label(ADW_BUTTON_CONTENT(content), text);
  gtk_button_set_child(GTK_BUTTON(b), content);
  return b;
}

std::pair<GtkWidget*, GtkWidget*> nav_row(const char* icon, const char* title) {
  GtkWidget* row = gtk_list_box_row_new();
  GtkWidget* box = hbox(12);
  margins(box, 6);
  add(box, gtk_image_new_from_icon_name(icon));
  GtkWidget* t = gtk_label_new(title);
  gtk_label_set_xalign(GTK_LABEL(t), 0);
  gtk_widget_set_hexpand(t, TRUE);
  add(box, t);
  GtkWidget* badge = label("", "caption numeric");
  gtk_widget_set_visible(badge, FALSE);
  add(box, badge);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
  return {row, badge};
}

std::string buffer_text(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* t = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out(t ? t : "");
  g_free(t);
  return out;
}

void clear_list(GtkListBox* list) {
  while (GtkListBoxRow* r = gtk_list_box_get_row_at_index(list, 0)) gtk_list_box_remove(list, GTK_WIDGET(r));
}

void clear_box(GtkBox* box) {
  while (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, c);
}

// ---- construction

PorvaneWidgets PorvaneWidgets::build(GtkWindow* window, Post post) {
  PorvaneWidgets w;
  w.window = gobj::ref(window);

  // 1. Header bar.
  GtkWidget* header = adw_header_bar_new();
  GtkWidget* title = adw_window_title_new("porvane", "");
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
  gtk_window_set_titlebar(window, header);
  w.window_title = gobj::ref(ADW_WINDOW_TITLE(title));

  // 2. Root divider.
  GtkWidget* root = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_resize_start_child(GTK_PANED(root), FALSE);
  gtk_paned_set_position(GTK_PANED(root), 1);
  gtk_window_set_child(window, root);
  w.root_divider = gobj::ref(GTK_PANED(root));

  // 3. Sidebar divider.
  GtkWidget* sidebar = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
  gtk_paned_set_position(GTK_PANED(sidebar), 1);
  gtk_paned_set_shrink_start_child(GTK_PANED(sidebar), FALSE);
  gtk_paned_set_start_child(GTK_PANED(root), sidebar);
  w.sidebar_divider = gobj::ref(GTK_PANED(sidebar));

  {  // sidebar, upper part
    GtkWidget* top = vbox(12);
    margins(top, 6, 0, 6, 6);
    GtkWidget* buttons = hbox(6);
    gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
    GtkWidget* fetch = icon_label_button("mail-send-receive-symbolic", "Fetch", "accent");
    GtkWidget* write = icon_label_button("mail-message-new-symbolic", "Write", "");
    add(buttons, fetch);
    add(buttons, write);
    add(top, buttons);
    w.fetch_button = gobj::ref(fetch);
    w.write_button = gobj::ref(write);

    GtkWidget* folders = list_box("navigation-sidebar", GTK_SELECTION_SINGLE);
    const std::array<std::pair<const char*, const char*>, 4> rows = {{
        {"folder-download-symbolic", "Inbox"},
        {"contact-new-symbolic", "Requests"},
        {"mail-send-symbolic", "Sent"},
        {"document-edit-symbolic", "Drafts"},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto [row, badge] = nav_row(rows[i].first, rows[i].second);
      gtk_list_box_append(GTK_LIST_BOX(folders), row);
      w.nav_badges[i] = gobj::ref(GTK_LABEL(badge));
      if (i == 3) {
        gtk_widget_set_visible(row, FALSE);
        w.drafts_row = gobj::ref(GTK_LIST_BOX_ROW(row));
      }
    }
    add(top, folders);
    w.folder_list = gobj::ref(GTK_LIST_BOX(folders));

    GtkWidget* spacer = label("", "");
    gtk_widget_set_vexpand(spacer, TRUE);
    add(top, spacer);

    GtkWidget* settings = list_box("navigation-sidebar", GTK_SELECTION_SINGLE);
    gtk_list_box_append(GTK_LIST_BOX(settings), nav_row("preferences-system-symbolic", "Settings").first);
    add(top, settings);
    w.settings_list = gobj::ref(GTK_LIST_BOX(settings));
    gtk_paned_set_start_child(GTK_PANED(sidebar), top);
  }

  {  // sidebar, lower part
    GtkWidget* bottom = vbox(6);
    margins(bottom, 0, 6, 6, 6);

    GtkWidget* card = gtk_button_new();
    gtk_widget_add_css_class(card, "card");
    gtk_widget_set_halign(card, GTK_ALIGN_FILL);
    gtk_widget_set_margin_top(card, 6);
    GtkWidget* card_box = vbox(0);
    gtk_widget_set_hexpand(card_box, TRUE);
    margins(card_box, 8, 8, 12, 0);
    add(card_box, label("you", "caption"));
    GtkWidget* own = label("", "mono heading");
    gtk_label_set_ellipsize(GTK_LABEL(own), PANGO_ELLIPSIZE_END);
    add(card_box, own);
    gtk_button_set_child(GTK_BUTTON(card), card_box);
    add(bottom, card);
    w.own_address = gobj::ref(GTK_LABEL(own));
    on_click(card, post, Message::OwnSelected());

    GtkWidget* contacts_head = hbox(6);
    GtkWidget* contacts_label = label("contacts", "caption");
    gtk_widget_set_hexpand(contacts_label, TRUE);
    gtk_widget_set_valign(contacts_label, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(contacts_label, 12);
    add(contacts_head, contacts_label);
    GtkWidget* import_menu = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(import_menu), "list-add-symbolic");
    classes(import_menu, {"flat", "circular"});
    gtk_widget_set_tooltip_text(import_menu, "Import a quop:// address");
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* import_list = list_box("boxed-list", GTK_SELECTION_NONE);
    gtk_widget_set_size_request(import_list, 320, -1);
    margins(import_list, 6);
    GtkWidget* import_row = entry_row("Import a quop:// address");
    GtkWidget* import_button = icon_label_button("document-open-symbolic", "Import", "accent");
    gtk_widget_set_valign(import_button, GTK_ALIGN_CENTER);
    adw_entry_row_add_suffix(ADW_ENTRY_ROW(import_row), import_button);
    gtk_list_box_append(GTK_LIST_BOX(import_list), import_row);
    gtk_popover_set_child(GTK_POPOVER(popover), import_list);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(import_menu), popover);
    add(contacts_head, import_menu);
    add(bottom, contacts_head);
    on_edit(import_row, post, [](std::string t) { return Message::ContactImportChanged(std::move(t)); });
    on_enter(import_row, post, Message::ContactImportPressed());
    on_click(import_button, post, Message::ContactImportPressed());

    GtkWidget* contacts = list_box("navigation-sidebar", GTK_SELECTION_SINGLE);
    GtkWidget* contacts_scroll = scrolled(contacts);
    gtk_widget_set_vexpand(contacts_scroll, TRUE);
    add(bottom, contacts_scroll);
    w.contact_list = gobj::ref(GTK_LIST_BOX(contacts));
    gtk_paned_set_end_child(GTK_PANED(sidebar), bottom);
  }

  // 4. Status strip.
  GtkWidget* strip = hbox(10);
  gtk_widget_add_css_class(strip, "toolbar");
  GtkWidget* spinner = nullptr;
  add(strip, turning_spinner(&spinner));
  gtk_widget_set_visible(spinner, FALSE);
  GtkWidget* status = label("", "caption");
  gtk_widget_set_hexpand(status, TRUE);
  // A text longer than the window is wide (a path, a reason) wraps: it never widens the content
  // or pushes the page aside, and all of it stays readable.
  gtk_label_set_wrap(GTK_LABEL(status), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(status), PANGO_WRAP_WORD_CHAR);
  smallest_width(status);
  add(strip, status);
  // Cancel is shown only while a fetch runs, yet the strip keeps its height meanwhile, so that a
  // fetch moves nothing above it: the button is a page of a stack, which keeps the height of its
  // highest page whichever it shows; the other page is empty and takes no width.
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* cancel_slot = gtk_stack_new();
  gtk_stack_set_hhomogeneous(GTK_STACK(cancel_slot), FALSE);
  gtk_stack_set_vhomogeneous(GTK_STACK(cancel_slot), TRUE);
  gtk_stack_add_named(GTK_STACK(cancel_slot), hbox(0), "none");
  gtk_stack_add_named(GTK_STACK(cancel_slot), cancel, "cancel");
  gtk_stack_set_visible_child_name(GTK_STACK(cancel_slot), "none");
  add(strip, cancel_slot);
  // While the mailbox is read whole: a still, dimmed note, drawn once (nothing in it moves). It
  // stands last, so that Cancel coming and going beside it never moves it.
  GtkWidget* reading = label("reading the mailbox\u2026", "caption");
  gtk_widget_add_css_class(reading, "dim-label");
  gtk_widget_set_visible(reading, FALSE);
  add(strip, reading);
  w.spinner = gobj::ref(spinner);
  w.cancel_slot = gobj::ref(GTK_STACK(cancel_slot));
  w.status_label = gobj::ref(GTK_LABEL(status));
  w.reading_note = gobj::ref(reading);
  w.cancel_button = gobj::ref(cancel);

  // 5. Content.
  GtkWidget* pages = gtk_stack_new();
  gtk_widget_set_vexpand(pages, TRUE);
  gtk_paned_set_end_child(GTK_PANED(root), content_with_bottom_bar(pages, strip));
  w.pages = gobj::ref(GTK_STACK(pages));

  // 6. Page "mail".
  {
    GtkWidget* mail = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    gtk_paned_set_position(GTK_PANED(mail), 1);
    gtk_paned_set_resize_start_child(GTK_PANED(mail), TRUE);
    gtk_paned_set_shrink_start_child(GTK_PANED(mail), FALSE);
    w.mail_divider = gobj::ref(GTK_PANED(mail));

    GtkWidget* list_stack = gtk_stack_new();
    gtk_stack_set_hhomogeneous(GTK_STACK(list_stack), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(list_stack), FALSE);
    // Each folder has its own model and its own list view (FolderListViews), so a folder switch
    // changes which list is in view and no item ever stands for another message.
    auto lists = std::make_shared<FolderListViews>();
    for (int f = 0; f < 4; ++f) {
      GListModel* rows = message_rows_new(static_cast<Folder>(f));
      w.message_models[static_cast<std::size_t>(f)] = gobj::ref(rows);
      lists->models[static_cast<std::size_t>(f)] = gobj::ref(rows);
      g_object_unref(rows);
    }
    GtkWidget* folder_stack = gtk_stack_new();
    gtk_stack_set_hhomogeneous(GTK_STACK(folder_stack), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(folder_stack), FALSE);
    gtk_stack_add_named(GTK_STACK(list_stack), folder_stack, "list");
    lists->stack = gobj::ref(GTK_STACK(folder_stack));
    lists->post = post;
    w.message_list = gobj::ref(folder_view(*lists, Folder::Inbox));
    w.folder_list_views = std::move(lists);
    // A folder whose rows are not known yet says so: it is never shown as empty meanwhile.
    GtkWidget* loading = adw_status_page_new();
    fit_in_short_area(loading);
    adw_status_page_set_title(ADW_STATUS_PAGE(loading), "Reading the mailbox\u2026");
    GtkWidget* loading_spinner = nullptr;
    GtkWidget* turning = turning_spinner(&loading_spinner);
    spin_while_shown(loading_spinner);
    gtk_widget_set_size_request(loading_spinner, 32, 32);
    gtk_widget_set_halign(turning, GTK_ALIGN_CENTER);
    adw_status_page_set_child(ADW_STATUS_PAGE(loading), turning);
    gtk_stack_add_named(GTK_STACK(list_stack), loading, "loading");
    GtkWidget* empty = adw_status_page_new();
    fit_in_short_area(empty);
    GtkWidget* empty_fetch = icon_label_button("mail-send-receive-symbolic", "Fetch", "pill");
    gtk_widget_set_halign(empty_fetch, GTK_ALIGN_CENTER);
    adw_status_page_set_child(ADW_STATUS_PAGE(empty), empty_fetch);
    gtk_stack_add_named(GTK_STACK(list_stack), empty, "empty");
    gtk_paned_set_start_child(GTK_PANED(mail), list_stack);
    w.list_stack = gobj::ref(GTK_STACK(list_stack));
    w.list_empty = gobj::ref(ADW_STATUS_PAGE(empty));
    w.list_loading = gobj::ref(ADW_STATUS_PAGE(loading));
    w.empty_fetch_button = gobj::ref(empty_fetch);

    GtkWidget* detail_stack = gtk_stack_new();
    gtk_stack_set_hhomogeneous(GTK_STACK(detail_stack), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(detail_stack), FALSE);
    GtkWidget* detail = vbox(0);
    GtkWidget* head = vbox(10);
    margins(head, 12);
    GtkWidget* title_row = hbox(6);
    GtkWidget* detail_title = label("", "subtitle");
    gtk_label_set_wrap(GTK_LABEL(detail_title), TRUE);
    smallest_width(detail_title);
    gtk_widget_set_hexpand(detail_title, TRUE);
    add(title_row, detail_title);
    GtkWidget* copy = icon_button("edit-copy-symbolic", {"flat", "circular"}, "Copy the address");
    gtk_widget_set_valign(copy, GTK_ALIGN_START);
    gtk_widget_set_visible(copy, FALSE);
    add(title_row, copy);
    GtkWidget* qr = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(qr), "send-to-symbolic");
    classes(qr, {"flat", "circular"});
    gtk_widget_set_tooltip_text(qr, "Show the address as a QR code");
    gtk_widget_set_valign(qr, GTK_ALIGN_START);
    gtk_widget_set_visible(qr, FALSE);
    GtkWidget* qr_popover = gtk_popover_new();
    GtkWidget* qr_image = gtk_image_new();
    margins(qr_image, 12);
    gtk_popover_set_child(GTK_POPOVER(qr_popover), qr_image);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(qr), qr_popover);
    add(title_row, qr);
    add(head, title_row);
    GtkWidget* meta = label("", "caption");
    gtk_label_set_wrap(GTK_LABEL(meta), TRUE);
    smallest_width(meta);
    add(head, meta);
    GtkWidget* key = label("", "caption mono");
    gtk_label_set_wrap(GTK_LABEL(key), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(key), PANGO_WRAP_WORD_CHAR);
    smallest_width(key);
    gtk_label_set_selectable(GTK_LABEL(key), TRUE);
    gtk_widget_set_visible(key, FALSE);
    add(head, key);
    add(detail, head);
    add(detail, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    GtkWidget* body = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(body), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(body), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(body), FALSE);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(body), 12);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(body), 12);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(body), 12);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(body), 12);
    GtkWidget* body_scroll = scrolled(body);
    gtk_widget_set_vexpand(body_scroll, TRUE);
    add(detail, body_scroll);
    GtkWidget* actions = hbox(6);
    gtk_widget_add_css_class(actions, "toolbar");
    add(detail, actions);
    gtk_stack_add_named(GTK_STACK(detail_stack), detail, "detail");
    GtkWidget* nothing = adw_status_page_new();
    adw_status_page_set_title(ADW_STATUS_PAGE(nothing), "No message selected");
    adw_status_page_set_description(ADW_STATUS_PAGE(nothing), "Pick a message from the list above to read it.");
    gtk_stack_add_named(GTK_STACK(detail_stack), nothing, "empty");
    gtk_paned_set_end_child(GTK_PANED(mail), detail_stack);

    w.detail_stack = gobj::ref(GTK_STACK(detail_stack));
    w.detail_title = gobj::ref(GTK_LABEL(detail_title));
    w.detail_meta = gobj::ref(GTK_LABEL(meta));
    w.detail_key = gobj::ref(GTK_LABEL(key));
    w.body_view = gobj::ref(GTK_TEXT_VIEW(body));
    w.body_buffer = gobj::ref(gtk_text_view_get_buffer(GTK_TEXT_VIEW(body)));
    // The line breaks the refresh puts into long paragraphs of a body: shown as breaks, left out of
    // every copy.
    gtk_text_buffer_create_tag(w.body_buffer, "window-break", "invisible", TRUE, nullptr);
    w.detail_actions = gobj::ref(GTK_BOX(actions));
    w.copy_button = gobj::ref(copy);
    w.qr_button = gobj::ref(qr);
    w.qr_image = gobj::ref(GTK_IMAGE(qr_image));

    gtk_stack_add_named(GTK_STACK(pages), mail, "mail");
  }

  // Page "compose".
  {
    GtkWidget* page = vbox(12);
    margins(page, 12);
    GtkWidget* fields = list_box("boxed-list", GTK_SELECTION_NONE);
    GtkWidget* to = entry_row("To");
    GtkWidget* subject = entry_row("Subject");
    gtk_list_box_append(GTK_LIST_BOX(fields), to);
    gtk_list_box_append(GTK_LIST_BOX(fields), subject);
    add(page, fields);
    GtkWidget* headers = list_box("boxed-list", GTK_SELECTION_NONE);
    add(page, headers);
    GtkWidget* add_header = text_button("+ header", {"flat"});
    gtk_widget_set_halign(add_header, GTK_ALIGN_START);
    add(page, add_header);
    GtkWidget* body = text_view_wrapping(8);
    GtkWidget* body_scroll = scrolled(body);
    gtk_widget_add_css_class(body_scroll, "card");
    gtk_widget_set_vexpand(body_scroll, TRUE);
    add(page, body_scroll);
    GtkWidget* bar = hbox(6);
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    GtkWidget* cancel_compose = text_button("Cancel", {"flat"});
    add(bar, cancel_compose);
    GtkWidget* send = gtk_button_new();
    gtk_widget_add_css_class(send, "suggested-action");
    GtkWidget* send_content = adw_button_content_new();
    adw_button_content_set_icon_name(ADW_BUTTON_CONTENT(send_content), "mail-send-symbolic");
    adw_button_content_set_label(ADW_BUTTON_CONTENT(send_content), "Send");
    gtk_button_set_child(GTK_BUTTON(send), send_content);
    add(bar, send);
    add(page, bar);
    gtk_stack_add_named(GTK_STACK(pages), page, "compose");

    w.compose_to = gobj::ref(ADW_ENTRY_ROW(to));
    w.compose_subject = gobj::ref(ADW_ENTRY_ROW(subject));
    w.compose_headers = gobj::ref(GTK_LIST_BOX(headers));
    w.compose_body = gobj::ref(gtk_text_view_get_buffer(GTK_TEXT_VIEW(body)));
    w.compose_body_view = gobj::ref(body);
    w.send_content = gobj::ref(ADW_BUTTON_CONTENT(send_content));

    on_edit(to, post, [](std::string t) { return Message::ComposeToChanged(std::move(t)); });
    on_edit(subject, post, [](std::string t) { return Message::ComposeSubjectChanged(std::move(t)); });
    on_buffer(w.compose_body, post, [](std::string t) { return Message::ComposeBodyChanged(std::move(t)); });
    on_click(add_header, post, Message::ComposeHeaderAdded());
    on_click(cancel_compose, post, Message::ComposeClosed());
    on_click(send, post, Message::SendPressed());
  }

  // Page "settings".
  {
    GtkWidget* page = adw_preferences_page_new();
    auto add_group = [page](GtkWidget* g) { adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(g)); };

    // Identity.
    GtkWidget* identity = group("Identity", nullptr);
    GtkWidget* identity_suffix = hbox(6);
    GtkWidget* learn = text_button("Learn key");
    GtkWidget* rotate = icon_label_button("view-refresh-symbolic", "Rotate", "");
    add(identity_suffix, learn);
    add(identity_suffix, rotate);
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(identity), identity_suffix);
    const std::array<const char*, 4> names = {"Address", "Key", "Fingerprint", "Rotations"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      GtkWidget* row = action_row(names[i]);
      GtkWidget* value = label("", "mono dim");
      gtk_label_set_selectable(GTK_LABEL(value), TRUE);
      gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
      gtk_label_set_max_width_chars(GTK_LABEL(value), 48);
      gtk_widget_set_valign(value, GTK_ALIGN_CENTER);
      adw_action_row_add_suffix(ADW_ACTION_ROW(row), value);
      adw_preferences_group_add(ADW_PREFERENCES_GROUP(identity), row);
      w.identity_values[i] = gobj::ref(GTK_LABEL(value));
    }
    add_group(identity);
    on_click(learn, post, Message::SettingsLearnKey());
    on_click(rotate, post, Message::RotatePressed());

    // Server key offered.
    GtkWidget* offered = group("Server key offered", nullptr);
    gtk_widget_set_visible(offered, FALSE);
    GtkWidget* offer_row = action_row("");
    gtk_widget_add_css_class(offer_row, "monospace");
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(offer_row), 2);
    GtkWidget* discard = text_button("Discard");
    gtk_widget_set_valign(discard, GTK_ALIGN_CENTER);
    GtkWidget* pin = text_button("Pin", {"suggested-action"});
    gtk_widget_set_valign(pin, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(offer_row), discard);
    adw_action_row_add_suffix(ADW_ACTION_ROW(offer_row), pin);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(offered), offer_row);
    add_group(offered);
    w.pin_offer_group = gobj::ref(ADW_PREFERENCES_GROUP(offered));
    w.pin_offer_row = gobj::ref(ADW_ACTION_ROW(offer_row));
    on_click(pin, post, Message::PinAccept());
    on_click(discard, post, Message::PinDiscard());

    // Server keys.
    GtkWidget* pins = group("Server keys", nullptr);
    add_group(pins);
    w.pins_group = gobj::ref(ADW_PREFERENCES_GROUP(pins));

    // Network.
    GtkWidget* network = group("Network", nullptr);
    w.timeout_row = make_timeout_row("Timeout", "Seconds before a network call gives up");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(network), w.timeout_row.row);
    add_group(network);
    connect_timeout_changed(w.timeout_row, [post](double v) {
      const double whole = std::trunc(v);
      const unsigned long long n = whole > 0 ? static_cast<unsigned long long>(whole) : 0;
      post(Message::TimeoutChanged(std::to_string(n)));
    });

    // Backup.
    GtkWidget* backup = group("Backup",
                              "Sealed to a key derived from the seed, so it restores only where this\n"
                              "                 identity already lives. The seed itself is never in the file.");
    GtkWidget* backup_suffix = hbox(6);
    GtkWidget* copy_backup = icon_button("edit-copy-symbolic", {"flat", "circular"}, "Copy the backup");
    gtk_widget_set_valign(copy_backup, GTK_ALIGN_CENTER);
    GtkWidget* export_button = icon_label_button("document-save-symbolic", "Export", "");
    gtk_widget_set_valign(export_button, GTK_ALIGN_CENTER);
    add(backup_suffix, copy_backup);
    add(backup_suffix, export_button);
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(backup), backup_suffix);
    GtkWidget* export_label = label("", "mono caption");
    gtk_label_set_wrap(GTK_LABEL(export_label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(export_label), PANGO_WRAP_CHAR);
    gtk_label_set_selectable(GTK_LABEL(export_label), TRUE);
    GtkWidget* export_scroll = scrolled(export_label);
    gtk_widget_add_css_class(export_scroll, "card");
    gtk_widget_set_size_request(export_scroll, -1, 72);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(backup), export_scroll);
    add_group(backup);
    w.export_text = gobj::ref(GTK_LABEL(export_label));
    on_click(copy_backup, post, Message::CopyExport());
    on_click(export_button, post, Message::ExportPressed());

    // Restore.
    GtkWidget* restore = group("Restore", "Paste a tirra backup to restore the contacts, pins and mail it carries.");
    GtkWidget* restore_view = text_view_wrapping(8);
    gtk_widget_add_css_class(restore_view, "monospace");
    GtkWidget* restore_scroll = scrolled(restore_view);
    gtk_widget_add_css_class(restore_scroll, "card");
    gtk_widget_set_size_request(restore_scroll, -1, 96);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(restore), restore_scroll);
    GtkWidget* restore_button = icon_label_button("document-open-symbolic", "Restore", "");
    gtk_widget_set_halign(restore_button, GTK_ALIGN_END);
    gtk_widget_set_margin_top(restore_button, 6);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(restore), restore_button);
    add_group(restore);
    on_buffer(gtk_text_view_get_buffer(GTK_TEXT_VIEW(restore_view)), post,
              [](std::string t) { return Message::ImportBodyChanged(std::move(t)); });
    on_click(restore_button, post, Message::ImportPressed());

    gtk_stack_add_named(GTK_STACK(pages), page, "settings");
  }

  // What each onboarding and sign-up page focuses when it comes into view.
  std::vector<PageFocus> page_focus;

  // Page "onboard".
  {
    auto [outer, column] = column_page();
    GtkWidget* name = label("porvane", "title");
    gtk_widget_set_halign(name, GTK_ALIGN_CENTER);
    add(column, name);
    GtkWidget* tagline = label("voviviza: one seed, sealed mail, five operations", "dim");
    gtk_widget_set_halign(tagline, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_bottom(tagline, 12);
    add(column, tagline);
    GtkWidget* create = text_button("Create an identity", {"pill", "suggested-action"});
    GtkWidget* restore = text_button("Restore from a seed", {"pill"});
    add(column, create);
    add(column, restore);
    on_click(create, post, Message::OnboardCreate());
    on_click(restore, post, Message::OnboardRestore());
    gtk_stack_add_named(GTK_STACK(pages), outer, "onboard");
    page_focus.push_back({outer, {}, create});
  }

  // Page "onboard-created".
  {
    auto [outer, column] = column_page();
    add(column, label("Write this seed down", "subtitle"));
    add(column, label("It is the only secret, and it is shown once.", "dim"));
    GtkWidget* card = hbox(0);
    gtk_widget_add_css_class(card, "card");
    GtkWidget* seed = label("", "mono subtitle");
    gtk_label_set_selectable(GTK_LABEL(seed), TRUE);
    gtk_label_set_wrap(GTK_LABEL(seed), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(seed), PANGO_WRAP_CHAR);
    gtk_widget_set_hexpand(seed, TRUE);
    margins(seed, 12);
    add(card, seed);
    add(column, card);
    GtkWidget* saved = text_button("I saved it", {"pill", "suggested-action"});
    GtkWidget* back = text_button("Back", {"pill"});
    add(column, saved);
    add(column, back);
    w.seed_label = gobj::ref(GTK_LABEL(seed));
    on_click(saved, post, Message::OnboardSeedSaved());
    on_click(back, post, Message::OnboardBack());
    gtk_stack_add_named(GTK_STACK(pages), outer, "onboard-created");
    page_focus.push_back({outer, {}, saved});
  }

  // Page "onboard-restore".
  {
    auto [outer, column] = column_page();
    add(column, label("Restore from a seed", "subtitle"));
    GtkWidget* list = list_box("boxed-list", GTK_SELECTION_NONE);
    GtkWidget* seed_row = entry_row("Seed — 32 bytes, base32 or hex");
    seed_buffer(seed_row);
    gtk_list_box_append(GTK_LIST_BOX(list), seed_row);
    add(column, list);
    GtkWidget* restore = text_button("Restore", {"pill", "suggested-action"});
    GtkWidget* back = text_button("Back", {"pill"});
    add(column, restore);
    add(column, back);
    on_edit(seed_row, post, [](std::string t) { return Message::OnboardSeedChanged(std::move(t)); });
    on_enter(seed_row, post, Message::OnboardRestoreFromSeed());
    on_click(restore, post, Message::OnboardRestoreFromSeed());
    on_click(back, post, Message::OnboardBack());
    gtk_stack_add_named(GTK_STACK(pages), outer, "onboard-restore");
    w.seed_entry = gobj::ref(seed_row);
    page_focus.push_back({outer, {seed_row}, restore});
  }

  // Page "signup".
  {
    auto [outer, column] = column_page();
    add(column, label("Set up the address", "subtitle"));
    GtkWidget* form =
        group(nullptr, "The invite token and server key are only needed when the operator published them.");
    GtkWidget* user = entry_row("User");
    GtkWidget* host = entry_row("Host");
    GtkWidget* invite = entry_row("Invite token");
    GtkWidget* key = entry_row("Server key");
    for (GtkWidget* r : {user, host, invite, key}) adw_preferences_group_add(ADW_PREFERENCES_GROUP(form), r);
    add(column, form);
    GtkWidget* learn = text_button("Learn the server key and pin what it presents");
    add(column, learn);
    GtkWidget* offer_list = list_box("boxed-list", GTK_SELECTION_NONE);
    gtk_widget_set_visible(offer_list, FALSE);
    GtkWidget* offer_row = action_row("Server key offered");
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(offer_row), 2);
    GtkWidget* discard = text_button("Discard");
    gtk_widget_set_valign(discard, GTK_ALIGN_CENTER);
    GtkWidget* pin = text_button("Pin", {"suggested-action"});
    gtk_widget_set_valign(pin, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(offer_row), discard);
    adw_action_row_add_suffix(ADW_ACTION_ROW(offer_row), pin);
    gtk_list_box_append(GTK_LIST_BOX(offer_list), offer_row);
    add(column, offer_list);
    GtkWidget* reg = text_button("Register", {"pill", "suggested-action"});
    GtkWidget* recall = text_button("I already have this address", {"pill"});
    GtkWidget* back = text_button("Back", {"flat"});
    gtk_widget_set_visible(back, FALSE);
    add(column, reg);
    add(column, recall);
    add(column, back);
    w.signup_offer_list = gobj::ref(offer_list);
    w.signup_offer_row = gobj::ref(ADW_ACTION_ROW(offer_row));
    w.signup_back = gobj::ref(back);

    on_edit(user, post, [](std::string t) { return Message::SignupUserChanged(std::move(t)); });
    on_edit(host, post, [](std::string t) { return Message::SignupHostChanged(std::move(t)); });
    on_edit(invite, post, [](std::string t) { return Message::SignupInviteChanged(std::move(t)); });
    on_edit(key, post, [](std::string t) { return Message::SignupKeyChanged(std::move(t)); });
    on_click(learn, post, Message::SignupLearnKey());
    on_click(pin, post, Message::PinAccept());
    on_click(discard, post, Message::PinDiscard());
    on_click(reg, post, Message::SignupRegister());
    on_click(recall, post, Message::SignupRecall());
    on_click(back, post, Message::SignupBack());
    gtk_stack_add_named(GTK_STACK(pages), outer, "signup");
    enter_activates(key, reg);
    page_focus.push_back({outer, {user, host, invite, key}, reg});
  }

  // Signals of the widgets held in the record.
  on_click(w.fetch_button, post, Message::FetchPressed());
  on_click(w.empty_fetch_button, post, Message::FetchPressed());
  on_click(w.write_button, post, Message::ComposePressed());
  on_click(w.cancel_button, post, Message::FetchCancelled());
  connect<void(GtkListBox*, GtkListBoxRow*)>(w.folder_list.get(), "row-activated",
                                              [post](GtkListBox*, GtkListBoxRow* row) {
                                                const int i = gtk_list_box_row_get_index(row);
                                                if (i >= 0 && i <= 3) post(Message::GotoMail(static_cast<Folder>(i)));
                                              });
  connect<void(GtkListBox*, GtkListBoxRow*)>(w.settings_list.get(), "row-activated",
                                              [post](GtkListBox*, GtkListBoxRow*) { post(Message::Goto(Page::Settings)); });
  connect<void(GtkListBox*, GtkListBoxRow*)>(w.contact_list.get(), "row-activated",
                                              [post](GtkListBox*, GtkListBoxRow* row) {
                                                const char* n = gtk_widget_get_name(GTK_WIDGET(row));
                                                post(Message::ContactSelected(n ? n : ""));
                                              });
  // The link is always reported as handled: its target is a sender's address, never to be opened.
  connect<gboolean(GtkLabel*, const char*)>(w.detail_meta.get(), "activate-link",
                                            [post](GtkLabel*, const char* uri) -> gboolean {
                                              post(Message::ContactSelected(uri ? uri : ""));
                                              return TRUE;
                                            });
  connect<void(GtkButton*)>(w.copy_button.get(), "clicked", [texts = w.pane_texts](GtkButton*) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), texts->title.c_str());
  });
  // Copying selected header lines takes the whole of each value whose cut the selection holds.
  connect<void(GtkLabel*)>(w.detail_key.get(), "copy-clipboard", [texts = w.pane_texts](GtkLabel* l) {
    int from = 0, to = 0;
    if (!gtk_label_get_selection_bounds(l, &from, &to)) return;
    g_signal_stop_emission_by_name(l, "copy-clipboard");
    const std::string text = shown::full_of(texts->headers, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(l)), text.c_str());
  });
  follow(w.mail_divider, w.sidebar_divider);
  follow(w.sidebar_divider, w.mail_divider);
  reach_only_when_open(w.root_divider, GTK_WIDGET(w.sidebar_divider.get()));
  focus_on_show(w.pages, std::move(page_focus));

  w.timers = start_timers(window, w.root_divider, w.sidebar_divider, w.mail_divider, GTK_WIDGET(w.list_stack.get()));
  return w;
}

}  // namespace porvane::gui
