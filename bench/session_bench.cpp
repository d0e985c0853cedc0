// A long session of the window: starts the real application on a configuration directory holding
// S stored messages (filled as window_bench fills them) whose account lives on a loopback test
// server, then runs N fetches that each bring M new letters. For each fetch it measures the GUI
// thread's CPU time and the CPU time of every thread of the process, from the press of Fetch until
// the fetch's result and the refresh after it are in and the list shows the new letters (plus a
// quiet while for late layout and drawing), and reads the resident set size after it. It prints
// the RSS after start-up, the mean CPU per fetch of the first ten and the last ten fetches, the
// RSS after fetch 1, 10, 100, every hundredth and at the end, and the allocator's own view
// (mallinfo2: memory in use against free memory it keeps) at the start and at the end.
//
// The test server runs in a process of its own, so that its threads, memory and handshakes are
// not counted as the application's. Needs a display (run under xvfb-run); not run by ctest.
//
//   session_bench                 100, 10,000 and 100,000 messages, each in its own process, side
//                                 by side (filling the largest takes a while)
//   session_bench --size S        one size, one line per figure
//   --fetches N                   fetches per size (500)
//   --letters M                   new letters per fetch (10)
//   --trim                        malloc_trim(0) after each fetch; its CPU time is shown apart
//   --pool                        background tasks on the worker pool the real program uses,
//                                 instead of one thread per task as window_bench runs them
//
// Fewer malloc arenas: MALLOC_ARENA_MAX=2 session_bench ... (glibc reads it at start).
#include <adwaita.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "account.hpp"
#include "address.hpp"
#include "app.hpp"
#include "bench_support.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"
#include "update.hpp"

namespace porvane {
namespace {

using namespace bench;

constexpr const char* kUser = "me";

struct Options {
  int size = 10'000;
  int fetches = 500;
  int letters = 10;
  bool trim = false;
  bool pool = false;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "session_bench: %s\n", why.c_str());
  std::exit(2);
}

// ---- what the benchmark reads of the application

// The rows the list shows of the Inbox, when the model's inbox rows and the list agree; otherwise
// SIZE_MAX. The one place that knows how the model keeps a folder.
std::size_t inbox_rows(gui::App& app) {
  const Porvane& m = app.model();
  const std::size_t rows = m.folders[0].size();
  if (m.folder != Folder::Inbox || !m.folders[0].loaded ||
      g_list_model_get_n_items(app.widgets().message_models[0].get()) != rows) {
    return SIZE_MAX;
  }
  return rows;
}

// Nothing runs or waits: no fetch, no listing in the background, nothing posted.
bool quiet(gui::App& app) {
  const Porvane& m = app.model();
  return !m.fetching && !m.refreshing && !m.listing && app.inbox()->size() == 0;
}

// The Inbox as stored, counted on a connection of its own.
std::size_t stored_inbox(const std::filesystem::path& db) {
  return static_cast<std::size_t>(Store::open(db)->one<std::int64_t>("SELECT COUNT(*) FROM inbox WHERE tier = 0").value_or(0));
}

// ---- the test server, in a child process

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Serves the filled account's user. Told (count, first number) on `fd`, it files that many new
// letters for a fetch and answers one byte; it ends when the benchmark closes its end.
void serve(int fd) {
  testing::TestServer server;
  server.add_user(kUser, Account::new_(key_of(1), 0).me().key());
  const std::uint16_t port = server.port();
  if (!write_all(fd, &port, sizeof port) || !write_all(fd, server.static_key().data(), server.static_key().size())) return;
  std::int32_t ask[2];
  while (read_all(fd, ask, sizeof ask)) {
    for (const auto& [id, env] : new_mail(ask[0], ask[1])) server.inject(kUser, env);
    const char done = 1;
    if (!write_all(fd, &done, 1)) break;
  }
  server.stop();
}

struct Server {
  int fd = -1;
  std::uint16_t port = 0;
  Key key{};

  // Files `count` new letters numbered from `from`; returns once they are there.
  void inject(int count, int from) const {
    const std::int32_t ask[2] = {count, from};
    char done = 0;
    if (!write_all(fd, ask, sizeof ask) || !read_all(fd, &done, 1)) die("the test server went away");
  }
};

// Started before any thread of this process exists.
Server start_server() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("no socket pair for the test server");
  const pid_t pid = fork();
  if (pid < 0) die("cannot start the test server");
  if (pid == 0) {
    close(fds[0]);
    serve(fds[1]);
    std::_Exit(0);
  }
  close(fds[1]);
  Server s;
  s.fd = fds[0];
  if (!read_all(s.fd, &s.port, sizeof s.port) || !read_all(s.fd, s.key.data(), s.key.size())) {
    die("the test server did not start");
  }
  return s;
}

