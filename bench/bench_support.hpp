#pragma once
// What the window benchmarks share: a configuration directory filled with a mailbox of a given
// size, letters sealed as new mail, and the clocks and the main-loop wait they measure with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.hpp"

namespace porvane::bench {

Key key_of(std::uint8_t b);

// A configuration directory with n messages: 8 in 10 in the inbox, 1 in 10 each in requests and
// sent; ten contacts; every third message read. The account is me@example.org with seed
// key_of(1); the senders' seeds are key_of(10) to key_of(29), the first ten of them contacts.
void fill(const std::filesystem::path& dir, int n);
// The same, but the mix of the inbox changed over time: the first 80 % of the letters are all in
// the Inbox (one in ten sent, as before), the rest alternate between the Inbox and Requests.
void fill_skewed(const std::filesystem::path& dir, int n);

// Messages for the filled account from its first contact, numbered from `from`: dated after
// every filled message and not in the future.
std::vector<std::pair<Key, Bytes>> new_mail(int count, int from);
// The store's time of mail fetched now: after every filled message.
inline constexpr std::int64_t kFetchedAt = 1'701'000'000;

double thread_cpu_ms();   // CPU time of the calling thread
double process_cpu_ms();  // CPU time of every thread of the process
double wall_ms();
long rss_kib();  // resident set size
// How often the calling thread was switched off its CPU (voluntarily, to wait, and otherwise): each
// wake-up of a thread that waits for events is one.
long thread_switches();

struct Cost {
  double cpu = 0;
  double wall = 0;
};

// Runs the main loop until `done` holds and nothing is pending; the wall time ends there. Then
// keeps running it for a quiet while so that late work (layout, drawing) is counted as CPU. The
// loop blocks between events (a short tick wakes it to look at `done`), so waiting costs the
// measured thread next to nothing. A wait of more than a minute ends the program.
Cost settle(double cpu0, double wall0, const std::function<bool()>& done);

// Runs `args` (the program first) in a child process with its standard output in a pipe, waits
// for it, and returns the lines it printed as name<TAB>value pairs. Each size is measured in a
// process of its own, so that no size inherits another's heap.
std::vector<std::pair<std::string, std::string>> run_child(std::vector<std::string> args);

}  // namespace porvane::bench
