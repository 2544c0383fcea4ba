/*
 * Checks that a parallel loop calls its body exactly once per index, and that an exception thrown
 * in the body comes out of the loop call.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/parallel.hpp"

namespace varnelle::parallel {

TEST(ConcurrentParallel, VisitsEveryIndexOnce) {
  // Atomic counters, so calls on several threads cannot lose an increment.
  std::vector<std::atomic<int>> seen(1000);
  for_each_index(seen.size(), [&](std::size_t i) { seen[i]++; });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(ConcurrentParallel, AFailureReachesTheCallerInsteadOfEndingTheProcess) {
  EXPECT_THROW(for_each_index(1000,
                              [&](std::size_t i) {
                                if (i == 3) throw std::runtime_error("unreadable");
                              }),
               std::runtime_error);
}

}  // namespace varnelle::parallel
