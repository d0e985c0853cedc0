// The window at the size of a real mailbox: starts the real application on a configuration
// directory holding N stored messages (80 % inbox, 10 % requests, 10 % sent, ten contacts) and
// measures the GUI thread's CPU time and the wall time of start-up until the list shows its
// rows, of the Write button, of keys typed into To, of folder switches and of opening messages,
// of returning to a folder visited before with the frames that do not show it where it was left,
// plus the resident set size; also the time until the own card shows, folder switches and
// fetch ticks with the CPU time of every thread; the window left alone for five seconds after
// start-up (also on the onboarding page), with the GUI thread's wake-ups; and clicks made while
// the mailbox is still read. Needs a display (run under xvfb-run); not run by ctest. WB_TRACE=1
// names each interaction on standard error as it completes.
//
//   window_bench                  100, 10,000 and 100,000 messages, each in its own process, side
//                                 by side (filling the largest takes a while)
//   window_bench --size N         one size, one line per interaction
//   window_bench --sizes A,B,...  these sizes side by side (300,000 messages: --sizes 100000,300000)
//   window_bench --reading N      only the clicks while N messages are read (the full run does
//                                 them at 100,000 after the sizes): the window on CPUs 0 and 1,
//                                 Requests clicked 1 s after the first rows, a row 0.6 s later
//   window_bench --during N [skewed]  what the user does while N messages are read, on two CPUs:
//                                 exact sizes and badges in the first frame with rows, a delete
//                                 and a send shown, the Inbox's place kept when the listing
//                                 lands ("skewed": a mailbox whose mix changed over time)
//   window_bench --ticks N        only fetch ticks at N messages: nothing new, and one new message
//                                 each (WB_TICKS, WB_HOLD: see measure_ticks)
//   window_bench --fill DIR N     only fills DIR (an XDG_CONFIG_HOME) for the real program
//   window_bench --letters [NAME...]  opening letters with long lines against a plain one (all
//                                 cases, or the named ones), one line per case; then the largest
//                                 letter opened after a body had the keyboard focus, against the
//                                 same without ("focus" names both). Run it under
//                                 dbus-run-session so that the accessibility bus is there, as on
//                                 a desktop: the body's accessible is in use once it had the focus.
#include <adwaita.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account.hpp"
#include "app.hpp"
#include "bench_support.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "message.hpp"
#include "message_rows.hpp"
#include "ops.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

using namespace bench;

// Fills a mailbox of n messages (its mix changed over time when `skewed`) and measures it in a new
// process of this program started with `mode`; returns the lines it printed.
std::vector<std::pair<std::string, std::string>> measure_filled(int n, bool skewed, const char* mode) {
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp / "porvane";
  if (skewed) {
    fill_skewed(dir, n);
  } else {
    fill(dir, n);
  }
  return run_child({"/proc/self/exe", mode, dir.string()});
}

// What grows with the mailbox: a folder switch with the CPU of every thread, and a fetch tick
// that brings new mail (stored as a fetch stores it, then the tick the ticker would post).
void measure_scale(gui::App& app, const std::function<void(const std::string&, Cost)>& record,
                   const std::function<Cost(const std::function<bool()>&, double, double)>& settle_from) {
  Porvane& m = app.model();
  const gui::Post& post = app.post();
  auto all_threads = [&](const std::string& name, const std::function<void()>& act, const std::function<bool()>& done) {
    const double p0 = process_cpu_ms();
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    act();
    const Cost gui = settle_from(done, c0, w0);
    record(name, gui);
    record(name + ", all threads", Cost{process_cpu_ms() - p0, gui.wall});
  };
  auto shown = [&m](Folder f) { return [&m, f] { return m.folder == f && m.page == Page::Mail && !m.fetching; }; };
  all_threads("switch to Sent", [&] { post(Message::GotoMail(Folder::Sent)); }, shown(Folder::Sent));
  all_threads("switch to Inbox again", [&] { post(Message::GotoMail(Folder::Inbox)); }, shown(Folder::Inbox));
  const std::string sent_id = m.folders[2].empty() ? "" : m.folders[2][m.folders[2].size() / 2].id;
  all_threads("open a sent message", [&] { post(Message::MessageSelected(Folder::Sent, sent_id)); },
              [&] { return m.opened && m.opened->second.id == sent_id; });
  post(Message::GotoMail(Folder::Inbox));
  settle_from(shown(Folder::Inbox), thread_cpu_ms(), wall_ms());

  // A fetch runs (marked as FetchPressed marks it) and ten messages came in.
  constexpr int kNew = 10;
  const auto mail = new_mail(kNew, 0);
  const std::size_t before = m.folders[0].size();
  m.fetching = true;
  m.stop->store(false);
  for (const auto& [id, env] : mail) m.store->store_inbox(id, env, kFetchedAt, 0, false);
  all_threads("fetch tick, new mail", [&] { post(Message::FetchTick()); },
              [&] { return m.folders[0].size() == before + kNew && !m.listing && app.inbox()->size() == 0; });
  all_threads("fetch tick, nothing new", [&] { post(Message::FetchTick()); },
              [&] { return !m.listing && app.inbox()->size() == 0; });
  // A message deleted (as a delete stores it), then the tick.
  const std::size_t held = m.folders[0].size();
  m.store->delete_local("inbox", mail[kNew / 2].first);
  all_threads("fetch tick, a delete", [&] { post(Message::FetchTick()); },
              [&] { return m.folders[0].size() == held - 1 && !m.listing && app.inbox()->size() == 0; });
  m.fetching = false;
}

