#pragma once
// Shared by the window tests: toolkit start-up (once per process, only when a test needs it), a
// log writer that records every warning so a test can fail on it, main-loop pumping, and finding
// widgets in the tree by what they show.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <memory>

#include "app.hpp"
#include "model.hpp"

namespace porvane::testing::gui {

inline std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

inline std::vector<std::string>& warnings() {
  static std::vector<std::string> w;
  return w;
}

// While set, warnings are recorded but not printed (a test that provokes one on purpose).
inline std::atomic<bool>& expecting_warnings() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline GLogWriterOutput record_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string domain, message;
    for (gsize i = 0; i < n; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0) continue;  // only text fields
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    std::lock_guard lock(log_mutex());
    warnings().push_back(domain + ": " + message);
    if (expecting_warnings()) return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

// Starts GTK and libadwaita once; false without a display.
inline bool toolkit() {
  static const bool ok = [] {
    g_log_set_writer_func(record_log, nullptr, nullptr);
    if (!gtk_init_check()) return false;
    adw_init();
    return true;
  }();
  return ok;
}

// Runs everything the main loop has ready.
inline void pump() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// How long a window test waits for a state before it fails. Generous: a machine busy with other
// work, or a sanitized build, can be many times slower than an idle one, and a state that comes
// ends the wait at once.
inline constexpr int kPatience = 30000;

// Runs the main loop for a while. Only for a check that nothing happens (a timer that must not
// fire): a state that should come is waited for with wait_until.
inline void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

// Runs the main loop until the condition holds or the time is up; false when it never held.
inline bool wait_until(const std::function<bool()>& done, int ms = kPatience) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// The same, under its older name.
inline bool pump_until(const std::function<bool()>& done, int ms = kPatience) { return wait_until(done, ms); }

// Until the window holding this widget has drawn `count` more frames: whatever was queued before
// (a size, the rows of a list view, a scroll) has then been laid out. The window must be shown;
// the first frame of a window just presented comes once the display has mapped it.
inline bool next_frame(GtkWidget* w, int count = 1) {
  if (!wait_until([w] { return gtk_widget_get_realized(w); })) return false;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
  if (!clock) return false;
  int painted = 0;
  const gulong id = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &painted);
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const int before = painted;
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
    ok = wait_until([&] { return painted > before; });
  }
  g_signal_handler_disconnect(clock, id);
  return ok;
}

// Activates a widget as Enter or the space bar would. A button answers with "clicked" only after
// showing itself pressed for a moment (a timer): this waits for that click. False when it never
// came.
inline bool activate(GtkWidget* w) {
  if (!GTK_IS_BUTTON(w)) return gtk_widget_activate(w);
  bool clicked = false;
  const gulong id = g_signal_connect_swapped(w, "clicked", G_CALLBACK(+[](bool* c) { *c = true; }), &clicked);
  const bool ok = gtk_widget_activate(w) && wait_until([&] { return clicked; });
  g_signal_handler_disconnect(w, id);
  return ok;
}

// The text on the display's clipboard, read as another program would: the read finishes on the
// main loop. Nothing when it fails or does not finish.
inline std::optional<std::string> clipboard_text() {
  struct Read {
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback, which may come after a wait that gave up.
  auto read = std::make_shared<Read>();
  gdk_clipboard_read_text_async(
      gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Read>> r(static_cast<std::shared_ptr<Read>*>(data));
        char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, nullptr);
        if (t) (*r)->text = t;
        g_free(t);
        (*r)->done = true;
      },
      new std::shared_ptr<Read>(read));
  wait_until([&] { return read->done; });
  return read->text;
}

// Runs the application's tasks on the worker pool and counts those that have not finished, so
// that a test can wait until every task has posted its result.
class CountingExecutor : public porvane::Executor {
 public:
  void submit(std::function<void()> job) override {
    ++*running_;
    pool_.submit([running = running_, job = std::move(job)] {
      job();
      --*running;
    });
  }
  int running() const { return running_->load(); }

