/*
 * Checks the shell's folders, the write probe, the order of the log folder search and the
 * administrator check. Each test has its own Sandbox, whose folders start out open to every user.
 * Since root is not held back by file modes, a case about an unwritable folder sets it to 0755 and
 * makes the call in a forked child without root's rights. What the child creates stays in the
 * shared tree, so later steps have to clear it away.
 */
#include "shell/legacy_paths/program_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

fs::path app_log(const fs::path& base) { return base / "VornW" / "ArdentRally" / "log"; }

// Folds path and error into one text, the form in which the forked child hands back its result.
// The prefix keeps an error from passing for a path.
std::string resolved_text() {
  auto dir = resolve_log_dir();
  return dir ? dir->string() : "error:" + dir.error();
}

TEST(ProgramDirs, CacheAndWebviewFoldersAreCreated) {
  Sandbox box;
  ASSERT_EQ(program_dir().value(), box.program());
  EXPECT_EQ(cache_dir().value(), box.program() / "cache");
  EXPECT_TRUE(fs::is_directory(box.program() / "cache"));
  EXPECT_EQ(webview_data_dir().value(), box.program() / "cache" / "webview");
  EXPECT_FALSE(fs::exists(box.program() / "cache" / "webview" / ".webview-write-test"));
}

TEST(ProgramDirs, CacheFolderBlockedByFile) {
  Sandbox box;
  // A plain file in the folder's place makes creation fail even for root.
  box.write("program/cache", "not a folder");
  auto dir = cache_dir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("创建主程序缓存目录失败 " + (box.program() / "cache").string() + ": "))
      << dir.error();
}

TEST(ProbeWritableDir, CreatesFolderAndLeavesNoProbeFile) {
  Sandbox box;
  fs::path dir = box.root() / "a" / "b";
  ASSERT_TRUE(probe_writable_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ProbeWritableDir, ReportsCreateAndWriteFailures) {
  Sandbox box;
  box.write("file", "x");
  // Nothing can be created below a plain file, so this fails in the creating step. The locked
  // folder further down exists already and fails in the writing step, which has its own text.
  auto below_file = probe_writable_dir(box.root() / "file" / "log");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().starts_with("创建目录失败 " + (box.root() / "file" / "log").string() + ": "));

  fs::path locked = box.root() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0755);  // root's folder: not writable for the test user
  std::string text = testing::run_unprivileged_for_testing([&] {
    auto probed = probe_writable_dir(locked);
    return probed ? std::string("ok") : probed.error();
  });
  EXPECT_TRUE(text.starts_with("目录不可写 " + locked.string() + ": ")) << text;
}

TEST(ResolveLogDir, CandidatesInOrder) {
  Sandbox box;
  ::setenv("VORNW_LOG_DIR", (box.root() / "custom").c_str(), 1);
  EXPECT_EQ(resolved_text(), (box.root() / "custom").string());

  // A log folder that cannot be created (below a file) falls back to the program folder.
  box.write("file", "x");
  ::setenv("VORNW_LOG_DIR", (box.root() / "file" / "log").c_str(), 1);
  // The program folder is writable in a fresh Sandbox, so the search stops at its second
  // candidate.
  EXPECT_EQ(resolved_text(), (box.program() / "log").string());
}

TEST(ResolveLogDir, UnwritableProgramFolderFallsBackToLocalAppData) {
  Sandbox box;
  ::chmod(box.program().c_str(), 0755);
  std::string text = testing::run_unprivileged_for_testing(resolved_text);
  EXPECT_EQ(text, app_log(box.local()).string());
  // The child could not create `log` either, so the refused candidate leaves nothing behind.
  EXPECT_FALSE(fs::exists(box.program() / "log"));
}

TEST(ResolveLogDir, FurtherFallbacksAndNoneWritable) {
  Sandbox box;
  for (const fs::path& dir : {box.program(), box.local()}) ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(testing::run_unprivileged_for_testing(resolved_text), app_log(box.roaming()).string());

  // The child's user owns the VornW folder made in the step before and could still write there
  // after the chmod, so it has to go first.
  fs::remove_all(box.roaming() / "VornW");
  ::chmod(box.roaming().c_str(), 0755);
  EXPECT_EQ(testing::run_unprivileged_for_testing(resolved_text), app_log(box.temp()).string());

  // Removed for the same reason; with the temporary folder closed as well, no candidate is left.
  fs::remove_all(box.temp() / "VornW");
  ::chmod(box.temp().c_str(), 0755);
  EXPECT_EQ(testing::run_unprivileged_for_testing(resolved_text), "error:无法解析可写的日志目录。");
}

TEST(ResolveLogDir, PlantedProbeLinkIsNotFollowed) {
  Sandbox box;
  fs::path target = box.write("victim", "keep");
  fs::create_directories(box.program() / "log");
  fs::create_symlink(target, box.program() / "log" / ".webview-write-test");
  // The program folder's `log` is writable, but opening the link fails, so the search moves on to
  // the next candidate.
  EXPECT_EQ(resolved_text(), app_log(box.local()).string());
  // Following the link would have truncated this file.
  EXPECT_EQ(Sandbox::read(target), "keep");

  // Nor does a FIFO under the probe's name hold the search.
  fs::remove(box.program() / "log" / ".webview-write-test");
  // A FIFO without a reader makes a non-blocking open for writing fail at once, where a blocking
  // one would wait.
  ASSERT_EQ(::mkfifo((box.program() / "log" / ".webview-write-test").c_str(), 0666), 0);
  EXPECT_EQ(resolved_text(), app_log(box.local()).string());
}

TEST(CheckAdministrator, RootPassesPlainUserGetsBoxAndExitCode1) {
  Sandbox box;
  check_administrator();  // tests run as root: returns

  // The child inherits the variable naming this file and can create it, as the Sandbox root is
  // open to all users.
  fs::path boxes = box.root() / "boxes.jsonl";
  ::setenv("VORNW_TEST_MESSAGE_BOX_LOG", boxes.c_str(), 1);
  int code = testing::exit_code_unprivileged_for_testing([] {
    check_administrator();
    // Reached only if the check returns. The helper's own failures give 120, -1 or -2, so 1 stands
    // for the refusal.
    return 0;
  });
  ::unsetenv("VORNW_TEST_MESSAGE_BOX_LOG");
  EXPECT_EQ(code, 1);
  std::string shown = Sandbox::read(boxes);
  EXPECT_NE(shown.find("请以管理员身份运行"), std::string::npos) << shown;
  EXPECT_NE(shown.find("请右键程序选择“以管理员身份运行”，或在 UAC 提示中选择“是”。"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vornw::shell
