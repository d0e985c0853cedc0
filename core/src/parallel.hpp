// Running one function over many items on a few threads at once.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace porvane::parallel {

// How many CPUs this thread may run on (its affinity mask, which a process started under taskset
// or in a container limited to some CPUs inherits); the machine's count when the mask cannot be
// read; at least 1.
inline std::size_t cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Returns f(0), ..., f(n - 1) in that order, computed on up to `most` threads (the calling one
// among them, and never more than there are CPUs it may run on), each helper taking at least
// `per_thread` items' worth of work. Items are handed out one at a time, so a slow item does not
// hold up a whole share. When a helper cannot be started the threads already running do the rest.
// Whatever f throws is thrown here once every thread has finished; of several, the one of the
// lowest item.
template <class F>
auto map(std::size_t n, std::size_t most, std::size_t per_thread, F&& f) {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> out(n);
  std::vector<std::exception_ptr> thrown(n);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        out[i].emplace(f(i));
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    }
  };
  const std::size_t cores = cpus();
  const std::size_t shares = (n + std::max<std::size_t>(per_thread, 1) - 1) / std::max<std::size_t>(per_thread, 1);
  const std::size_t threads = std::max<std::size_t>(std::min({cores, most, shares}), 1);
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
  std::vector<R> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    results.push_back(std::move(*out[i]));
  }
  return results;
}

}  // namespace porvane::parallel
