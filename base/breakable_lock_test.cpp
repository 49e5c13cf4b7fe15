/*
 * Checks when a BreakableLock turns broken and what its callers get from then on. An exception
 * that leaves a guard's scope or a run() body breaks it, while an exception handled inside or an
 * error Result does not. Both ways in are covered, lock() with its guard and run() with a body,
 * and so are Guarded and contention between threads. Broken is a final state, so the tests make
 * fresh locks instead of sharing one.
 */
#include "base/breakable_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace vornw {
namespace {

TEST(BreakableLock, ExceptionLeavingGuardedScopeBreaksTheLock) {
  BreakableLock lock("日志写入锁已损坏。");
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    // Unwinding destroys the guard before the handler is entered. Its destructor counts 1 uncaught
    // exception against the 0 stored when it was made, so it marks the lock broken and then
    // unlocks.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.broken());
  auto again = lock.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "日志写入锁已损坏。");
  // The mutex itself was released: run() answers instead of dead-locking.
  auto ran = lock.run([] { return 1; });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "日志写入锁已损坏。");
}

TEST(BreakableLock, NormalExitAndCaughtExceptionsInsideKeepItWhole) {
  BreakableLock lock("broken");
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      // Caught while the guard is still alive: by the time the guard is destroyed the count is
      // back to the stored 0.
      throw std::runtime_error("handled inside");
    } catch (...) {
    }
  }
  EXPECT_FALSE(lock.broken());
  auto value = lock.run([] { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  auto done = lock.run([] {});
  EXPECT_TRUE(done.has_value());
}

TEST(BreakableLock, GuardCreatedWhileUnwindingDoesNotBreak) {
  // A guard taken in a destructor that runs during unwinding must count only
  // exceptions thrown after it was taken.
  BreakableLock lock("broken");
  struct Cleanup {
    BreakableLock& lock;
    ~Cleanup() {
      // Taken while "unrelated" is in flight, so the guard stores 1. Its destructor sees 1 again,
      // which is not greater, and the lock stays whole.
      auto guard = lock.lock();
      EXPECT_TRUE(guard.has_value());
    }
  };
  try {
    Cleanup cleanup{lock};
    throw std::runtime_error("unrelated");
  } catch (...) {
  }
  EXPECT_FALSE(lock.broken());
}

TEST(BreakableLock, RunReportsThrowingBodyAndSkipsLaterBodies) {
  BreakableLock lock("Delivery 状态锁已损坏。");
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto first = lock.run([]() -> int { throw std::logic_error("boom"); });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Delivery 状态锁已损坏。");
  bool ran = false;
  auto second = lock.run([&] { ran = true; });
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(ran);
}

TEST(BreakableLock, ABodyGivingAResultIsAnsweredWithThatResult) {
  struct Case {
    const char* name;
    bool broken_before;
    Result<int> given;        // what the body gives
    Result<int> expected;     // what run() gives
  };
  const Case cases[] = {
      {"value", false, 7, 7},
      {"the body's own text", false, fail("读取失败"), fail("读取失败")},
      {"a broken lock", true, 7, fail("状态锁已损坏。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BreakableLock lock("状态锁已损坏。");
    if (c.broken_before) lock.break_for_testing();
    auto ran = lock.run([&]() -> Result<int> { return c.given; });
    // The body's Result is passed through, not wrapped into a Result of a Result.
    static_assert(std::is_same_v<decltype(ran), Result<int>>);
    EXPECT_EQ(ran, c.expected);
  }

  BreakableLock lock("状态锁已损坏。");
  auto status = lock.run([]() -> Status { return fail("写入失败"); });
  static_assert(std::is_same_v<decltype(status), Status>);
  EXPECT_EQ(status, Status(fail("写入失败")));
  EXPECT_FALSE(lock.broken());  // a failing body leaves the lock whole
  auto thrown = lock.run([]() -> Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown, Status(fail("状态锁已损坏。")));

  // The guarded int starts value-initialised at 0, which sends the body below down its error path.
  Guarded<int> guarded("计数锁已损坏。");
  auto checked = guarded.with_data([](int& n) -> Result<int> {
    if (n == 0) return fail("尚未计数");
    return n;
  });
  static_assert(std::is_same_v<decltype(checked), Result<int>>);
  EXPECT_EQ(checked, Result<int>(fail("尚未计数")));
}

TEST(BreakableLock, SerialisesConcurrentHolders) {
  BreakableLock lock("broken");
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The counter is a plain int, so only the lock keeps the increments from being lost: 8
      // threads times 1000 must give 8000.
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lock.run([&] { ++counter; }).has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(BreakableLock, BreakForTesting) {
  BreakableLock lock("设备号锁不可用");
  lock.break_for_testing();
  auto guard = lock.lock();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "设备号锁不可用");
}

}  // namespace
}  // namespace vornw
