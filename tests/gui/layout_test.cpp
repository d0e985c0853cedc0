// The window's layout after start-up: the same window size gives the same sidebar width, divider
// positions and list area in every start, whether the window was resized right after it was
// mapped, at some point of the start-up, or the GUI thread was kept busy meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui_support.hpp"
#include "render.hpp"
#include "crypto.hpp"
#include "bytes_support.hpp"
#include "rows_support.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Everything the layout timers and the divider sync decide, and what follows from it.
struct Layout {
  int window_width = 0;
  int window_height = 0;
  int sidebar_width = 0;  // the root divider's position
  int sidebar_divider = 0;
  int mail_divider = 0;
  int list_width = 0;
  int list_height = 0;
  int body_height = 0;  // the reading pane under the list

  bool operator==(const Layout&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Layout& l) {
  return o << "window " << l.window_width << "x" << l.window_height << ", sidebar " << l.sidebar_width
           << ", dividers " << l.sidebar_divider << "/" << l.mail_divider << ", list " << l.list_width << "x"
           << l.list_height << ", reading pane " << l.body_height;
}

// When, during a start, the window is given its size of kWidth x kHeight (it opens at 1080 x 640
// otherwise), and whether the GUI thread is kept busy from the first layout on.
enum class Resize { AtStart, OnMap, AtFirstLayout, WhenTheDividersAgree, OnceTheSidebarHasItsWidth };

struct Start {
  const char* name;
  Resize resize;
  bool busy;
};

const Start kStarts[] = {
    {"at its size from the start", Resize::AtStart, false},
    {"resized as it is mapped", Resize::OnMap, false},
    {"resized at its first layout", Resize::AtFirstLayout, false},
    {"resized when the dividers first agree", Resize::WhenTheDividersAgree, false},
    {"resized once the sidebar has its width", Resize::OnceTheSidebarHasItsWidth, false},
    {"at its size, busy", Resize::AtStart, true},
    {"resized at its first layout, busy", Resize::AtFirstLayout, true},
    {"resized when the dividers first agree, busy", Resize::WhenTheDividersAgree, true},
    {"resized once the sidebar has its width, busy", Resize::OnceTheSidebarHasItsWidth, true},
};

struct FirstFrame {
  std::function<Layout()> layout;
  std::optional<Layout> seen;
};

// What a start does at its moments: resizes the window once, and keeps the GUI thread busy from
// the first layout on.
struct Hooks {
  GtkWindow* win;
  PorvaneWidgets* w;
  int width, height;
  Resize resize;
  bool busy;
  FirstFrame* first = nullptr;
  bool resized = false;
  gint64 busy_until = 0;
  guint busy_source = 0;

