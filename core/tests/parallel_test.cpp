/*
 * Checks parallel::map and parallel::cpus. The parameterized test runs map over several item
 * counts and settings and checks that results come back in item order and that each item ran
 * exactly once. The other tests check which exception map rethrows, and that cpus() follows this
 * thread's CPU affinity.
 */
#include "parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace porvane {
namespace {

struct MapCase {
  std::size_t n;
  std::size_t most;
  std::size_t per_thread;
};

class ParallelMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(ParallelMap, KeepsTheOrderAndRunsEachItemOnce) {
  const MapCase c = GetParam();
  // Atomic counters, because items may run on several threads at once; each slot counts how many
  // times its own item ran.
  std::vector<std::atomic<int>> runs(c.n);
  const auto out = parallel::map(c.n, c.most, c.per_thread, [&](std::size_t i) {
    ++runs[i];
    return std::to_string(i * 3);
  });
  ASSERT_EQ(out.size(), c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    EXPECT_EQ(out[i], std::to_string(i * 3));
    EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// The cases cover zero items, one item, fewer items than the per_thread figure, a single allowed
// thread, and a per_thread of 0 with a large item count.
INSTANTIATE_TEST_SUITE_P(Sizes, ParallelMap,
                         ::testing::Values(MapCase{0, 4, 8}, MapCase{1, 4, 8}, MapCase{9, 4, 8},
                                           MapCase{1000, 4, 1}, MapCase{1000, 1, 1}, MapCase{5000, 64, 0}));

// Items 7 and 300 both throw. The test expects item 7's message, and expects all 500 items to have
// run before map rethrows.
TEST(Parallel, ThrowsTheLowestItemsExceptionAfterEveryItemRan) {
  std::atomic<int> ran{0};
  try {
    parallel::map(500, 4, 1, [&](std::size_t i) {
      ++ran;
      if (i == 7 || i == 300) throw std::runtime_error("item " + std::to_string(i));
      return i;
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 7");
  }
  EXPECT_EQ(ran.load(), 500);
}

// Under taskset, or in a container given some of the machine's CPUs, the threads are as many as
// the CPUs the process may run on, not as many as the machine has.
TEST(Parallel, CountsTheCpusThisThreadMayRunOn) {
  // Reads the full affinity mask first so it can be put back after the narrowing below.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(parallel::cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "fewer than two CPUs to choose from";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two CPUs in the mask. The loop ends because the skip above ensures at least
  // two bits are set.
  for (int cpu = 0, taken = 0; taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t counted = parallel::cpus();
  // Restores the mask before checking the count, so a failed expectation does not leave the thread
  // pinned to two CPUs.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(counted, 2u);
}

}  // namespace
}  // namespace porvane