 private:
  porvane::gui::PoolExecutor pool_;
  // Shared with the jobs, which may outlive the executor.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// A test that needs the toolkit: skipped without a display; fails on any warning it caused.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Warnings printed while the toolkit started count against the first test.
    if (!toolkit()) GTEST_SKIP() << "no display: run under xvfb-run";
  }
  void TearDown() override {
    pump();
    std::lock_guard lock(log_mutex());
    for (const std::string& w : warnings()) ADD_FAILURE() << "warning: " << w;
    warnings().clear();
  }
};

// The whole application on a configuration directory, in a shown window of the default size.
class AppWindowTest : public ToolkitTest {
 protected:
  void TearDown() override {
    close();
    ToolkitTest::TearDown();
  }

  // Starts it, closing one started before.
  void start(const std::filesystem::path& dir) {
    close();
    win = porvane::gui::init_root();
    tasks = std::make_shared<CountingExecutor>();
    auto made = porvane::gui::App::init(dir, win, tasks);
    ASSERT_TRUE(made) << made.failure();
    app = made.value();
    gtk_window_present(win);
  }

  void close() {
    if (app) app->shutdown();
    if (win) gtk_window_destroy(win);
    pump();
    app.reset();
    win = nullptr;
  }

  // Until everything posted so far is handled: no task running, no result or message waiting,
  // no fetch running; then until the window has drawn it (a page shown, its sizes, its focus order).
  // Fails the test when that does not come. A state that follows later by itself (a layout timer,
  // such as the sidebar width) is waited for by the test with wait_until.
  void settle() {
    const bool quiet = wait_until([&] { return tasks->running() == 0 && app->inbox()->size() == 0 && !app->model().fetching; });
    EXPECT_TRUE(quiet) << "still running after " << kPatience << " ms: " << tasks->running() << " tasks, "
                       << app->inbox()->size() << " items in the inbox, fetching " << app->model().fetching;
    if (gtk_widget_get_visible(GTK_WIDGET(win))) {
      EXPECT_TRUE(next_frame(GTK_WIDGET(win))) << "no frame drawn within " << kPatience << " ms";
    }
  }

  GtkWindow* win = nullptr;
  std::shared_ptr<porvane::gui::App> app;
  std::shared_ptr<CountingExecutor> tasks;
};

// ---- the tree

inline void walk(GtkWidget* w, const std::function<void(GtkWidget*)>& f) {
  f(w);
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c, f);
}

inline std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  std::vector<GtkWidget*> out;
  walk(root, [&](GtkWidget* w) {
    if (match(w)) out.push_back(w);
  });
  return out;
}

// What a button shows: its label, or the label of its button content.
inline std::string button_text(GtkWidget* w) {
  if (!GTK_IS_BUTTON(w)) return {};
  if (const char* l = gtk_button_get_label(GTK_BUTTON(w))) return l;
  GtkWidget* child = gtk_button_get_child(GTK_BUTTON(w));
  if (child && ADW_IS_BUTTON_CONTENT(child)) {
    const char* l = adw_button_content_get_label(ADW_BUTTON_CONTENT(child));
    return l ? l : "";
  }
  return {};
}

inline std::string button_icon(GtkWidget* w) {
  if (!GTK_IS_BUTTON(w)) return {};
  GtkWidget* child = gtk_button_get_child(GTK_BUTTON(w));
  if (child && ADW_IS_BUTTON_CONTENT(child)) {
    const char* i = adw_button_content_get_icon_name(ADW_BUTTON_CONTENT(child));
    return i ? i : "";
  }
  const char* i = gtk_button_get_icon_name(GTK_BUTTON(w));
  return i ? i : "";
}

inline std::string row_title(GtkWidget* w) {
  if (!ADW_IS_PREFERENCES_ROW(w)) return {};
  const char* t = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w));
  return t ? t : "";
}