  void resize_once() {
    if (std::exchange(resized, true)) return;
    gtk_window_set_default_size(win, width, height);
  }
  // Work at default priority, 10 ms at a time, for a second and a half: timers and idle
  // callbacks run, layout and drawing wait.
  void keep_busy() {
    if (!busy || busy_source) return;
    busy_until = g_get_monotonic_time() + 1'500'000;
    busy_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Hooks*>(data);
          g_usleep(10'000);
          if (g_get_monotonic_time() < h->busy_until) return G_SOURCE_CONTINUE;
          h->busy_until = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  bool done() const { return (resize == Resize::AtStart || resized) && (!busy || (busy_source && busy_until == 0)); }
};

class LayoutTest : public ToolkitTest {
 protected:
  void TearDown() override {
    close();
    ToolkitTest::TearDown();
  }

  void close() {
    if (win) gtk_window_destroy(win);
    pump();
    w = PorvaneWidgets{};
    win = nullptr;
  }

  // Starts the window as `s` says and returns its layout once the timers have set it: the
  // window has its final size (when known), the sidebar is laid out as wide as the list area is
  // high, and both vertical dividers stand at the list area's lower edge. A start whose layout
  // never gets there fails.
  Layout start(const Start& s, int width = kWidth, int height = kHeight) {
    close();
    win = GTK_WINDOW(gtk_window_new());
    const bool now = s.resize == Resize::AtStart;
    gtk_window_set_default_size(win, now ? width : 1080, now ? height : 640);
    w = PorvaneWidgets::build(win, rec.post());
    m = Porvane{};
    m.page = Page::Mail;
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
      rows.push_back(Row{"id" + std::to_string(i), "friend@example.org", "letter " + std::to_string(i),
                         1'700'000'000 - i, i % 3 == 0});
    }
    porvane::testing::set_rows(m, 0, rows);
    render(m, w, rec.post());

    Hooks hooks{win, &w, width, height, s.resize, s.busy};
    std::vector<std::pair<gpointer, gulong>> handlers;
    const auto on = [&](gpointer instance, const char* signal, GCallback cb) {
      handlers.emplace_back(instance, g_signal_connect_swapped(instance, signal, cb, &hooks));
    };
    on(win, "map", G_CALLBACK(+[](Hooks* h) {
         if (h->resize == Resize::OnMap) h->resize_once();
       }));
    const GCallback divider_moved = G_CALLBACK(+[](Hooks* h) {
      h->keep_busy();
      const int mail = gtk_paned_get_position(h->w->mail_divider);
      if (h->resize == Resize::AtFirstLayout ||
          (h->resize == Resize::WhenTheDividersAgree && mail > 1 &&
           mail == gtk_paned_get_position(h->w->sidebar_divider))) {
        h->resize_once();
      }
    });
    on(w.mail_divider.get(), "notify::position", divider_moved);
    on(w.sidebar_divider.get(), "notify::position", divider_moved);
    on(w.root_divider.get(), "notify::position", G_CALLBACK(+[](Hooks* h) {
         if (h->resize == Resize::OnceTheSidebarHasItsWidth && gtk_paned_get_position(h->w->root_divider) > 1) {
           h->resize_once();
         }
       }));
    const auto layout = [this] { return current(); };
    // The layout of the first frame drawn.
    FirstFrame first{layout, std::nullopt};
    hooks.first = &first;
    on(win, "realize", G_CALLBACK(+[](Hooks* h) {
         g_signal_connect_swapped(gtk_widget_get_frame_clock(GTK_WIDGET(h->win)), "after-paint",
                                  G_CALLBACK(+[](FirstFrame* f) {
                                    if (!f->seen) f->seen = f->layout();
                                  }),
                                  h->first);
       }));
    gtk_window_present(win);
    const bool settled = wait_until([&] {
      const Layout l = layout();
      return hooks.done() &&
             (final.window_width == 0 ||
              (l.window_width == final.window_width && l.window_height == final.window_height)) &&
             l.sidebar_width > 1 && gtk_widget_get_width(GTK_WIDGET(w.sidebar_divider.get())) == l.sidebar_width &&
             l.sidebar_width == l.list_height && l.mail_divider == l.list_height && l.sidebar_divider == l.mail_divider;
    });
    for (auto [instance, id] : handlers) g_signal_handler_disconnect(instance, id);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_frame_clock(GTK_WIDGET(win)), &first);
    first_frame = first.seen;
    if (hooks.busy_until != 0) g_source_remove(hooks.busy_source);
    EXPECT_TRUE(settled) << s.name << ": never settled; " << layout();
    return layout();
  }

  // The layout as it is now.
  Layout current() const {
    Layout l;
    l.window_width = gtk_widget_get_width(GTK_WIDGET(win));
    l.window_height = gtk_widget_get_height(GTK_WIDGET(win));
    l.sidebar_width = gtk_paned_get_position(w.root_divider);
    l.sidebar_divider = gtk_paned_get_position(w.sidebar_divider);
    l.mail_divider = gtk_paned_get_position(w.mail_divider);
    l.list_width = gtk_widget_get_width(GTK_WIDGET(w.list_stack.get()));
    l.list_height = gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
    l.body_height = gtk_widget_get_height(GTK_WIDGET(w.detail_stack.get()));
    return l;
  }

  // Shows the model as it is now.
  void show() { render(m, w, rec.post()); }

  Recorder rec;
  GtkWindow* win = nullptr;
  PorvaneWidgets w;
  Porvane m;  // what the window shows
  Layout final;  // the window size that every start ends at, once known
  std::optional<Layout> first_frame;  // the layout the last start drew first
};

TEST_F(LayoutTest, TheSameWindowSizeGivesTheSameLayoutInEveryStart) {
  // A start at 1080 x 640 has another height than one at kWidth x kHeight, where every other
  // start ends: so a start that was resized really got its new size.
  const Layout small = start({"at 1080 x 640", Resize::AtStart, false}, 1080, 640);
  const Layout reference = start(kStarts[0]);
  ASSERT_GT(reference.sidebar_width, 100) << reference;
  ASSERT_NE(reference.window_height, small.window_height);
  final = reference;
  for (int round = 0; round < 2; ++round) {
    for (const Start& s : kStarts) {
      const Layout l = start(s);
      EXPECT_EQ(l, reference) << s.name << " (round " << round + 1 << "):\n  " << l << "\nagainst\n  " << reference;
    }
  }
}

// A window that keeps its size draws its final layout from the first frame on: never the rows
// at full width without the sidebar, nor the list area in a strip.
TEST_F(LayoutTest, TheFirstFrameShowsTheFinalLayout) {
  for (const Start& s : {kStarts[0], kStarts[5]}) {
    const Layout settled = start(s);
    ASSERT_TRUE(first_frame) << s.name;
    EXPECT_EQ(*first_frame, settled) << s.name;
  }
}

// Calls `f` after each frame the window draws.
struct EachFrame {
  GdkFrameClock* clock;
  std::function<void()> f;
  gulong id;

  EachFrame(GtkWindow* win, std::function<void()> after)
      : clock(gtk_widget_get_frame_clock(GTK_WIDGET(win))),
        f(std::move(after)),
        id(g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](EachFrame* e) { e->f(); }), this)) {}
  ~EachFrame() { g_signal_handler_disconnect(clock, id); }
  EachFrame(const EachFrame&) = delete;
  EachFrame& operator=(const EachFrame&) = delete;
};

