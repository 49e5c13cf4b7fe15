/*
 * Plays several starts of the shell inside one process: an acquire made while an earlier guard is
 * still held stands for the later start. A recording waker takes the place of the main window and
 * notes the requests in order, so a test can wait for a number of calls and then compare them. The
 * fixture points XDG_RUNTIME_DIR at a folder of its own for each test, which keeps the tests apart
 * from each other and from a shell that is really running.
 */
#include "shell/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vornw::shell;

namespace {

// The wake thread adds calls while the test reads them, so the list is touched only under the
// mutex.
class RecordingWaker : public MainWindowWaker {
 public:
  explicit RecordingWaker(bool has_window = true) : has_window_(has_window) {}
  void log_wake() override { add("log"); }
  bool has_main_window() override { add("lookup"); return has_window_; }
  void show() override { add("show"); }
  void unminimize() override { add("unminimize"); }
  void set_always_on_top(bool on) override { add(on ? "top:on" : "top:off"); }
  void set_focus() override { add("focus"); }

  // Returns a copy made under the lock, so the caller can compare it while the thread goes on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `count` calls were recorded.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so calls recorded earlier count too. The
    // result is false when the limit passes with too few calls.
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  bool has_window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// The seven calls of one complete wake; tests multiply its size to wait for several wakes.
const std::vector<std::string> kOneWake = {"log",    "lookup", "show",   "unminimize",
                                           "top:on", "focus",  "top:off"};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep parallel runs out of each other's folder.
    dir_ = fs::temp_directory_path() /
           ("vornw-single-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Gives null for the two outcomes without a guard, so that a test can stop at an ASSERT and not
// throw on the wrong alternative.
std::unique_ptr<SingleInstanceGuard> take_guard(SingleInstanceOutcome outcome) {
  auto* guard = std::get_if<std::unique_ptr<SingleInstanceGuard>>(&outcome);
  if (!guard) return nullptr;
  return std::move(*guard);
}

}  // namespace

TEST_F(SingleInstanceTest, SecondStartSignalsTheFirstAndTheFirstIsWokenOnce) {
  auto first = take_guard(acquire_single_instance());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->mutex().owned());
  EXPECT_FALSE(first->waker_started().load());

  auto second = acquire_single_instance();
  EXPECT_TRUE(std::holds_alternative<OtherInstanceRuns>(second));

  // The signal is kept until the wake thread waits for it.
  auto waker = std::make_shared<RecordingWaker>();
  spawn_single_instance_waker(*first, waker);
  EXPECT_TRUE(first->waker_started().load());
  ASSERT_TRUE(waker->wait_for_calls(kOneWake.size()));
  // Leaves time for an unwanted second wake to be recorded; comparing at once could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waker->calls(), kOneWake);

  // Each later start wakes the window again.
  EXPECT_TRUE(std::holds_alternative<OtherInstanceRuns>(acquire_single_instance()));
  // The count is cumulative: 7 calls from the first wake and 7 more make 14.
  ASSERT_TRUE(waker->wait_for_calls(2 * kOneWake.size()));
}

TEST_F(SingleInstanceTest, OnlyOneWakeThreadPerProcess) {
  auto guard = take_guard(acquire_single_instance());
  ASSERT_TRUE(guard);
  auto first = std::make_shared<RecordingWaker>();
  auto second = std::make_shared<RecordingWaker>();
  spawn_single_instance_waker(*guard, first);
  spawn_single_instance_waker(*guard, second);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<OtherInstanceRuns>(acquire_single_instance()));
    // Waits for 7, 14 and then 21 calls before the next start. An auto-reset event holds only one
    // signal, so starts in quick succession could merge into one wake and the count would never be
    // reached.
    ASSERT_TRUE(first->wait_for_calls((i + 1) * kOneWake.size()));
  }
  EXPECT_TRUE(second->calls().empty());
}

TEST_F(SingleInstanceTest, ClosedGuardLetsTheNextStartAcquire) {
  auto guard = take_guard(acquire_single_instance());
  ASSERT_TRUE(guard);
  // The guard object itself lives on to the end of the test, so it's close() that frees the name
  // here and not the destructor.
  guard->close();
  auto next = take_guard(acquire_single_instance());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->mutex().owned());
}

TEST_F(SingleInstanceTest, MissingMainWindowIsSkippedAfterTheLog) {
  RecordingWaker waker(/*has_window=*/false);
  wake_main_window(waker);
  EXPECT_EQ(waker.calls(), (std::vector<std::string>{"log", "lookup"}));
}

TEST_F(SingleInstanceTest, UnusableRuntimeFolderFailsWithTheMutexText) {
  fs::path file = dir_ / "not-a-folder";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // variable points to it.
  std::ofstream(file) << "x";
  ::setenv("XDG_RUNTIME_DIR", file.c_str(), 1);
  auto outcome = acquire_single_instance();
  auto* failed = std::get_if<SingleInstanceFailed>(&outcome);
  ASSERT_TRUE(failed);
  // A path below a regular file fails with ENOTDIR. The text is the mutex one because the mutex is
  // created before the event.
  EXPECT_EQ(failed->text, "创建单实例互斥锁失败: " + std::to_string(ENOTDIR));
}

// The shell always runs as root: the instance belongs to the session that
// started it (the user who asked for root, and the display), so two users'
// sessions each get their own shell while a second start in one session
// still finds the first.
TEST_F(SingleInstanceTest, EachInvokingSessionHasItsOwnInstance) {
  struct Session {
    const char* sudo_uid;
    const char* pkexec_uid;
    const char* display;
  };
  // A null value removes the variable, so nothing is left over from the session entered before.
  // WAYLAND_DISPLAY is cleared so that the display comes from DISPLAY alone.
  auto enter = [](const Session& s) {
    auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("SUDO_UID", s.sudo_uid);
    set("PKEXEC_UID", s.pkexec_uid);
    set("DISPLAY", s.display);
    ::unsetenv("WAYLAND_DISPLAY");
  };
  const Session alice{"1000", nullptr, ":0"};
  const Session bob{"1001", nullptr, ":1"};
  enter(alice);
  auto first = take_guard(acquire_single_instance());
  ASSERT_TRUE(first);
  enter(bob);
  // Both guards stay in scope to the end of the test, so the table below runs beside two live
  // shells.
  auto second = take_guard(acquire_single_instance());
  EXPECT_TRUE(second) << "another user's session is not blocked";

  struct Case {
    const char* name;
    Session session;
    bool finds_a_running_shell;
  };
  // The pkexec row shows that the user's number counts and not the variable that brings it. The
  // last two rows change only the display or only the user against the first session, and either
  // change alone gives a separate instance.
  const Case cases[] = {
      {"the first user again", alice, true},
      {"the first user through pkexec", {nullptr, "1000", ":0"}, true},
      {"the second user again", bob, true},
      {"the first user on another display", {"1000", nullptr, ":2"}, false},
      {"a third user", {"1002", nullptr, ":0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enter(c.session);
    // A guard won in this round is destroyed at the end of it, so it can't be the running shell
    // that a later row finds.
    auto outcome = acquire_single_instance();
    EXPECT_EQ(std::holds_alternative<OtherInstanceRuns>(outcome), c.finds_a_running_shell);
  }
  // The environment belongs to the whole process; without this a later test would still run in the
  // last row's session.
  for (const char* name : {"SUDO_UID", "PKEXEC_UID", "DISPLAY"}) ::unsetenv(name);
}
