#include "parallel.hpp"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelMap,
                         ::testing::Values(MapCase{0, 4, 8}, MapCase{1, 4, 8}, MapCase{9, 4, 8},
                                           MapCase{1000, 4, 1}, MapCase{1000, 1, 1}, MapCase{5000, 64, 0}));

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

}  // namespace
}  // namespace porvane