// The window left alone for five seconds: the GUI thread's CPU time and how often it woke. Only
// the one timer that ends the wait is the benchmark's own.
Cost idle_for_5_s(long& wakeups) {
  const long s0 = thread_switches();
  const double c0 = thread_cpu_ms();
  bool done = false;
  g_timeout_add(5'000, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  wakeups = thread_switches() - s0;
  return Cost{thread_cpu_ms() - c0, 5'000};
}

// The first message row in view of the list shown, or "" when no row is in view (none made, or
// the list hidden or see-through).
std::string first_row_in_view(gui::PorvaneWidgets& w) {
  const char* page = gtk_stack_get_visible_child_name(w.list_stack);
  GtkWidget* view = GTK_WIDGET(w.message_list.get());
  if (!page || std::strcmp(page, "list") != 0 || !gtk_widget_get_mapped(view) || gtk_widget_get_opacity(view) < 1) {
    return "";
  }
  const int height = gtk_widget_get_height(view);
  std::string best;
  float top = 1e9f;
  for (GtkWidget* item = gtk_widget_get_first_child(view); item; item = gtk_widget_get_next_sibling(item)) {
    GtkWidget* row = gtk_widget_get_first_child(item);
    graphene_rect_t b;
    if (!row || !gtk_widget_get_child_visible(item) || !gtk_widget_compute_bounds(item, view, &b)) continue;
    if (b.origin.y + b.size.height <= 0 || b.origin.y >= static_cast<float>(height) || b.origin.y >= top) continue;
    top = b.origin.y;
    best = gtk_widget_get_name(row);
  }
  return best;
}

// Returning to folders visited before: each of Inbox, Requests and Sent is left scrolled to its
// middle, then Inbox -> Requests -> Sent -> Inbox. Every frame drawn once the switch was taken
// is looked at: it must show the folder's rows from the message that was first in view when the
// folder was left. A frame with no row in view (the list hidden, empty or see-through) is blank.
void measure_returns(gui::App& app, const std::function<void(const std::string&, Cost)>& record) {
  Porvane& m = app.model();
  gui::PorvaneWidgets& w = app.widgets();
  const gui::Post& post = app.post();
  auto shown = [&m](Folder f) { return [&m, f] { return m.folder == f && m.page == Page::Mail && !m.fetching; }; };
  std::map<Folder, std::string> place;
  for (Folder f : {Folder::Sent, Folder::Requests, Folder::Inbox}) {
    post(Message::GotoMail(f));
    settle(thread_cpu_ms(), wall_ms(), shown(f));
    GtkAdjustment* adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(w.message_list.get()));
    gtk_adjustment_set_value(adj, (gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj)) / 2);
    settle(thread_cpu_ms(), wall_ms(), [&] { return !first_row_in_view(w).empty(); });
    place[f] = first_row_in_view(w);
  }
  struct Frames {
    gui::PorvaneWidgets* w;
    Porvane* m;
    Folder folder;
    std::string wanted;
    int blank = 0;
    int elsewhere = 0;
  } frames{&w, &m, Folder::Inbox, "", 0, 0};
  const gulong watch = g_signal_connect(
      gtk_widget_get_frame_clock(GTK_WIDGET(w.window.get())), "after-paint", G_CALLBACK(+[](GdkFrameClock*, Frames* f) {
        if (f->m->folder != f->folder) return;  // the switch is not taken yet
        const std::string first = first_row_in_view(*f->w);
        if (first.empty()) {
          ++f->blank;
        } else if (first != f->wanted) {
          ++f->elsewhere;
        }
      }),
      &frames);
  const std::pair<Folder, const char*> returns[] = {
      {Folder::Requests, "Requests"}, {Folder::Sent, "Sent"}, {Folder::Inbox, "Inbox"}};
  for (const auto& [f, name] : returns) {
    frames.folder = f;
    frames.wanted = place[f];
    frames.blank = frames.elsewhere = 0;
    const double p0 = process_cpu_ms();
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    post(Message::GotoMail(f));
    const Cost gui = settle(c0, w0, shown(f));
    const std::string label = std::string("return to ") + name;
    record(label, gui);
    record(label + ", all threads", Cost{process_cpu_ms() - p0, gui.wall});
    record(label + ", blank frames", Cost{static_cast<double>(frames.blank), 0});
    record(label + ", frames elsewhere", Cost{static_cast<double>(frames.elsewhere), 0});
  }
  g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(w.window.get())), watch);
}

// The application on a configuration directory, in a window; the benchmark ends when it cannot start.
std::shared_ptr<gui::App> start_app(const std::filesystem::path& dir, GtkWindow* window) {
  auto made = gui::App::init(dir, window, std::make_shared<ThreadExecutor>());
  if (!made) {
    std::fprintf(stderr, "window_bench: %s\n", made.failure().c_str());
    std::exit(2);
  }
  return made.value();
}

