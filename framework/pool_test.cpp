/*
 * Checks that the blocking pool grows while its jobs wait for each other, and that a one-worker
 * task pool keeps order and survives a throwing job.
 */
#include "framework/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

namespace vornw::framework {
namespace {

TEST(PoolTest, BlockingPoolGrowsForWaitingJobsAndTaskPoolKeepsOrder) {
  BlockingPool pool(8, 200);
  std::latch all(4);
  // Each job blocks until all four have arrived, so fewer than four workers would hang.
  for (int i = 0; i < 4; ++i) pool.spawn([&all] { all.arrive_and_wait(); });
  all.wait();
  EXPECT_GE(pool.threads_for_testing(), 4u);

  TaskPool tasks(1);
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) tasks.spawn([&order, i] { order.push_back(i); });
  tasks.spawn([] { throw std::runtime_error("ignored"); });
  tasks.spawn([&done] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace vornw::framework