inline std::string row_subtitle(GtkWidget* w) {
  if (!ADW_IS_ACTION_ROW(w)) return {};
  const char* t = adw_action_row_get_subtitle(ADW_ACTION_ROW(w));
  return t ? t : "";
}

inline std::string label_text(GtkWidget* w) {
  const char* t = gtk_label_get_text(GTK_LABEL(w));
  return t ? t : "";
}

// The one button showing this text (fails the test when there is not exactly one).
inline GtkWidget* button(GtkWidget* root, std::string_view text) {
  auto found = find_all(root, [&](GtkWidget* w) { return GTK_IS_BUTTON(w) && button_text(w) == text; });
  EXPECT_EQ(found.size(), 1u) << "buttons showing \"" << text << "\"";
  return found.empty() ? nullptr : found[0];
}

inline GtkWidget* button_with_tooltip(GtkWidget* root, std::string_view tip) {
  auto found = find_all(root, [&](GtkWidget* w) {
    const char* t = gtk_widget_get_tooltip_text(w);
    return GTK_IS_WIDGET(w) && t && tip == t;
  });
  EXPECT_EQ(found.size(), 1u) << "widgets with tooltip \"" << tip << "\"";
  return found.empty() ? nullptr : found[0];
}

// The one preferences row (entry row, action row) with this title.
inline GtkWidget* row(GtkWidget* root, std::string_view title) {
  auto found = find_all(root, [&](GtkWidget* w) { return ADW_IS_PREFERENCES_ROW(w) && row_title(w) == title; });
  EXPECT_EQ(found.size(), 1u) << "rows titled \"" << title << "\"";
  return found.empty() ? nullptr : found[0];
}

inline std::vector<GtkWidget*> labels(GtkWidget* root, std::string_view text) {
  return find_all(root, [&](GtkWidget* w) { return GTK_IS_LABEL(w) && label_text(w) == text; });
}

inline std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
  return out;
}

inline std::vector<GtkListBoxRow*> rows_of(GtkListBox* list) {
  std::vector<GtkListBoxRow*> out;
  for (int i = 0; GtkListBoxRow* r = gtk_list_box_get_row_at_index(list, i); ++i) out.push_back(r);
  return out;
}

// The row widgets a list view holds now (only for the items near what is on screen), in the
// order of their positions.
inline std::vector<GtkWidget*> list_view_rows(GtkListView* view) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(view)); c; c = gtk_widget_get_next_sibling(c)) {
    GtkWidget* row = gtk_widget_get_first_child(c);
    if (row && GTK_IS_BOX(row)) out.push_back(row);
  }
  return out;
}

// The markup of a message row's title: its one label that is cut with an ellipsis.
inline std::string message_title(GtkWidget* row) {
  for (GtkWidget* c = gtk_widget_get_first_child(row); c; c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_LABEL(c) && gtk_label_get_ellipsize(GTK_LABEL(c)) == PANGO_ELLIPSIZE_END) {
      const char* t = gtk_label_get_label(GTK_LABEL(c));
      return t ? t : "";
    }
  }
  return {};
}

inline std::vector<std::string> css(GtkWidget* w) {
  std::vector<std::string> out;
  char** c = gtk_widget_get_css_classes(w);
  for (char** p = c; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(c);
  return out;
}

inline bool has_class(GtkWidget* w, const char* c) { return gtk_widget_has_css_class(w, c); }

inline void click(GtkWidget* w) { g_signal_emit_by_name(w, "clicked"); }

inline void activate_row(GtkListBox* list, int index) {
  g_signal_emit_by_name(list, "row-activated", gtk_list_box_get_row_at_index(list, index));
}

// Records what widgets post.
struct Recorder {
  std::vector<Message> posted;
  std::function<void(Message)> post() {
    return [this](Message m) { posted.push_back(std::move(m)); };
  }
  std::vector<Message> take() { return std::exchange(posted, {}); }
};

}  // namespace porvane::testing::gui