// Measures a size on a configuration directory filled before this process was started (at
// `exec_ms` on the monotonic clock), so that the first rows are also timed from exec, as a user
// starting the program meets them.
void measure_size(const std::filesystem::path& dir, double exec_ms) {
  keep_large_blocks_mapped();  // as the program does
  if (!gtk_init_check()) {
    std::fprintf(stderr, "window_bench: no display (run under xvfb-run)\n");
    std::exit(2);
  }
  adw_init();
  std::map<std::string, Cost> out;
  std::vector<std::string> order;
  auto record = [&](const std::string& name, Cost c) {
    if (std::getenv("WB_TRACE")) std::fprintf(stderr, "done: %s\n", name.c_str());
    out[name] = c;
    order.push_back(name);
  };

  // Start-up until the first rows of the list are shown, then until the whole inbox is listed.
  // Every frame drawn before the first rows is looked at: an inbox that holds mail must never be
  // shown empty meanwhile, only as being read.
  double cpu0 = thread_cpu_ms();
  double wall0 = wall_ms();
  GtkWindow* window = gui::init_root();
  std::shared_ptr<gui::App> app = start_app(dir, window);
  gtk_window_present(window);
  Porvane& m = app->model();
  gui::PorvaneWidgets& w = app->widgets();
  struct Frames {
    gui::PorvaneWidgets* w;
    Porvane* m;
    bool rows = false;
    int empty = 0;
    int loading = 0;
    double first = -1;  // when a frame first showed rows of the inbox
    double whole = -1;  // when a frame first showed the whole inbox
  } frames{&w, &m};
  const gulong watch = g_signal_connect(
      gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint", G_CALLBACK(+[](GdkFrameClock*, Frames* f) {
        if (f->whole < 0 && f->m->folders[0].loaded) f->whole = wall_ms();
        if (f->rows) return;
        const char* page = gtk_stack_get_visible_child_name(f->w->list_stack);
        if (f->first < 0 && page && std::strcmp(page, "list") == 0 && !f->m->folders[0].empty()) f->first = wall_ms();
        if (page && std::strcmp(page, "empty") == 0) ++f->empty;
        if (page && std::strcmp(page, "loading") == 0) ++f->loading;
      }),
      &frames);
  double card_ms = -1;
  auto list_shown = [&] {
    if (card_ms < 0 && m.snapshot) card_ms = wall_ms() - wall0;
    const char* page = gtk_stack_get_visible_child_name(w.list_stack);
    return m.snapshot && page && std::strcmp(page, "list") == 0 && !m.folders[0].empty();
  };
  Cost first_rows = settle(cpu0, wall0, [&] { return list_shown() && frames.first >= 0; });
  first_rows.wall = frames.first - wall0;
  record("start, first rows", first_rows);
  record("start, first rows from exec", Cost{0, first_rows.wall + (wall0 - exec_ms)});
  frames.rows = true;
  record("start, own card", Cost{0, card_ms});
  Cost whole = settle(cpu0, wall0, [&] { return frames.whole >= 0 && !m.fetching && !m.refreshing; });
  whole.wall = frames.whole - wall0;
  g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(window)), watch);
  record("start, the whole inbox", whole);
  record("frames showing the inbox empty before its rows", Cost{static_cast<double>(frames.empty), 0});
  record("frames showing the inbox being read", Cost{static_cast<double>(frames.loading), 0});
  const long rss_start = rss_kib();
  long wakeups = 0;
  record("idle 5 s", idle_for_5_s(wakeups));
  record("idle 5 s, GUI thread wake-ups", Cost{static_cast<double>(wakeups), 0});

  // The GUI thread's CPU, and that of every thread.
  auto interact = [&](const std::string& name, const std::function<void()>& act, const std::function<bool()>& done) {
    const double p0 = process_cpu_ms();
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    act();
    const Cost gui = settle(c0, w0, done);
    record(name, gui);
    record(name + ", all threads", Cost{process_cpu_ms() - p0, gui.wall});
  };
  const gui::Post& post = app->post();

  interact("click Write", [&] { post(Message::ComposePressed()); },
           [&] { return m.compose && std::strcmp(gtk_stack_get_visible_child_name(w.pages), "compose") == 0; });
  Cost keys;
  double keys_all = 0;
  for (int i = 0; i < 5; ++i) {
    const double p0 = process_cpu_ms();
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    GtkEditable* to = GTK_EDITABLE(w.compose_to.get());
    int pos = -1;
    const std::size_t before = m.compose->to.size();
    gtk_editable_insert_text(to, "a", 1, &pos);
    const Cost c = settle(c0, w0, [&] { return app->inbox()->size() == 0 && m.compose->to.size() == before + 1; });
    keys.cpu += c.cpu / 5;
    keys.wall += c.wall / 5;
    keys_all += (process_cpu_ms() - p0) / 5;
  }
  record("one key into To", keys);
  record("one key into To, all threads", Cost{keys_all, keys.wall});

  auto folder_shown = [&](Folder f) {
    return [&m, f] { return m.folder == f && m.page == Page::Mail && !m.fetching && !m.compose; };
  };
  interact("switch to Requests", [&] { post(Message::GotoMail(Folder::Requests)); }, folder_shown(Folder::Requests));
  std::string id = m.folders[1].empty() ? "" : m.folders[1][m.folders[1].size() / 2].id;
  interact("open a request", [&] { post(Message::MessageSelected(Folder::Requests, id)); },
           [&] { return m.opened && m.opened->second.id == id; });
  interact("switch to Inbox", [&] { post(Message::GotoMail(Folder::Inbox)); }, folder_shown(Folder::Inbox));
  id = m.folders[0].empty() ? "" : m.folders[0][m.folders[0].size() / 2].id;
  interact("open an inbox message", [&] { post(Message::MessageSelected(Folder::Inbox, id)); },
           [&] { return m.opened && m.opened->second.id == id; });

  measure_scale(*app, record, [](const std::function<bool()>& done, double c0, double w0) { return settle(c0, w0, done); });
  measure_returns(*app, record);

  for (const std::string& name : order) std::printf("%s\t%.1f\t%.1f\n", name.c_str(), out[name].cpu, out[name].wall);
  std::printf("RSS after start (MiB)\t%.1f\t-\n", static_cast<double>(rss_start) / 1024);
  std::printf("RSS at the end (MiB)\t%.1f\t-\n", static_cast<double>(rss_kib()) / 1024);
  std::fflush(stdout);
  // The process ends here; tearing the window down is not part of what is measured.
  std::_Exit(0);
}

// One size: the mailbox is filled here, then measured by a new process of this program.
void run_size(int n) {
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp / "porvane";
  fill(dir, n);
  std::fflush(stdout);
  const std::string at = std::to_string(wall_ms());
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "window_bench", "--measure", dir.c_str(), at.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(2);
}

