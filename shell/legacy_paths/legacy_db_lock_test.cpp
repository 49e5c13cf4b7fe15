#include "shell/legacy_paths/legacy_db_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

TEST(LegacyDbLock, WrittenValuesReadBackAndOtherKeysKept) {
  Sandbox box;
  fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID={ABC}\r\nVersion=7\r\n");
  ASSERT_TRUE(write_legacy_db_value(db, "82", "InstallPath", "/games/Ardent英雄"));
  ASSERT_TRUE(write_legacy_db_value(db, "VornNet", "Version", std::nullopt));
  std::string text = read_legacy_db(db).value();
  EXPECT_EQ(ini_lookup_exact(text, "82", "InstallPath"), std::optional<std::string>("/games/Ardent英雄"));
  EXPECT_EQ(ini_lookup(text, "VornNet", "GUID"), std::optional<std::string>("{ABC}"));
  EXPECT_EQ(ini_lookup(text, "VornNet", "Version"), std::nullopt);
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
    pid_t pid = ::fork();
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
  EXPECT_FALSE(done.load());
  { auto release = std::move(*held); }
  writer.join();
  EXPECT_TRUE(done.load());
}

TEST(LegacyDbLock, UnusableLockFileReported) {
  Sandbox box;
  fs::path db = box.root() / "missing" / "Vornnet.db";
  auto lock = lock_legacy_db(db);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("锁定 Vornnet.db 失败 " + legacy_db_lock_path(db).string() + ": "));
}

}  // namespace
}  // namespace vornw::shell
