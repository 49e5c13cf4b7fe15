/*
 * Checks the named mutex and event against the real file system, with forked children standing in
 * for holders that die. The fixture points the runtime folder at a fresh directory before a test
 * creates its objects, so tests do not meet each other's names or those of running programs.
 */
#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using vornw::platform::NamedEvent;
using vornw::platform::NamedMutex;

class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vornw-named-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Has to exist first, as the code under test makes just the last folder, "vornw", inside it.
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(NamedObjectsTest, MutexIsHeldUntilItsHolderEnds) {
  const char* name = "Local\\Test.Mutex";
  auto first = NamedMutex::create(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_exists);
  EXPECT_TRUE(first->mutex.owned());

  // Competes although it is the same process: flock belongs to the opened file, and each create
  // opens its own.
  auto second = NamedMutex::create(name);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_exists);
  EXPECT_FALSE(second->mutex.owned());

  first->mutex.close();
  auto third = NamedMutex::create(name);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->already_exists);
}

TEST_F(NamedObjectsTest, MutexOfADeadProcessIsFree) {
  const char* name = "Local\\Test.Crashed";
  pid_t child = ::fork();
  if (child == 0) {
    // _exit runs no destructors, so it is the kernel and not close() that frees the lock.
    auto held = NamedMutex::create(name);
    ::_exit(held && held->mutex.owned() ? 0 : 1);  // dies holding it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto again = NamedMutex::create(name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->already_exists);
}

TEST_F(NamedObjectsTest, EventKeepsSignalsUntilWaitedAndResetsItself) {
  const char* name = "Local\\Test.Wake";
  auto owner = NamedEvent::create_or_open(name);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->is_creator());
  auto other = NamedEvent::create_or_open(name);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->is_creator());

  // Three signals before anybody waits make one wake.
  ASSERT_TRUE(other->set());
  ASSERT_TRUE(other->set());
  ASSERT_TRUE(other->set());
  EXPECT_EQ(owner->wait_for(1s), std::optional<bool>(true));
  // The first wait drained all three signals, so this one times out; a failed wait would give
  // false instead.
  EXPECT_EQ(owner->wait_for(50ms), std::nullopt);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (void)other->set();
  });
  // Passes in either order, since a signal sent before the wait starts is kept.
  EXPECT_TRUE(owner->wait());
  waker.join();
}

TEST_F(NamedObjectsTest, EventLeftByADeadCreatorIsTakenOver) {
  const char* name = "Local\\Test.Stale";
  pid_t child = ::fork();
  if (child == 0) {
    auto event = NamedEvent::create_or_open(name);
    ::_exit(event && event->is_creator() ? 0 : 1);  // socket file stays behind
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The first bind finds the name taken, the probe is refused, the file is removed and the second
  // bind succeeds.
  auto event = NamedEvent::create_or_open(name);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->is_creator());
}

TEST_F(NamedObjectsTest, OnlyTheCreatorWaits) {
  auto owner = NamedEvent::create_or_open("Local\\Test.Owner");
  auto other = NamedEvent::create_or_open("Local\\Test.Owner");
  ASSERT_TRUE(owner && other);
  // Must return at once; a wait that blocked here would hang the test.
  EXPECT_FALSE(other->wait());
}
