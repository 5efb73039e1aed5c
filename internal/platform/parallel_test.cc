/*
 * Tests ParallelFor over an empty loop, one-thread loops and many-thread loops. Each index has its
 * own atomic counter, since different workers bump them at once, and every counter must end at
 * exactly one. Every worker number handed to the work must also be below ParallelWorkers for the
 * same inputs.
 */
#include "internal/platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace nimbo::platform {
namespace {

TEST(ParallelForTest, EveryItemOnceOnAWorkerOfItsOwnNumber) {
  struct Case {
    size_t n;
    Parallelism p;
  };
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {1, {}},
           {63, {}},  // one thread's worth: stays on the caller's thread
           {1000, {.perThread = 10, .chunk = 7, .maxThreads = 4}},
           {5000, {.perThread = 1, .chunk = 1, .maxThreads = 8}},
       }) {
    SCOPED_TRACE(c.n);
    const size_t workers = ParallelWorkers(c.n, c.p);
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, c.p.maxThreads);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> badWorker{false};
    ParallelFor(c.n, c.p, [&](size_t i, size_t worker) {
      seen[i]++;
      if (worker >= workers) badWorker = true;
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_FALSE(badWorker);
  }
  // 63 items at the default perThread of 64 round up to one worker, so the loop stays on the
  // caller's thread.
  EXPECT_EQ(ParallelWorkers(63, {}), 1u);
}

}  // namespace
}  // namespace nimbo::platform