// ---- fetch ticks

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fetch ticks while a fetch runs, on a configuration directory filled before: ticks that bring
// nothing new, then ticks that bring one new message each. For each kind, the GUI thread's CPU
// time of a tick (mean and median) and how many times per tick the window was laid out as a
// toplevel (its size computed again, which asks the X server for the monitor's work area).
// WB_TICKS: ticks of each kind (20). WB_HOLD=1: before each kind, names it and the GUI thread on
// standard error and waits for SIGUSR1, so that `perf record -t` can be attached for that kind.
void measure_ticks(const std::filesystem::path& dir) {
  keep_large_blocks_mapped();  // as the program does
  if (!gtk_init_check()) {
    std::fprintf(stderr, "window_bench: no display (run under xvfb-run)\n");
    std::exit(2);
  }
  adw_init();
  GtkWindow* window = gui::init_root();
  std::shared_ptr<gui::App> app = start_app(dir, window);
  gtk_window_present(window);
  Porvane& m = app->model();
  const gui::Post& post = app->post();
  settle(thread_cpu_ms(), wall_ms(), [&] { return m.folders[0].loaded && !m.fetching && !m.refreshing && !m.listing; });
  int sized = 0;
  g_signal_connect_swapped(gtk_native_get_surface(GTK_NATIVE(window)), "compute-size",
                           G_CALLBACK(+[](int* n) { ++*n; }), &sized);
  const char* count = std::getenv("WB_TICKS");
  const int ticks = count && std::atoi(count) > 0 ? std::atoi(count) : 20;
  // A fetch runs (as FetchPressed marks it); its first tick shows it.
  m.fetching = true;
  m.stop->store(false);
  const auto listed = [&] { return !m.listing && app->inbox()->size() == 0; };
  post(Message::FetchTick());
  settle(thread_cpu_ms(), wall_ms(), listed);
  // Before each kind of tick: names it and the GUI thread, then waits for SIGUSR1.
  const auto hold = [](const char* name) {
    if (!std::getenv("WB_HOLD")) return;
    bool go = false;
    g_unix_signal_add(SIGUSR1, [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &go);
    std::fprintf(stderr, "gui thread %d: %s\n", static_cast<int>(gettid()), name);
    while (!go) g_main_context_iteration(nullptr, TRUE);
  };
  const auto run = [&](const char* name, const std::function<std::function<bool()>()>& before) {
    hold(name);
    std::vector<double> cpu;
    std::vector<double> all;  // every thread's
    const int sized0 = sized;
    for (int i = 0; i < ticks; ++i) {
      const std::function<bool()> done = before();
      const double p0 = process_cpu_ms();
      const double c0 = thread_cpu_ms();
      const double w0 = wall_ms();
      post(Message::FetchTick());
      const int l0 = sized;
      cpu.push_back(settle(c0, w0, done).cpu);
      all.push_back(process_cpu_ms() - p0);
      if (std::getenv("WB_TRACE")) std::fprintf(stderr, "%s: tick %d: %d layouts\n", name, i, sized - l0);
    }
    const auto mean = [&](const std::vector<double>& v) {
      double sum = 0;
      for (double c : v) sum += c;
      return sum / static_cast<double>(v.size());
    };
    std::printf("%s, GUI CPU ms mean / median\t%.2f\t%.2f\n", name, mean(cpu), median(cpu));
    std::printf("%s, all threads CPU ms mean / median\t%.2f\t%.2f\n", name, mean(all), median(all));
    std::printf("%s, toplevel layouts per tick\t%.2f\t-\n", name, static_cast<double>(sized - sized0) / ticks);
  };
  run("fetch tick, nothing new", [&] { return std::function<bool()>(listed); });
  int fresh = 0;
  run("fetch tick, one new message", [&] {
    const std::size_t before = m.folders[0].size();
    for (const auto& [id, env] : new_mail(1, fresh++)) m.store->store_inbox(id, env, kFetchedAt, 0, false);
    return std::function<bool()>([&m, &listed, before] { return m.folders[0].size() == before + 1 && listed(); });
  });
  // The same, with a message read in the middle of each folder before each tick (as opening it
  // marks it; the opening itself is not counted).
  std::size_t next = 0;
  run("fetch tick, one new message, a read mark in each folder", [&] {
    const std::size_t before = m.folders[0].size();
    for (const auto& [id, env] : new_mail(1, fresh++)) m.store->store_inbox(id, env, kFetchedAt, 0, false);
    for (std::size_t f = 0; f < 3; ++f) {
      const FolderView& folder = m.folders[f];
      for (std::size_t i = folder.size() / 2 + next; i < folder.size(); ++i) {
        if (!folder.unread(i)) continue;
        const std::string id = folder[i].id;
        m.read.mark(id);
        if (m.folders[f].read_since.insert(id).second) ++m.folders[f].version;
        break;
      }
    }
    next += 7;
    return std::function<bool()>([&m, &listed, before] { return m.folders[0].size() == before + 1 && listed(); });
  });
  std::fflush(stdout);
  std::_Exit(0);
}

// Fetch ticks on a mailbox of n messages filled here, measured by a new process of this program.
void run_ticks(int n) {
  const auto lines = measure_filled(n, false, "--measure-ticks");
  std::printf("\nfetch ticks at %d messages\tmean\tmedian\n", n);
  for (const auto& [name, value] : lines) std::printf("%s\t%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// ---- the onboarding page left alone

void measure_onboarding() {
  keep_large_blocks_mapped();  // as the program does
  if (!gtk_init_check()) {
    std::fprintf(stderr, "window_bench: no display (run under xvfb-run)\n");
    std::exit(2);
  }
  adw_init();
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp / "porvane";
  std::filesystem::create_directories(dir);
  GtkWindow* window = gui::init_root();
  std::shared_ptr<gui::App> app = start_app(dir, window);
  gtk_window_present(window);
  settle(thread_cpu_ms(), wall_ms(), [&] {
    const char* page = gtk_stack_get_visible_child_name(app->widgets().pages);
    return gtk_widget_get_mapped(GTK_WIDGET(window)) && page && std::strcmp(page, "onboard") == 0;
  });
  long wakeups = 0;
  const Cost idle = idle_for_5_s(wakeups);
  std::printf("onboarding page idle 5 s\t%.1f\t%.1f\n", idle.cpu, idle.wall);
  std::printf("onboarding page idle 5 s, GUI thread wake-ups\t%ld\t0.0\n", wakeups);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- the window on two CPUs, its frames counted

// The application on a filled configuration directory, this process on CPUs 0 and 1 (as on a
// small machine), with the frames its window paints counted.
struct PaintedWindow {
  std::shared_ptr<gui::App> app;
  GtkWindow* window = nullptr;
  int paints = 0;
  guint tick = 0;  // wakes the loop now and then, so that a wait sees the clock

  explicit PaintedWindow(const std::filesystem::path& dir) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0) std::fprintf(stderr, "window_bench: not on two CPUs\n");
    keep_large_blocks_mapped();  // as the program does
    if (!gtk_init_check()) {
      std::fprintf(stderr, "window_bench: no display (run under xvfb-run)\n");
      std::exit(2);
    }
    adw_init();
    window = gui::init_root();
    app = start_app(dir, window);
    gtk_window_present(window);
    g_signal_connect_swapped(gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint",
                             G_CALLBACK(+[](int* n) { ++*n; }), &paints);
    tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
  ~PaintedWindow() { g_source_remove(tick); }

  // Runs the main loop until `done` has held for one painted frame, or for `limit` ms; the wall
  // time until then, -1 when it never held.
  double painted(const std::function<bool()>& done, double limit) {
    const double w0 = wall_ms();
    int at = -1;
    while (at < 0 || paints <= at) {
      if (wall_ms() - w0 > limit) return -1.0;
      g_main_context_iteration(nullptr, TRUE);
      if (at < 0 && done()) {
        at = paints;
        gtk_widget_queue_draw(GTK_WIDGET(window));
      }
    }
    return wall_ms() - w0;
  }
  void run_for(double ms) {
    const double end = wall_ms() + ms;
    while (wall_ms() < end) g_main_context_iteration(nullptr, TRUE);
  }
  // The list of a folder shows its rows.
  std::function<bool()> list_shows(Folder f) {
    return [this, f] {
      const Porvane& m = app->model();
      const char* page = gtk_stack_get_visible_child_name(app->widgets().list_stack);
      return m.folder == f && page && std::strcmp(page, "list") == 0 && !m.folders[static_cast<std::size_t>(f)].empty();
    };
  }
};

// ---- clicks while the mailbox is read

// The first clicks of a user while the mailbox is read, with the window on two CPUs: Requests
// 1 s after the first rows show, then one of its rows 0.6 s later. The wall time until the switch
// and the opened message are painted (-1: not within 15 s), and whether the listing still ran at
// each click, so that the case is known to be the one meant.
void measure_reading(const std::filesystem::path& dir) {
  PaintedWindow pw(dir);
  Porvane& m = pw.app->model();
  const gui::Post& post = pw.app->post();
  const auto painted = [&](const std::function<bool()>& done, double limit) { return pw.painted(done, limit); };
  const auto run_for = [&](double ms) { pw.run_for(ms); };
  const auto list_shows = [&](Folder f) { return pw.list_shows(f); };
  if (painted(list_shows(Folder::Inbox), 60'000) < 0) {
    std::fprintf(stderr, "window_bench: no first rows\n");
    std::exit(2);
  }
  run_for(1'000);
  const bool reading_at_switch = !m.folders[0].loaded;
  const double switch_at = wall_ms();
  post(Message::GotoMail(Folder::Requests));
  const double switched = painted(list_shows(Folder::Requests), 600);
  run_for(600 - (wall_ms() - switch_at));
  const FolderView& requests = m.folders[1];
  const std::string id = requests.empty() ? "" : requests[std::min<std::size_t>(3, requests.size() - 1)].id;
  const bool reading_at_click = !m.folders[0].loaded;
  const double c0 = thread_cpu_ms();
  post(Message::MessageSelected(Folder::Requests, id));
  const double opened = painted([&] { return m.opened && m.opened->second.id == id; }, 15'000);
  const double cpu = thread_cpu_ms() - c0;
  const double whole = painted([&] { return m.folders[0].loaded && !m.refreshing; }, 60'000);
  std::printf("the listing ran at the switch and at the click\t%d\t%d\n", reading_at_switch, reading_at_click);
  std::printf("switch to Requests 1 s after the first rows, shown\t-\t%.1f\n", switched);
  std::printf("a request clicked 0.6 s later, opened\t%.1f\t%.1f\n", cpu, opened);
  std::printf("the whole listing in, after the opening\t-\t%.1f\n", whole);
  std::fflush(stdout);
  std::_Exit(0);
}

// The clicks while the mailbox is read, on a mailbox of n messages filled here, measured by a new
// process of this program.
void run_reading(int n) {
  const auto lines = measure_filled(n, false, "--measure-reading");
  std::printf("\nclicks while %d messages are read, on two CPUs\tCPU ms\twall ms\n", n);
  for (const auto& [name, value] : lines) std::printf("%s\t%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// ---- what the user does while the mailbox is read

// With the window on two CPUs, from the first rows on while the listing runs: whether each
// folder's size and unread badge are exact in the first frame with rows; the user goes to the end
// of the Inbox, then deletes the second request and sends a letter to a new correspondent (its
// server the test server), and the wall time from each result until a frame shows it (the
// request's row gone; the Sent row and the contact there); once the listing lands, the frames in
// which the Inbox shows rows not known or another place, and whether Return two rows up from the
// end opens the third-last message. (Sent is looked at as soon as the send's result is in.)
void measure_during(const std::filesystem::path& dir) {
  // What the first frame is to show: each folder's size and unread count, and the Inbox's
  // third-last message.
  std::array<std::size_t, 3> sizes{};
  std::array<std::size_t, 2> unread{};
  std::string third_last;
  {
    // Read on a connection of its own, as any build stores them.
    const ReadMarks marks = ReadMarks::load(dir / "read.txt");
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "porvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const char* sql[3] = {"SELECT lower(hex(id)) FROM inbox WHERE tier = 0 ORDER BY received_at, id",
                          "SELECT lower(hex(id)) FROM inbox WHERE tier = 1 ORDER BY received_at, id",
                          "SELECT lower(hex(id)) FROM sent ORDER BY sent_at, id"};
    for (std::size_t f = 0; f < 3; ++f) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql[f], -1, &st, nullptr);
      std::vector<std::string> ids;
      while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      sizes[f] = ids.size();
      if (f < 2) {
        for (const std::string& id : ids) unread[f] += marks.ids.contains(id) ? 0 : 1;
      }
      if (f == 0 && ids.size() >= 3) third_last = ids[ids.size() - 3];
    }
    sqlite3_close_v2(db);
  }
  testing::TestServer server;
  const Identity friend_key = Identity::from_seed(key_of(99));
  server.add_user("friend", friend_key.key());
  const std::string friend_address = "friend@" + std::string(testing::TestServer::HOST) + ":" + std::to_string(server.port());
  PaintedWindow pw(dir);
  Porvane& m = pw.app->model();
  gui::PorvaneWidgets& w = pw.app->widgets();
  const gui::Post& post = pw.app->post();
  GtkWindow* window = pw.window;
  int& paints = pw.paints;
  const auto painted = [&](const std::function<bool()>& done, double limit) { return pw.painted(done, limit); };
  const auto list_shows = [&](Folder f) { return pw.list_shows(f); };
  auto badge = [&](std::size_t i) {
    GtkWidget* b = GTK_WIDGET(w.nav_badges[i].get());
    return gtk_widget_get_visible(b) ? std::string(gtk_label_get_text(GTK_LABEL(b))) : std::string("0");
  };
  if (painted(list_shows(Folder::Inbox), 120'000) < 0) {
    std::fprintf(stderr, "window_bench: no first rows\n");
    std::exit(2);
  }
  bool exact_sizes = true;
  for (std::size_t f = 0; f < 3; ++f) exact_sizes = exact_sizes && m.folders[f].length() == sizes[f];
  const bool exact_badges = badge(0) == std::to_string(unread[0]) && badge(1) == std::to_string(unread[1]);
  std::printf("first frame with rows: sizes exact\t%d\t-\n", exact_sizes);
  std::printf("first frame with rows: badges exact\t%d\t-\n", exact_badges);

  // To the end of the Inbox, and two rows up from it.
  GtkListView* inbox = w.message_list;
  const guint last = g_list_model_get_n_items(w.message_models[0]) - 1;
  gtk_widget_activate_action(GTK_WIDGET(inbox), "list.scroll-to-item", "u", last);
  painted([] { return true; }, 2'000);
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(inbox));
  const double place = gtk_adjustment_get_value(adjustment);

  // A request deleted.
  painted(list_shows(Folder::Requests), 5'000);
  post(Message::GotoMail(Folder::Requests));
  painted(list_shows(Folder::Requests), 5'000);
  const std::string request = m.folders[1].size() > 1 ? m.folders[1][1].id : "";
  post(Message::MessageSelected(Folder::Requests, request));
  painted([&] { return m.opened && m.opened->second.id == request; }, 15'000);
  post(Message::DeletePressed());
  painted([&] { return m.dialog.has_value(); }, 5'000);
  m.status.reset();
  post(Message::DeleteConfirmed(false));
  painted([&] { return m.status == std::optional<std::string>("deleted"); }, 15'000);
  const bool reading_at_delete = !m.folders[1].loaded;
  const double gone = painted([&] {
    auto row = gui::message_rows_row(w.message_models[1], 1);
    return row && row->id != request;
  }, 15'000);

  // A letter sent to a new correspondent.
  post(Message::ComposePressed());
  painted([&] { return m.compose.has_value(); }, 5'000);
  const std::string to = "quop://" + friend_address + "/" + crypto::b32(friend_key.key());
  post(Message::ComposeToChanged(to));
  post(Message::ComposeSubjectChanged("sent while read"));
  post(Message::ComposeBodyChanged("Hello."));
  painted([&] { return m.compose && m.compose->to == to && m.compose->body == "Hello."; }, 5'000);
  m.status.reset();
  post(Message::SendPressed());
  painted([&] { return m.status && m.status->starts_with("sent to"); }, 30'000);
  const bool reading_at_send = !m.folders[2].loaded;
  // The user looks at Sent at once.
  post(Message::GotoMail(Folder::Sent));
  const double sent = painted([&] {
    const guint n = g_list_model_get_n_items(w.message_models[2]);
    auto row = n ? gui::message_rows_row(w.message_models[2], n - 1) : std::nullopt;
    const bool contact = m.snapshot && std::any_of(m.snapshot->contacts.begin(), m.snapshot->contacts.end(),
                                                   [&](const Contact& c) { return c.address == friend_address; });
    return row && row->subject == "sent while read" && contact;
  }, 30'000);

  // Back to the Inbox, where it was left; then the listing lands.
  post(Message::GotoMail(Folder::Inbox));
  painted(list_shows(Folder::Inbox), 5'000);
  const bool reading_before = !m.folders[0].loaded;
  int off = 0;  // frames after the landing that show rows not known, or another place
  auto frames_after = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      const int at = paints;
      gtk_widget_queue_draw(GTK_WIDGET(window));
      while (paints == at) g_main_context_iteration(nullptr, TRUE);
      // The row widgets wholly in view: each names its message once it is known.
      bool unknown = false;
      const auto height = static_cast<float>(gtk_widget_get_height(GTK_WIDGET(inbox)));
      for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(inbox)); c; c = gtk_widget_get_next_sibling(c)) {
        GtkWidget* row = gtk_widget_get_first_child(c);
        graphene_rect_t b;
        if (!row || !GTK_IS_BOX(row) || !gtk_widget_get_child_visible(c) ||
            !gtk_widget_compute_bounds(c, GTK_WIDGET(inbox), &b) || b.origin.y < 0 || b.origin.y + b.size.height > height) {
          continue;
        }
        unknown = unknown || std::strlen(gtk_widget_get_name(row)) == 0;
      }
      if (unknown || gtk_adjustment_get_value(adjustment) != place) ++off;
    }
  };
  const double landed = painted([&] { return m.folders[0].loaded && m.folders[1].loaded && m.folders[2].loaded; }, 300'000);
  frames_after(10);
  g_signal_emit_by_name(inbox, "activate", last - 2);
  painted([&] { return m.opened.has_value(); }, 5'000);
  const bool third = m.opened && m.opened->second.id == third_last;
  std::printf("a request deleted while read (the listing ran)\t%d\t%.1f\n", reading_at_delete, gone);
  std::printf("a letter sent while read: its row and contact shown (the listing ran)\t%d\t%.1f\n", reading_at_send, sent);
  std::printf("the listing ran when the Inbox was shown again; landed after\t%d\t%.1f\n", reading_before, landed);
  std::printf("frames after the landing with rows not known or moved (of 10)\t%d\t-\n", off);
  std::printf("End, Up x2, Return after the landing opens the third-last\t%d\t-\n", third);
  std::fflush(stdout);
  std::_Exit(0);
}

void run_during(int n, bool skewed) {
  const auto lines = measure_filled(n, skewed, "--measure-during");
  std::printf("\nwhile %d messages%s are read, on two CPUs\tvalue\twall ms\n", n, skewed ? " (mix changed over time)" : "");
  for (const auto& [name, value] : lines) std::printf("%s\t%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// ---- letters with long lines

// One letter of the long-line cases: its subject, extra header lines and body as sent.
struct Letter {
  std::string name;
  std::string subject;
  HeaderList extra;
  std::string body;
};

std::string run_of(std::size_t n, char first = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

std::string prose(std::size_t lines) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += "Line " + std::to_string(i) + " of a letter as people write them.\n";
  return s;
}

// A header block holds at most 4096 bytes, so a subject or header value is at most about 4,000
// characters; a longer "subject" makes the whole block the body's first line. An envelope is at
// most what one fetch response carries (1 MiB).
std::vector<Letter> letters() {
  HeaderList long_values;
  for (int i = 0; i < 3; ++i) long_values.emplace_back("X-Long-" + std::to_string(i), run_of(1'300));
  HeaderList largest_values;
  largest_values.emplace_back("X-Long", run_of(3'900));
  return {
      {"plain", "Lunch", {}, prose(5)},
      {"plain, two header lines", "Lunch", {{"Priority", "low"}, {"X-Ticket", "42"}}, prose(5)},
      {"subject 4,000 chars", run_of(4'000), {}, prose(5)},
      {"subject 100,000 chars", run_of(100'000), {}, prose(5)},
      {"header values 3 x 1,300", "Lunch", long_values, prose(5)},
      {"body line 100,000 chars", "Lunch", {}, run_of(100'000)},
      {"body line 1,000,000 chars", "Lunch", {}, run_of(1'000'000)},
      {"body 1 MB of lines", "Lunch", {}, prose(20'000)},
      {"largest envelope", "", largest_values, run_of(1'000'000)},
  };
}

// The reading pane's paints: counted on the window's frame clock.
struct Paints {
  int count = 0;
};

// The largest letter opened while another letter's body has the keyboard focus (as a click into
// it gives), against the same without: the GUI thread's CPU until the window painted the opening,
// and in all until the body is in and two quiet seconds passed; RSS before the opening, after it,
// and after one more letter was opened. The case without the focus runs first: once the body had
// the focus, its accessible stays in use for the rest of the process.
void focus_comparison(gui::App& app, Paints& paints, const std::vector<Letter>& letters,
                      const std::vector<std::string>& ids) {
  Porvane& m = app.model();
  gui::PorvaneWidgets& w = app.widgets();
  const gui::Post& post = app.post();
  GtkWindow* window = w.window;
  auto run_for = [](double ms) {
    const double end = wall_ms() + ms;
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (wall_ms() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
  };
  // The body is in once the buffer holds all its characters (and the window's breaks).
  auto body_in = [&](const Letter& l) {
    return [&w, chars = static_cast<int>(g_utf8_strlen(l.body.data(), static_cast<gssize>(l.body.size())))] {
      return gtk_text_buffer_get_char_count(w.body_buffer) >= chars;
    };
  };
  auto open = [&](std::size_t i) {
    post(Message::MessageSelected(Folder::Inbox, ids[i]));
    settle(thread_cpu_ms(), wall_ms(),
           [&] { return m.opened && m.opened->second.id == ids[i] && !m.fetching && body_in(letters[i])(); });
  };
  const char* a11y = std::getenv("GTK_A11Y");
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || (a11y && std::strcmp(a11y, "none") == 0)) {
    std::fprintf(stderr, "window_bench: no accessibility bus (run under dbus-run-session, without GTK_A11Y=none):"
                         " the focus cases then cost the same in any case\n");
  }
  std::printf("\nlargest letter opened\tCPU ms to paint\twall ms\tlongest turn\tCPU ms in all\t"
              "RSS MiB before\tafter\tafter the next letter\n");
  for (const bool focus : {false, true}) {
    open(0);
    if (focus) gtk_widget_grab_focus(GTK_WIDGET(w.body_view.get()));
    run_for(500);
    const double rss_before = static_cast<double>(rss_kib()) / 1024;
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    double longest = 0;
    auto turn = [&] {
      const double t0 = thread_cpu_ms();
      g_main_context_iteration(nullptr, TRUE);
      longest = std::max(longest, thread_cpu_ms() - t0);
    };
    post(Message::MessageSelected(Folder::Inbox, ids[1]));
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto opened = [&] { return m.opened && m.opened->second.id == ids[1] && !m.fetching; };
    int painted_at = -1;
    while (painted_at < 0 || paints.count <= painted_at) {
      if (wall_ms() - w0 > 600'000) {
        std::fprintf(stderr, "window_bench: the largest letter did not open\n");
        std::exit(2);
      }
      turn();
      if (painted_at < 0 && opened()) {
        painted_at = paints.count;
        gtk_widget_queue_draw(GTK_WIDGET(window));
      }
    }
    const double cpu_paint = thread_cpu_ms() - c0;
    const double wall_paint = wall_ms() - w0;
    const auto all_in = body_in(letters[1]);
    while (!all_in()) {
      if (wall_ms() - w0 > 600'000) {
        std::fprintf(stderr, "window_bench: the largest letter's body did not go in\n");
        std::exit(2);
      }
      turn();
    }
    const double quiet_end = wall_ms() + 2'000;
    while (wall_ms() < quiet_end) turn();
    g_source_remove(tick);
    const double cpu_all = thread_cpu_ms() - c0;
    const double rss_after = static_cast<double>(rss_kib()) / 1024;
    open(2);
    run_for(1'000);
    const double rss_next = static_cast<double>(rss_kib()) / 1024;
    std::printf("%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n",
                focus ? "after a body had the focus" : "without a focus in a body", cpu_paint, wall_paint, longest,
                cpu_all, rss_before, rss_after, rss_next);
    std::fflush(stdout);
  }
}

void run_letters(const std::vector<std::string>& only) {
  keep_large_blocks_mapped();  // as the program does
  if (!gtk_init_check()) {
    std::fprintf(stderr, "window_bench: no display (run under xvfb-run)\n");
    std::exit(2);
  }
  adw_init();
  std::vector<Letter> cases;
  for (Letter& l : letters()) {
    if (only.empty() || std::find(only.begin(), only.end(), l.name) != only.end()) cases.push_back(std::move(l));
  }
  // The focus cases: a letter whose body takes the focus, the largest letter, and one opened after it.
  const bool focus_cases = only.empty() || std::find(only.begin(), only.end(), "focus") != only.end();
  std::vector<Letter> focus_letters;
  if (focus_cases) {
    std::vector<Letter> all = letters();
    focus_letters = {all[5], all[8], all[0]};  // body line 100,000 chars, largest envelope, plain
  }
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp / "porvane";
  std::filesystem::create_directories(dir);
  const Key seed = key_of(1);
  if (!ops::save_key(dir / "porvane.key", seed)) std::exit(2);
  std::vector<std::string> ids;
  {
    auto store = Store::open(dir / "porvane.db");
    const Account me = Account::new_(seed, 0);
    const Identity bob = Identity::from_seed(key_of(2));
    store->set_account(Address::parse("me@example.org"));
    std::int64_t at = 1'700'000'000;
    std::vector<Letter> stored = cases;
    stored.insert(stored.end(), focus_letters.begin(), focus_letters.end());
    for (const Letter& l : stored) {
      HeaderList headers = {{"Subject", l.subject}, {"Reply-To", "quop://bob@example.net/" + crypto::b32(bob.key())}};
      headers.insert(headers.end(), l.extra.begin(), l.extra.end());
      const std::string text = message::build_frontmatter(headers, l.body);
      const Bytes env = message::seal(bob, me.me().key(), Bytes(text.begin(), text.end()), ++at, true);
      const Key id = message::message_id(env);
      store->store_inbox(id, env, at, 0, false);
      ids.push_back(ops::b32_hex(id));
    }
  }
  GtkWindow* window = gui::init_root();
  std::shared_ptr<gui::App> app = start_app(dir, window);
  gtk_window_present(window);
  Porvane& m = app->model();
  settle(thread_cpu_ms(), wall_ms(),
         [&] { return m.snapshot && !m.fetching && m.folders[0].size() == cases.size() + focus_letters.size(); });
  Paints paints;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) { ++static_cast<Paints*>(p)->count; }),
                   &paints);
  const gui::Post& post = app->post();

  // GUI-thread CPU from the post until the window has painted what it shows then, and the CPU
  // of the longest single turn of the main loop from the post to a second after (a long turn is
  // a frozen window; the text view lays out the rest of a long body in short turns of its own).
  auto measure = [&](const std::string& name, const std::function<void()>& act, const std::function<bool()>& done) {
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    double longest = 0;
    auto turn = [&](bool block) {
      const double t0 = thread_cpu_ms();
      g_main_context_iteration(nullptr, block);
      longest = std::max(longest, thread_cpu_ms() - t0);
    };
    act();
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    int painted_at = -1;
    while (painted_at < 0 || paints.count <= painted_at) {
      if (wall_ms() - w0 > 600'000) {
        std::fprintf(stderr, "window_bench: %s did not settle\n", name.c_str());
        std::exit(2);
      }
      turn(true);
      // The frame that lays out and draws the change may come in the same turn as the change
      // itself: one more frame is asked for, and its end is where the opening is done.
      if (painted_at < 0 && done()) {
        painted_at = paints.count;
        gtk_widget_queue_draw(GTK_WIDGET(window));
      }
    }
    const double cpu = thread_cpu_ms() - c0;
    const double wall = wall_ms() - w0;
    const double end = wall_ms() + 1'000;
    while (wall_ms() < end) turn(true);
    g_source_remove(tick);
    std::printf("%s\t%.1f\t%.1f\t%.1f\n", name.c_str(), cpu, wall, longest);
    std::fflush(stdout);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = ids[i];
    measure("open: " + cases[i].name, [&] { post(Message::MessageSelected(Folder::Inbox, id)); },
            [&] { return m.opened && m.opened->second.id == id && !m.fetching; });
    if (!m.opened || m.opened->second.headers.empty()) continue;
    measure("reply dialog: " + cases[i].name, [&] { post(Message::ReplyPressed()); },
            [&] { return app->widgets().dialog.has_value(); });
    post(Message::ReplyCancelled());
    settle(thread_cpu_ms(), wall_ms(), [&] { return !app->widgets().dialog; });
  }
  if (focus_cases) focus_comparison(*app, paints, focus_letters, {ids.end() - 3, ids.end()});
  std::_Exit(0);
}

// Runs one size in a child process and returns its lines.
std::vector<std::pair<std::string, std::string>> child(const char* self, int n) {
  return run_child({self, "--size", std::to_string(n)});
}

// Runs each size in its own process and prints their lines side by side; the last column is
// the growth of the CPU time from the second size to the third.
int side_by_side(const std::vector<int>& sizes) {
  std::vector<std::vector<std::pair<std::string, std::string>>> runs;
  for (int n : sizes) runs.push_back(child("/proc/self/exe", n));
  auto split = [](const std::string& v) {
    const std::size_t tab = v.find('\t');
    return std::make_pair(v.substr(0, tab), tab == std::string::npos ? "" : v.substr(tab + 1));
  };
  std::printf("%-34s", "");
  for (int n : sizes) std::printf(" %21s", (std::to_string(n) + " messages").c_str());
  std::printf(" %8s\n%-34s", "", "interaction");
  for (std::size_t i = 0; i < sizes.size(); ++i) std::printf(" %10s %10s", "CPU ms", "wall ms");
  std::printf(" %8s\n", "growth");
  std::size_t lines = SIZE_MAX;
  for (const auto& r : runs) lines = std::min(lines, r.size());
  for (std::size_t i = 0; i < lines; ++i) {
    std::printf("%-34s", runs[0][i].first.c_str());
    std::vector<double> cpu;
    for (const auto& r : runs) {
      const auto [c, w] = split(r[i].second);
      std::printf(" %10s %10s", c.c_str(), w.c_str());
      cpu.push_back(std::atof(c.c_str()));
    }
    if (cpu.size() >= 3 && cpu[cpu.size() - 2] > 0) {
      std::printf(" %7.1fx", cpu.back() / cpu[cpu.size() - 2]);
    }
    std::printf("\n");
  }
  // The onboarding page, which no mailbox size changes.
  for (const auto& [name, value] : run_child({"/proc/self/exe", "--onboarding"})) {
    const auto [c, w] = split(value);
    std::printf("%-34s %10s %10s\n", name.c_str(), c.c_str(), w.c_str());
  }
  return lines == 0 || lines == SIZE_MAX ? 1 : 0;
}

}  // namespace
}  // namespace porvane

int main(int argc, char** argv) {
  using namespace porvane;
  if (argc == 4 && std::strcmp(argv[1], "--fill") == 0) {
    fill(std::filesystem::path(argv[2]) / "porvane", std::atoi(argv[3]));
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--letters") == 0) {
    run_letters(std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--size") == 0) {
    run_size(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--ticks") == 0) {
    run_ticks(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--measure-ticks") == 0) {
    measure_ticks(argv[2]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--onboarding") == 0) {
    measure_onboarding();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--measure-reading") == 0) {
    measure_reading(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--measure-during") == 0) {
    measure_during(argv[2]);
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--during") == 0) {
    run_during(std::atoi(argv[2]), argc == 4 && std::strcmp(argv[3], "skewed") == 0);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--reading") == 0) {
    run_reading(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
    measure_size(argv[2], std::atof(argv[3]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--sizes") == 0) {
    std::vector<int> sizes;
    for (const char* p = argv[2]; *p;) {
      sizes.push_back(std::atoi(p));
      while (*p && *p != ',') ++p;
      if (*p == ',') ++p;
    }
    return side_by_side(sizes);
  }
  const int status = side_by_side({100, 10'000, 100'000});
  run_reading(100'000);
  return status;
}