// A fetch shows the spinner and Cancel in the status strip under the pages, and takes them away
// when it ends: the strip keeps its height, so every frame drawn before, during and after the
// fetch has the list area and both dividers where they were.
TEST_F(LayoutTest, AFetchMovesNothingAboveTheStatusStrip) {
  const Layout before = start(kStarts[0]);
  std::vector<Layout> drawn;
  EachFrame watch(win, [&] { drawn.push_back(current()); });
  const auto cancel_shown = [&] { return gtk_widget_get_mapped(w.cancel_button) && gtk_widget_get_mapped(w.spinner); };
  for (int fetch = 0; fetch < 3; ++fetch) {
    SCOPED_TRACE(fetch);
    m.fetching = true;
    show();
    ASSERT_TRUE(wait_until(cancel_shown));
    ASSERT_TRUE(next_frame(GTK_WIDGET(win), 3));
    m.fetching = false;
    show();
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(w.cancel_button); }));
    ASSERT_TRUE(next_frame(GTK_WIDGET(win), 3));
  }
  ASSERT_FALSE(drawn.empty());
  for (const Layout& l : drawn) EXPECT_EQ(l, before) << l << "\nagainst\n  " << before;
}

// While the mailbox is read, its note in the status strip stays where it is whatever the strip
// shows beside it: a fetch's Cancel and spinner, a status text, or nothing.
TEST_F(LayoutTest, TheReadingNoteStaysInPlaceWhateverTheStripShows) {
  start(kStarts[0]);
  m.refreshing = true;  // the other folders are not read yet
  ASSERT_TRUE(m.reading());
  struct Strip {
    const char* name;
    bool fetching;
    std::optional<std::string> status;
  };
  const Strip strips[] = {
      {"nothing else", false, std::nullopt},
      {"a fetch", true, std::nullopt},
      {"a status text", false, "fetched 3"},
      {"a fetch again", true, std::nullopt},
  };
  std::optional<double> first;
  for (const Strip& s : strips) {
    SCOPED_TRACE(s.name);
    m.fetching = s.fetching;
    m.status = s.status;
    show();
    ASSERT_TRUE(wait_until([&] {
      return gtk_widget_get_mapped(w.reading_note) && gtk_widget_get_mapped(w.cancel_button) == s.fetching;
    }));
    ASSERT_TRUE(next_frame(GTK_WIDGET(win), 3));
    const graphene_point_t origin{0, 0};
    graphene_point_t at;
    ASSERT_TRUE(gtk_widget_compute_point(w.reading_note, GTK_WIDGET(win), &origin, &at));
    if (!first) first = at.x;
    EXPECT_EQ(at.x, *first) << "the note at x " << at.x << " against " << *first;
  }
}

