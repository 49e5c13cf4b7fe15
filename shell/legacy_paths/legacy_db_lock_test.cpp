/*
 * Checks the database lock against real files, threads and forked processes. The tests cover what
 * a write changes and keeps, that concurrent writers lose nothing, that a held lock delays others
 * for a bounded time, and that the lock file is private. The last ones put symbolic links where
 * the database or its lock file belongs and check both the error text and that the link's target
 * is unchanged.
 */
#include "shell/legacy_paths/legacy_db_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

TEST(LegacyDbLock, WrittenValuesReadBackAndOtherKeysKept) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID={ABC}\r\nVersion=7\r\n");
  ASSERT_TRUE(write_legacy_db_value(db, "82", "InstallPath", "/games/Ardent英雄"));
  // A missing value deletes the key; GUID in the same section has to survive both this and the
  // write before it.
  ASSERT_TRUE(write_legacy_db_value(db, "VornNet", "Version", std::nullopt));
  std::string text = read_legacy_db(db).value();
  EXPECT_EQ(ini_lookup_exact(text, "82", "InstallPath"), std::optional<std::string>("/games/Ardent英雄"));
  EXPECT_EQ(ini_lookup(text, "VornNet", "GUID"), std::optional<std::string>("{ABC}"));
  EXPECT_EQ(ini_lookup(text, "VornNet", "Version"), std::nullopt);
  // The lock file stays behind after both writes have released it.
  EXPECT_TRUE(fs::exists(legacy_db_lock_path(db)));
}

// Writers in several processes, each with several threads, add keys of their
// own: without the lock one read-modify-write overwrites another's key.
TEST(LegacyDbLock, ConcurrentWritersLoseNoKeys) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\n");
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kKeys = 6;
  auto write_keys = [&](int process) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          // Process, thread and counter make each key unique, so 3 x 3 x 6 = 54 keys must be there
          // at the end and a missing one means a lost write.
          std::string key = fmt::format("K{}_{}_{}", process, t, k);
          if (!write_legacy_db_value(db, "VornNet", key, "1")) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return failures.load();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    std::fflush(nullptr);
    // The forks come before write_keys(0) starts threads in this process: a child forked later
    // could inherit a mutex held by a thread it does not have.
    pid_t pid = ::fork();
    // A child reports through its exit status, as its memory is its own. _exit skips destructors
    // and exit handlers, so the child does not tear down `box` or the test framework.
    if (pid == 0) ::_exit(write_keys(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(write_keys(0), 0);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = read_legacy_db(db).value();
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int k = 0; k < kKeys; ++k) {
        std::string key = fmt::format("K{}_{}_{}", p, t, k);
        EXPECT_EQ(ini_lookup(text, "VornNet", key), std::optional<std::string>("1")) << key;
      }
}

TEST(LegacyDbLock, HeldLockMakesOtherWritersWait) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\n");
  auto held = lock_legacy_db(db);
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)write_legacy_db_value(db, "VornNet", "LastCall", "1");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A writer that has not started yet also leaves `done` false, so a slow machine cannot make this
  // check fail.
  EXPECT_FALSE(done.load());
  { auto release = std::move(*held); }
  // The lock was moved into the block above and ended with it, which lets the writer go on.
  writer.join();
  EXPECT_TRUE(done.load());
}

TEST(LegacyDbLock, UnusableLockFileReported) {
  Sandbox box;
  // The "missing" folder is not created, so there is nowhere to put the lock file; the error must
  // name that file, not the database.
  fs::path db = box.root() / "missing" / "Vornnet.db";
  auto lock = lock_legacy_db(db);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("锁定 Vornnet.db 失败 " + legacy_db_lock_path(db).string() + ": "));
}

// Another account could once open the world-readable lock file and hold its
// lock for ever, blocking every writer: the file is 0600 now (also one an older
// writer left world-readable), and a lock held too long ends the wait.
TEST(LegacyDbLock, LockFileIsPrivateAndTheWaitIsBounded) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\n");
  const fs::path lock_file = legacy_db_lock_path(db);
  box.write(fs::relative(lock_file, box.root()), "");
  ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
  // The returned lock is a temporary that ends with this statement, so the file is free again for
  // the holder forked below.
  ASSERT_TRUE(lock_legacy_db(db));
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, which taking the lock must
  // have cut from 0666 to 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Run without privileges because root may open a file whatever its mode; checking for EACCES
  // keeps other failures from passing as a refusal.
  EXPECT_EQ(testing::run_unprivileged_for_testing([&] {
              const int fd = ::open(lock_file.c_str(), O_RDONLY);
              return std::string(fd < 0 && errno == EACCES ? "refused" : "opened");
            }),
            "refused");

  // A holder in another process that never lets go.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    // A descriptor opened for reading is enough for an exclusive flock.
    const int fd = ::open(lock_file.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // The byte is sent only after flock has succeeded, so the lock is surely held when the clock
  // starts.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = lock_legacy_db(db, std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the holder is killed and reaped, since a failing ASSERT leaves the test at
  // once and would leave that process paused.
  ASSERT_FALSE(blocked);
  // This is the system's text for EAGAIN, the error of a lock attempt that would have to block.
  EXPECT_EQ(blocked.error(), "锁定 Vornnet.db 失败 " + lock_file.string() + ": Resource temporarily unavailable");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The setting shortens the default wait for the writers as well.
  ::setenv("VORNW_FILE_LOCK_WAIT_MS", "50", 1);
  auto again = lock_legacy_db(db);
  ::unsetenv("VORNW_FILE_LOCK_WAIT_MS");
  EXPECT_TRUE(again) << "the kernel freed the dead holder's lock";
}

// A link planted in place of Vornnet.db is neither read nor written through.
TEST(LegacyDbLock, LinkInPlaceOfTheDatabaseIsRefused) {
  Sandbox box;
  fs::path target = box.write("elsewhere.db", "[VornNet]\r\nGUID={ABC}\r\n");
  fs::path db = box.program_data() / "Vorn.net" / "Vornnet.db";
  fs::create_directories(db.parent_path());
  fs::create_symlink(target, db);
  auto read = read_legacy_db(db);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "读取 Vornnet.db 失败 " + db.string() + ": Too many levels of symbolic links");
  // The lock file beside the link is an ordinary one, so locking succeeds and the refusal comes
  // from the profile writer, as the error's opening words show.
  auto written = write_legacy_db_value(db, "82", "InstallPath", "/games");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "写入 Vornnet.db 失败 " + db.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(Sandbox::read(target), "[VornNet]\r\nGUID={ABC}\r\n");
}

TEST(LegacyDbLock, LinkInPlaceOfTheLockFileIsRefused) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\n");
  fs::path elsewhere = box.write("elsewhere", "keep");
  fs::create_symlink(elsewhere, legacy_db_lock_path(db));
  auto lock = lock_legacy_db(db);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "锁定 Vornnet.db 失败 " + legacy_db_lock_path(db).string() +
                              ": Too many levels of symbolic links");
  // The write stops at the lock, before the database is opened.
  EXPECT_FALSE(write_legacy_db_value(db, "VornNet", "GUID", "x"));
  EXPECT_EQ(Sandbox::read(elsewhere), "keep");
}

}  // namespace
}  // namespace vornw::shell