// ---- measuring

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Fetch {
  double gui = 0;   // GUI thread CPU ms
  double all = 0;   // every thread's CPU ms
  double wall = 0;  // until the list showed the letters
  double trim = 0;  // malloc_trim's CPU ms
};

void run_size(const Options& o) {
  keep_large_blocks_mapped();  // as the program does
  const Server server = start_server();
  if (!gtk_init_check()) die("no display (run under xvfb-run)");
  adw_init();
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp / "porvane";
  fill(dir, o.size);
  {
    // The filled account becomes the server's user, with the server's key pinned.
    auto store = Store::open(dir / "porvane.db");
    store->set_account(Address::parse(std::string(kUser) + "@" + testing::TestServer::HOST + ":" + std::to_string(server.port)));
    store->pin_server(testing::TestServer::HOST, server.port, server.key);
  }
  std::size_t expected = stored_inbox(dir / "porvane.db");

  std::vector<std::pair<std::string, std::string>> out;
  auto line = [&](const std::string& name, double v, int decimals = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    out.emplace_back(name, buf);
  };
  auto malloc_lines = [&](const std::string& when) {
    const struct mallinfo2 mi = mallinfo2();
    line("malloc " + when + ": arenas (MiB)", mib(static_cast<double>(mi.arena)));
    line("malloc " + when + ": mmapped (MiB)", mib(static_cast<double>(mi.hblkhd)));
    line("malloc " + when + ": in use (MiB)", mib(static_cast<double>(mi.uordblks)));
    line("malloc " + when + ": free kept (MiB)", mib(static_cast<double>(mi.fordblks)));
  };
  out.emplace_back("load average at start", load_average());

  const double start_cpu = thread_cpu_ms();
  const double start_wall = wall_ms();
  GtkWindow* window = gui::init_root();
  std::shared_ptr<Executor> executor;
  if (o.pool) {
    executor = std::make_shared<gui::PoolExecutor>();
  } else {
    executor = std::make_shared<ThreadExecutor>();
  }
  auto made = gui::App::init(dir, window, executor);
  if (!made) die(made.failure());
  std::shared_ptr<gui::App> app = made.value();
  gtk_window_present(window);
  gui::App& a = *app;
  Porvane& m = a.model();
  const Cost start = settle(start_cpu, start_wall, [&] { return quiet(a) && inbox_rows(a) == expected; });
  line("start until every row is listed, GUI CPU ms", start.cpu);
  line("start until every row is listed, wall ms", start.wall);
  const double rss_start = static_cast<double>(rss_kib()) / 1024;
  line("RSS after start (MiB)", rss_start);
  malloc_lines("after start");

  const std::string fetched = std::to_string(o.letters) + " fetched, " + std::to_string(o.letters) + " stored";
  std::vector<Fetch> fetches;
  for (int k = 0; k < o.fetches; ++k) {
    server.inject(o.letters, k * o.letters);
    expected += static_cast<std::size_t>(o.letters);
    Fetch f;
    const double p0 = process_cpu_ms();
    const double c0 = thread_cpu_ms();
    const double w0 = wall_ms();
    a.post()(Message::FetchPressed());
    a.drain();
    if (!m.fetching) die("fetch " + std::to_string(k + 1) + " did not start");
    const Cost c = settle(c0, w0, [&] { return quiet(a) && (inbox_rows(a) == expected || status_line(m).error); });
    f.all = process_cpu_ms() - p0;
    f.gui = c.cpu;
    f.wall = c.wall;
    const StatusLine status = status_line(m);
    if (status.error || status.text != fetched) {
      die("fetch " + std::to_string(k + 1) + " ended with \"" + status.text + "\", not \"" + fetched + "\"");
    }
    if (o.trim) {
      const double t0 = thread_cpu_ms();
      malloc_trim(0);
      f.trim = thread_cpu_ms() - t0;
    }
    fetches.push_back(f);
    const int n = k + 1;
    if (n == 1 || n == 10 || n % 100 == 0 || n == o.fetches) {
      line("RSS after fetch " + std::to_string(n) + " (MiB)", static_cast<double>(rss_kib()) / 1024);
    }
    if (std::getenv("SB_TRACE")) std::fprintf(stderr, "fetch %d: %.1f ms GUI, %.1f ms wall\n", n, f.gui, f.wall);
  }

  // Means of the first and the last ten fetches.
  auto means = [&](std::size_t from, std::size_t to) {
    const std::string range = "fetches " + std::to_string(from + 1) + "-" + std::to_string(to);
    Fetch sum;
    for (std::size_t i = from; i < to; ++i) {
      sum.gui += fetches[i].gui;
      sum.all += fetches[i].all;
      sum.wall += fetches[i].wall;
      sum.trim += fetches[i].trim;
    }
    const auto count = static_cast<double>(to - from);
    line("GUI CPU ms per fetch, " + range, sum.gui / count);
    line("all threads CPU ms per fetch, " + range, sum.all / count);
    line("wall ms per fetch, " + range, sum.wall / count);
    if (o.trim) line("malloc_trim CPU ms per fetch, " + range, sum.trim / count, 2);
  };
  if (!fetches.empty()) {
    const std::size_t ten = std::min<std::size_t>(10, fetches.size());
    means(0, ten);
    means(fetches.size() - ten, fetches.size());
  }

  // A second of an idle window, then the end.
  bool idle = false;
  g_timeout_add(1'000, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &idle);
  while (!idle) g_main_context_iteration(nullptr, TRUE);
  const double rss_end = static_cast<double>(rss_kib()) / 1024;
  line("RSS at the end (MiB)", rss_end);
  line("RSS at the end / after start", rss_end / rss_start, 2);
  malloc_lines("at the end");
  out.emplace_back("load average at the end", load_average());
  if (stored_inbox(dir / "porvane.db") != expected) die("the stored inbox does not hold every fetched letter");

  for (const auto& [name, value] : out) std::printf("%s\t%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
  // The process ends here; tearing the window down is not part of what is measured. The test
  // server ends when it sees its socket close.
  std::_Exit(0);
}

// Runs one size in a child process with the options given and returns its lines.
std::vector<std::pair<std::string, std::string>> child(int size, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"/proc/self/exe", "--size", std::to_string(size)};
  args.insert(args.end(), options.begin(), options.end());
  return run_child(std::move(args));
}

// Runs each size in its own process and prints their figures side by side.
int side_by_side(const std::vector<int>& sizes, const std::vector<std::string>& options) {
  std::vector<std::map<std::string, std::string>> runs;
  std::vector<std::string> order;
  for (int n : sizes) {
    std::map<std::string, std::string> run;
    for (auto& [name, value] : child(n, options)) {
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
      run[name] = value;
    }
    runs.push_back(std::move(run));
  }
  std::printf("%-46s", "");
  for (int n : sizes) std::printf(" %18s", (std::to_string(n) + " messages").c_str());
  std::printf("\n");
  bool complete = !order.empty();
  for (const std::string& name : order) {
    std::printf("%-46s", name.c_str());
    for (const auto& run : runs) {
      const auto it = run.find(name);
      complete = complete && it != run.end();
      std::printf(" %18s", it == run.end() ? "-" : it->second.c_str());
    }
    std::printf("\n");
  }
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace porvane

int main(int argc, char** argv) {
  using namespace porvane;
  Options o;
  bool one_size = false;
  std::vector<std::string> passed;  // the options for each size's process
  auto number = [&](int& i) {
    if (i + 1 >= argc) die(std::string(argv[i]) + " needs a number");
    char* end = nullptr;
    const long v = std::strtol(argv[i + 1], &end, 10);
    if (*end != '\0' || v < 0 || v > 10'000'000) die(std::string(argv[i]) + ": not a count: " + argv[i + 1]);
    ++i;
    return static_cast<int>(v);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size") {
      o.size = number(i);
      one_size = true;
    } else if (a == "--fetches" || a == "--letters") {
      (a == "--fetches" ? o.fetches : o.letters) = number(i);
      passed.insert(passed.end(), {a, std::string(argv[i])});
    } else if (a == "--trim") {
      o.trim = true;
      passed.push_back(a);
    } else if (a == "--pool") {
      o.pool = true;
      passed.push_back(a);
    } else {
      die("unknown option " + a + " (see the head of bench/session_bench.cpp)");
    }
  }
  if (o.letters == 0) die("--letters: a fetch needs at least one letter to bring");
  if (one_size) run_size(o);
  return side_by_side({100, 10'000, 100'000}, passed);
}