// A refresh that changes no size lays nothing out, nor does the spinner while it turns: each
// layout of the window computes its size as a toplevel again, which on X asks the server for the
// monitor's work area.
TEST_F(LayoutTest, ARefreshThatChangesNoSizeAndATurningSpinnerLayNothingOut) {
  start(kStarts[0]);
  int layouts = 0;
  const gulong counting = g_signal_connect_swapped(gtk_native_get_surface(GTK_NATIVE(win)), "compute-size",
                                                   G_CALLBACK(+[](int* n) { ++*n; }), &layouts);
  int frames = 0;
  EachFrame watch(win, [&] { ++frames; });
  const Key key = porvane::testing::key_of(3);
  const auto card = [&] {
    Snapshot shot;
    shot.who = Who{"me@host", crypto::b32(key), crypto::fingerprint(key), 2};
    shot.contacts = {Contact{"ann@host", crypto::b32(key), crypto::fingerprint(key), true, true}};
    shot.pins = {{"host", key}};
    return shot;
  };
  struct State {
    const char* name;
    std::function<void(Porvane&)> make;
    std::function<void(Porvane&)> again = [](Porvane&) {};  // before each refresh counted
  };
  const State states[] = {
      {"nothing running", [](Porvane&) {}},
      {"a fetch running", [](Porvane& p) { p.fetching = true; }},
      {"a fetch whose ticks bring nothing new", [](Porvane& p) { p.fetching = true; },
       [](Porvane& p) { porvane::testing::edit_rows(p, 0, [](std::vector<Row>&) {}); }},
      {"a status line", [](Porvane& p) { p.status = "fetched 3"; }},
      {"a message opened",
       [&](Porvane& p) {
         p.snapshot = card();
         p.opened = std::make_pair(Folder::Inbox, OpenedMsg{"id0", "ann@host", "letter", "Hello.\nBye.",
                                                            crypto::b32(key), {{"X-Tag", "1"}}, "ann@host",
                                                            1'700'000'000, true});
       }},
      {"the own card",
       [&](Porvane& p) {
         p.snapshot = card();
         p.own_selected = true;
       }},
      {"a contact's card",
       [&](Porvane& p) {
         p.snapshot = card();
         p.contact = "ann@host";
       }},
      {"a reply being written",
       [](Porvane& p) {
         p.compose = Compose{"ann@host", "Re: letter", "text", {"X-Tag: 1"}, "id0"};
         p.compose_opened = true;
       }},
      {"the settings with a key offered",
       [&](Porvane& p) {
         p.snapshot = card();
         p.page = Page::Settings;
         p.pin_offer = std::make_pair(Address{}, key);
         p.export_ = "backup text";
       }},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    m.fetching = false;
    m.status.reset();
    m.snapshot.reset();
    m.opened.reset();
    m.own_selected = false;
    m.contact.reset();
    m.compose.reset();
    m.page = Page::Mail;
    m.pin_offer.reset();
    m.export_.reset();
    s.make(m);
    show();
    // Until two refreshes and the frames after them lay nothing out. The first ones may still meet
    // what came before (the change of state, the start, a text view laying its lines out when
    // idle); a refresh or a spinner that lays the window out each time never gets there.
    const bool still = wait_until([&] {
      layouts = 0;
      for (int i = 0; i < 2; ++i) {
        s.again(m);
        show();
      }
      return next_frame(GTK_WIDGET(win), 3) && layouts == 0;
    });
    EXPECT_TRUE(still) << layouts << " layouts in the last try";
    if (m.fetching) {
      // The spinner draws its frames by itself.
      const int drawn = frames;
      EXPECT_TRUE(wait_until([&] { return frames >= drawn + 10; })) << "the spinner does not turn";
    }
  }
  g_signal_handler_disconnect(gtk_native_get_surface(GTK_NATIVE(win)), counting);
}

}  // namespace
}  // namespace porvane::gui
