/*
 * Builds and measures the mailboxes the window benchmarks run on. fill and fill_skewed share
 * fill_with, which writes a seed file, ten contacts, an account and n sealed letters into a fresh
 * store in one transaction, plus a read.txt of every third id. The folder of each letter comes
 * from a Mix function. new_mail seals later letters from the first contact. The clock and /proc
 * readers give the numbers that settle subtracts from its starting values, and run_child collects
 * a child's tab-separated output lines.
 */
#include "bench_support.hpp"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

#include "account.hpp"
#include "files.hpp"
#include "headers.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "store.hpp"

namespace porvane::bench {

// Every byte of the key is b, so each b from 0 to 255 gives its own fixed seed.
Key key_of(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

namespace {

// Where the i-th of n letters goes: 0 the Inbox, 1 Requests, 2 Sent.
using Mix = int (*)(int i, int n);

// For example, i = 27 gives kind 7 and goes to the Inbox, i = 28 goes to Requests and i = 29 goes
// to Sent.
int standard(int i, int) {
  const int kind = i % 10;  // 0..7 inbox, 8 requests, 9 sent
  return kind == 9 ? 2 : kind == 8 ? 1 : 0;
}

// The threshold uses integer division. With n = 105 it is 105 / 10 * 8 = 80, not 84. From i = 80
// on, i = 81 goes to Requests, 82 to the Inbox and 89 to Sent.
int skewed(int i, int n) {
  if (i % 10 == 9) return 2;
  return i >= n / 10 * 8 && i % 2 == 1 ? 1 : 0;
}

// The account and its senders come from fixed seeds, so every fill of the same n yields the same
// identities and letters apart from what seal itself varies.
void fill_with(const std::filesystem::path& dir, int n, Mix mix) {
  std::filesystem::create_directories(dir);
  const Key seed = key_of(1);
  if (!ops::save_key(dir / "porvane.key", seed)) throw std::runtime_error("cannot write the seed");
  auto store = Store::open(dir / "porvane.db");
  const Account me = Account::new_(seed, 0);
  std::vector<Identity> senders;
  // There are twenty sender identities from seeds key_of(10) to key_of(29).
  for (std::uint8_t i = 0; i < 20; ++i) senders.push_back(Identity::from_seed(key_of(static_cast<std::uint8_t>(10 + i))));
  // Only senders 0 to 9 become contacts. Letters from senders 10 to 19 come from strangers.
  for (int i = 0; i < 10; ++i) store->save_contact("friend" + std::to_string(i) + "@example.org", senders[i].key(), true);
  store->set_account(Address::parse("me@example.org"));
  std::ofstream read(dir / "read.txt");
  // Every insert runs between this BEGIN and the COMMIT below, so the store commits once for all n
  // letters.
  store->one<std::int64_t>("BEGIN");
  for (int i = 0; i < n; ++i) {
    const int kind = mix(i, n);
    // Sent letters are sealed by the account to itself. The others take sender i % 20 in turn.
    const Identity& from = kind == 2 ? me.me() : senders[static_cast<std::size_t>(i) % senders.size()];
    const std::string text = "---\nSubject: message " + std::to_string(i) + "\n---\nHello, this is message " +
                             std::to_string(i) + ".\n";
    // Dates run one second apart from 1,700,000,000. They stay below kFetchedAt for any n up to
    // 1,000,000.
    const std::int64_t at = 1'700'000'000 + i;
    const Bytes env = message::seal(from, me.me().key(), Bytes(text.begin(), text.end()), at, true);
    const Key id = message::message_id(env);
    if (kind == 2) {
      store->store_sent(id, "friend1@example.org", env, at);
    } else {
      // kind is 0 or 1 here and becomes the row's tier, the value session_bench counts as the
      // Inbox when it is 0.
      store->store_inbox(id, env, at, static_cast<std::uint8_t>(kind), false);
    }
    // This depends on i, not on kind, so the ids for i = 0, 3, 6 and so on are marked read in
    // whatever folder they landed.
    if (i % 3 == 0) read << ops::b32_hex(id) << "\n";
  }
  store->one<std::int64_t>("COMMIT");
}

}  // namespace

void fill(const std::filesystem::path& dir, int n) { fill_with(dir, n, standard); }

void fill_skewed(const std::filesystem::path& dir, int n) { fill_with(dir, n, skewed); }

std::vector<std::pair<Key, Bytes>> new_mail(int count, int from) {
  const Account me = Account::new_(key_of(1), 0);
  const Identity sender = Identity::from_seed(key_of(10));
  std::vector<std::pair<Key, Bytes>> out;
  for (int i = 0; i < count; ++i) {
    const std::string text = "---\nSubject: new " + std::to_string(from + i) + "\n---\nJust arrived.\n";
    // Calls with from = k * count give distinct, rising dates that all come after every filled
    // letter.
    const std::int64_t at = kFetchedAt + from + i;
    Bytes env = message::seal(sender, me.me().key(), Bytes(text.begin(), text.end()), at, true);
    // message_id reads env before the pair's constructor moves it.
    out.emplace_back(message::message_id(env), std::move(env));
  }
  return out;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // For example, tv_sec 2 and tv_nsec 500,000,000 give 2,500 ms.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  using namespace std::chrono;
  // The steady clock's epoch is arbitrary, so only differences between two calls mean anything.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kB figure follows the six-character prefix, and strtol skips the padding before it. If
    // no VmRSS line is found, the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

long thread_switches() {
  // This reads the calling thread's own task entry, not the whole process's status.
  std::ifstream status("/proc/self/task/" + std::to_string(gettid()) + "/status");
  std::string line;
  long n = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      // Both counters are summed, each parsed from just past its colon.
      n += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return n;
}

Cost settle(double cpu0, double wall0, const std::function<bool()>& done) {
  Cost c;
  // The deadline is 60,000 ms after wall0.
  const double give_up = wall0 + 60'000;
  // The 5 ms tick only wakes the blocking iteration below so that done is checked again even when
  // no other event arrives.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (true) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Pending events are drained first, so done is judged only once nothing is pending.
    if (done()) break;
    if (wall_ms() > give_up) {
      // Named after the program itself, also when a benchmark runs itself through /proc/self/exe.
      std::error_code ec;
      const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
      // If the link cannot be read, the name is empty and "bench" is printed instead.
      std::fprintf(stderr, "%s: an interaction did not settle\n", self.empty() ? "bench" : self.c_str());
      std::exit(2);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  // Wall time stops here, before the quiet while.
  c.wall = wall_ms() - wall0;
  // The tick returns G_SOURCE_CONTINUE, so without this it would stay on the default context and
  // keep firing after settle returns.
  g_source_remove(tick);
  bool quiet = false;
  // The flag points at the local quiet. The loop below waits until the timer has fired and removed
  // itself, so the pointer never outlives the frame.
  g_timeout_add(200, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &quiet);
  while (!quiet) g_main_context_iteration(nullptr, TRUE);
  // CPU time is taken after the 200 ms wait, so it includes the work done during the quiet while.
  c.cpu = thread_cpu_ms() - cpu0;
  return c;
}

std::vector<std::pair<std::string, std::string>> run_child(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::fprintf(stderr, "bench: no pipe\n");
    std::exit(2);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end. Both original descriptors are then closed
    // so that only stdout holds the pipe.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    // args is taken by value, so data() gives writable char pointers that stay alive until execv.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // execv does no PATH search, so args[0] must be a path.
    execv(argv[0], argv.data());
    // _Exit keeps the child from running exit handlers or flushing stdio buffers copied from the
    // parent.
    std::_Exit(127);
  }
  // The parent closes its write end so that read returns 0 once the child's copy is closed.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a trailing newline is still taken.
    at = end == std::string::npos ? text.size() : end + 1;
    const std::size_t tab = line.find('\t');
    // Lines are split at the first tab, so a value may itself hold tabs. Lines without a tab are
    // dropped.
    if (tab != std::string::npos) lines.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return lines;
}

}  // namespace porvane::bench
