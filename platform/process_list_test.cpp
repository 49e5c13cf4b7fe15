#include "platform/process_list.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "testkit/support/platform/test_support.h"

extern char** environ;

// Options are written with designated initialisers; g++ 12 warns about the
// members left to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vornw::platform {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool listed(int pid) {
  for (const auto& e : list_processes()) {
    if (e.pid == pid) return true;
  }
  return false;
}

char state_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(in), {}};
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ProcessList, ListsThisProcessByItsFileName) {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string image = fs::path(std::string(buffer, static_cast<std::size_t>(n))).filename();
  bool found = false;
  for (const auto& e : list_processes()) found = found || (e.pid == ::getpid() && e.image_name == image);
  EXPECT_TRUE(found);
}

TEST(ProcessList, FindsAndEndsProcessesByImageNameIgnoringCase) {
  // A name of its own, so that processes of other tests running at the same
  // time are never touched.
  const std::string name = "Ardent-" + std::to_string(::getpid()) + ".exe";
  const std::string upper = "ARDENT-" + std::to_string(::getpid()) + ".exe";
  const std::string lower = "ardent-" + std::to_string(::getpid()) + ".EXE";
  testing::TempDir dir;
  const auto game = dir / name;
  fs::copy_file("/bin/sleep", game);
  fs::permissions(game, fs::perms::owner_all);
  auto first = start_process({.program = game, .args = {"60"}, .capture_output = false});
  auto second = start_process({.program = game, .args = {"60"}, .capture_output = false});
  ASSERT_TRUE(first && second);

  EXPECT_TRUE(is_process_running(lower));
  EXPECT_FALSE(is_process_running("Ardent-" + std::to_string(::getpid())));
  EXPECT_EQ(kill_processes_by_image_name(upper), 2);
  EXPECT_EQ((*first)->wait(), 128 + 9);
  EXPECT_EQ((*second)->wait(), 128 + 9);
  EXPECT_FALSE(is_process_running(name));
  EXPECT_EQ(kill_processes_by_image_name(name), 0);
}

TEST(ProcessList, ZombiesAreSkipped) {
  testing::TempDir dir;
  const std::string name = "Vorn.net-" + std::to_string(::getpid()) + ".exe";
  const auto quitter = dir / name;
  fs::copy_file("/bin/true", quitter);
  fs::permissions(quitter, fs::perms::owner_all);
  // Spawned directly, so that nobody reaps it until the end of the test.
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, quitter.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 500 && state_of(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_of(pid), 'Z');
  EXPECT_FALSE(listed(pid));
  EXPECT_FALSE(is_process_running(name));
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Folder names of the process folder that are all digits but no process id
// (past an int) are skipped, not thrown on; the others are read as listed
// (a process folder is found by its id written plainly).
TEST(ProcessList, DigitNamesPastAnIdAreSkipped) {
  testing::TempDir dir;
  for (const char* name : {"99999999999", "2147483648", "00000000000000000000012", "7"}) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "stat") << "1 (a) S 0";
    fs::create_symlink("/opt/game/Game.exe", dir / name / "exe");
  }
  set_proc_folder_for_testing(dir.path().string());
  auto entries = read_process_list();
  set_proc_folder_for_testing("/proc");
  ASSERT_TRUE(entries) << entries.error();
  std::vector<int> pids;
  for (const auto& e : *entries) pids.push_back(e.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{7}));
}

}  // namespace
}  // namespace vornw::platform
