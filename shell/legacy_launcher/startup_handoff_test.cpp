/*
 * Tests the start-up hand-off against real files and a real child process in a temporary folder. A
 * shell script takes the launcher's place and leaves a journal, so a test learns what was started,
 * and how, by reading that file after the call returns. The path comparison is tested separately,
 * without the fixture.
 */
#include "shell/legacy_launcher/startup_handoff.h"

#include "base/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vornw::shell;

namespace {

// A recording stand-in of the launcher: writes its argument count, working
// folder and standard streams to a journal beside it.
constexpr const char* kRecordingLauncher = R"SH(#!/bin/sh
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
{
  echo "argc=$#"
  echo "cwd=$(pwd)"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
} > "$(dirname "$0")/journal.tmp"
mv "$(dirname "$0")/journal.tmp" "$(dirname "$0")/journal"
)SH";

// Gives each test a fresh folder with a dummy shell file and no launcher. The members are public
// because the case table below reaches them through a HandoffTest reference from plain lambdas.
class HandoffTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; a folder left under the same name is
    // cleared before use.
    dir_ = fs::temp_directory_path() /
           ("vornw-handoff-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    shell_ = dir_ / "Vorn.newnet.exe";
    std::ofstream(shell_) << "shell";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path launcher() const { return dir_ / kLegacyLauncherFileName; }
  void write_launcher(const std::string& text, fs::perms perms) {
    std::ofstream(launcher()) << text;
    fs::permissions(launcher(), perms);
  }
  // The journal once the stand-in wrote it, or empty after `limit`.
  std::string journal(std::chrono::milliseconds limit) const {
    // The script renames journal.tmp into place as its last step, so a journal that can be seen is
    // already complete.
    return vornw::testing::slurp_when_present(dir_ / "journal", limit);
  }

  fs::path dir_;
  fs::path shell_;
};

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

}  // namespace

TEST_F(HandoffTest, StartsTheLauncherWithoutArgumentsInTheProgramFolder) {
  write_launcher(kRecordingLauncher, kExecutable);
  auto result = startup_handoff_from(false, shell_);
  // The result has two layers: this line rules out an error, the next one reads the answer itself.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  const std::string text = journal(5s);
  // The shell's $# leaves out the script's own name, so 0 means that no argument at all was
  // passed.
  EXPECT_NE(text.find("argc=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cwd=" + dir_.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdout=/dev/null\n"), std::string::npos) << text;
}

TEST_F(HandoffTest, DoesNothingWhenTheLauncherIsNotThere) {
  struct Case {
    const char* label;
    bool has_argument;
    std::function<void(HandoffTest&)> arrange;
    std::function<fs::path(HandoffTest&)> own_path;
  };
  // Each case builds its files with arrange first and is then asked for own_path. Both are
  // functions because the folder is known only once the fixture has been set up.
  const std::vector<Case> cases = {
      {"any argument, even with the launcher beside the shell", true,
       [](HandoffTest& t) { t.write_launcher(kRecordingLauncher, kExecutable); },
       [](HandoffTest& t) { return t.shell_; }},
      {"no launcher file", false, [](HandoffTest&) {}, [](HandoffTest& t) { return t.shell_; }},
      {"a folder of the launcher's name", false,
       [](HandoffTest& t) { fs::create_directory(t.launcher()); }, [](HandoffTest& t) { return t.shell_; }},
      {"the shell itself carries the launcher's name", false,
       [](HandoffTest& t) { t.write_launcher(kRecordingLauncher, kExecutable); },
       [](HandoffTest& t) { return t.dir_ / "." / kLegacyLauncherFileName; }},
      {"the shell is a link to the launcher file", false,
       [](HandoffTest& t) {
         // The link has another name than the launcher, so only resolving both paths shows that
         // they are one file.
         t.write_launcher(kRecordingLauncher, kExecutable);
         fs::create_symlink(t.launcher(), t.dir_ / "linked-shell");
       },
       [](HandoffTest& t) { return t.dir_ / "linked-shell"; }},
      {"a path without a parent folder", false, [](HandoffTest&) {}, [](HandoffTest&) { return fs::path("/"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one folder, so what the previous one left has to go first. remove_all takes
    // a file, a directory or nothing at all in this place.
    fs::remove_all(launcher());
    fs::remove(dir_ / "linked-shell");
    c.arrange(*this);
    auto result = startup_handoff_from(c.has_argument, c.own_path(*this));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
  }
  // One check covers the whole table, because no case deletes the journal. The wait is needed
  // since a launcher started by mistake would write it only after the call had returned.
  EXPECT_EQ(journal(300ms), "") << "no launcher was started";
}

TEST_F(HandoffTest, ReportsAFailedStartAndAnUnknownOwnPath) {
  // Without an execute permission the file still passes the regular-file check, so the failure
  // comes from starting the process.
  write_launcher("", fs::perms::owner_read | fs::perms::owner_write);
  auto failed = startup_handoff_from(false, shell_);
  ASSERT_FALSE(failed);
  const std::string prefix = "检测到旧版拉力网启动器，但启动失败 " + launcher().string() + ": ";
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(failed.error().rfind(prefix, 0), 0u) << failed.error();
  EXPECT_GT(failed.error().size(), prefix.size()) << "the system's error text follows";

  auto unknown = startup_handoff_from(false, vornw::fail("No such file or directory"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "解析当前程序路径失败: No such file or directory");
  // With an argument the own path is not even looked at.
  EXPECT_EQ(startup_handoff_from(true, vornw::fail("x")), false);
}

TEST(SameFilePath, ComparesComponents) {
  // The paths under /no/such do not resolve, so these comparisons work on the text alone. The last
  // one resolves both sides and compares canonical forms.
  EXPECT_TRUE(same_file_path("/no/such//dir/./a.exe", "/no/such/dir/a.exe"));
  EXPECT_TRUE(same_file_path("/no\\such/dir\\a.exe", "/no/such/dir/a.exe"));
  EXPECT_FALSE(same_file_path("/no/such/dir/A.exe", "/no/such/dir/a.exe"));
  // Both sides have the components no, such, dir and a.exe; only the leading separator tells them
  // apart.
  EXPECT_FALSE(same_file_path("no/such/dir/a.exe", "/no/such/dir/a.exe"));
  EXPECT_TRUE(same_file_path("/proc/self/exe", running_executable_path().value()));
}
