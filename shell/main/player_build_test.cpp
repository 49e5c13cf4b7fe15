// The player's build (build/player, the default configuration) against the
// test build: the player's programs carry no test hook, name no test switch,
// cannot be driven through WebDriver, and run with every test switch set the
// shell reads none of them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/process.h"
#include "platform/test_seams.h"

namespace vornw {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Build {
  const char* name;
  fs::path exe;
  bool test_build;
};
const Build kBuilds[] = {
    {"the test build's shell", VORNW_SHELL_EXE, true},
    {"the player's shell", VORNW_PLAYER_SHELL_EXE, false},
};

TEST(PlayerBuild, ThePlayersProgramNamesNoTestSwitchAndNoAutomation) {
  // What a test switch or WebDriver automation leaves in a program: the
  // variables' names and the engine's automation call.
  const std::vector<std::string> marks = {"VORNW_TEST_", "_FOR_TESTING", "webkit_web_context_set_automation_allowed",
                                          "WEBKIT_INSPECTOR_SERVER"};
  for (const auto& build : kBuilds) {
    SCOPED_TRACE(build.name);
    const std::string bytes = testing::slurp(build.exe);
    ASSERT_FALSE(bytes.empty());
    for (const auto& mark : marks) {
      SCOPED_TRACE(mark);
      EXPECT_EQ(bytes.find(mark) != std::string::npos, build.test_build);
    }
  }
}

// The symbols a program carries (static and dynamic ones both), demangled.
std::string symbols_of(const fs::path& file) {
  const auto table = testing::run({"nm", "-C", "-a", file.string()});
  const auto dynamic = testing::run({"nm", "-C", "-D", file.string()});
  EXPECT_EQ(table.exit_code, 0) << file;
  EXPECT_EQ(dynamic.exit_code, 0) << file;
  return table.out + dynamic.out;
}

TEST(PlayerBuild, ThePlayersProgramsCarryNoTestHook) {
  struct Program {
    const char* name;
    fs::path test_build;
    fs::path player;
    // A symbol every build of the program has: the table was read at all.
    const char* always;
  };
  const Program programs[] = {
      {"the shell", VORNW_SHELL_EXE, VORNW_PLAYER_SHELL_EXE, "vornw::platform::program_dir"},
      {"the launcher", VORNW_LAUNCHER_EXE, VORNW_PLAYER_LAUNCHER_EXE, "vornw::platform::"},
      {"Statpost", VORNW_STATPOST_LIB, VORNW_PLAYER_STATPOST_LIB, "Statpost::"},
  };
  // What a test hook leaves in a symbol table: its name, and WebDriver
  // automation's call into the engine.
  const std::vector<std::string> hooks = {"for_testing", "ForTesting", "FOR_TESTING", "set_signature_probe_settings"};
  const std::string automation = "webkit_web_context_set_automation_allowed";
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const std::string player = symbols_of(program.player);
    EXPECT_NE(player.find(program.always), std::string::npos) << program.player;
    for (const auto& hook : hooks) {
      std::size_t at = player.find(hook);
      if (at == std::string::npos) continue;
      const std::size_t line = player.rfind('\n', at) + 1;
      ADD_FAILURE() << program.player << " carries " << player.substr(line, player.find('\n', at) - line);
    }
    EXPECT_EQ(player.find(automation), std::string::npos);
    EXPECT_NE(symbols_of(program.test_build).find(program.always), std::string::npos) << program.test_build;
  }
  // The same reading finds the hooks where they are: in the test build's shell.
  const std::string test_shell = symbols_of(VORNW_SHELL_EXE);
  for (const char* hook : {"vornw::set_clock_for_testing", "vornw::platform::set_program_dir_for_testing",
                           "vornw::framework::Builder::build_headless_for_testing",
                           "vornw::shell::set_free_space_for_testing"})
    EXPECT_NE(test_shell.find(hook), std::string::npos) << hook;
  EXPECT_NE(test_shell.find(automation), std::string::npos);
}

TEST(PlayerBuild, ThePlayersBuildIsTheDefaultConfiguration) {
  // build/player is configured with no option at all (the README's
  // `cmake -S . -B build`), and it built every one of the player's programs.
  const std::string cache = testing::slurp(fs::path(VORNW_PLAYER_BUILD_DIR) / "CMakeCache.txt");
  for (const char* setting : {"VORNW_TESTING:BOOL=OFF", "VORNW_WEB_AUTOMATION:BOOL=OFF"})
    EXPECT_NE(cache.find(setting), std::string::npos) << setting;
  for (const char* file : {VORNW_PLAYER_SHELL_EXE, VORNW_PLAYER_LAUNCHER_EXE, VORNW_PLAYER_STATPOST_LIB})
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // No test program of the tree is part of the player's build (the road
  // runner of scripts/demo is; it drives nothing without a test build).
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(VORNW_PLAYER_BUILD_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || ::access(entry.path().c_str(), X_OK) != 0) continue;
    EXPECT_FALSE(name.ends_with("_test") || name.find("for_testing") != std::string::npos) << entry.path();
  }
}

// What the player's build makes by default (`cmake --build` without a
// target): the programs of the program folder, the build's own tools and the
// product's libraries; no test program, double, fuzz target, bench or test
// library. Read from the build's own step list, so that a test tool added to
// the default build fails here before the player's build pays for it.
TEST(PlayerBuild, TheDefaultTargetBuildsNoTestTool) {
#ifndef VORNW_PLAYER_MAKE_PROGRAM
  GTEST_SKIP() << "the player's build is not a Ninja build";
#else
  const auto steps = testing::run({VORNW_PLAYER_MAKE_PROGRAM, "-C", VORNW_PLAYER_BUILD_DIR, "-t", "commands", "all"});
  ASSERT_EQ(steps.exit_code, 0) << steps.out;
  const std::vector<std::string> tools = {"tools/vornw_asset_pack", "tools/vornw-launcher-skin-gen",
                                          "tools/shell_export_command_table"};
  const std::vector<std::string> test_marks = {"test", "double", "fuzz", "bench", "testkit/", "tests/"};
  std::vector<std::string> outputs;
  std::size_t at = 0;
  // A link step names its output after "-o ", an archive step after "ar qc ".
  for (const std::string lead : {" -o ", "ar qc "}) {
    for (at = steps.out.find(lead); at != std::string::npos; at = steps.out.find(lead, at + 1)) {
      const std::size_t start = at + lead.size();
      std::string output = steps.out.substr(start, steps.out.find_first_of(" \n", start) - start);
      if (!output.ends_with(".o") && !output.ends_with(".o\"")) outputs.push_back(output);
    }
  }
  ASSERT_FALSE(outputs.empty());
  bool shell = false;
  for (const auto& output : outputs) {
    SCOPED_TRACE(output);
    shell = shell || output == "bin/Vorn.newnet.exe";
    if (output.starts_with("tools/")) {
      EXPECT_NE(std::find(tools.begin(), tools.end(), output), tools.end());
      continue;
    }
    for (const auto& mark : test_marks) EXPECT_EQ(output.find(mark), std::string::npos) << mark;
  }
  EXPECT_TRUE(shell);
#endif
}

// One run of a copy of the program in a program folder of its own, with
// every test switch set.
struct ShellRun {
  platform::ProcessResult result;
  fs::path box_log;
};

ShellRun run_with_test_switches(const Build& build, const testing::TempDir& box, const std::vector<std::string>& args,
                           bool with_launcher) {
  const fs::path program = box.path() / "program";
  fs::remove_all(program);
  fs::create_directories(program);
  fs::copy_file(build.exe, program / "Vorn.newnet.exe");
  // The debug switch: the runtime check's console lines on the error stream.
  testing::put(program / "linknode.cfg", "[WebUrl]\r\ndebuggerlog=1\r\n");
  // A launcher beside the shell that cannot start: the hand-off's error box.
  if (with_launcher) testing::put(program / "Vorn.net Launcher.exe", "not a program\n");
  const fs::path versions = box.path() / "versions.txt";
  testing::put(versions, "\n\n\n    CurrentBuildNumber    REG_SZ    19045\n");
  const fs::path snapshots = box.path() / "snapshots";
  fs::create_directories(snapshots);

  ShellRun run;
  run.box_log = box.path() / "boxes.jsonl";
  fs::remove(run.box_log);
  platform::ProcessOptions options;
  // No network at all: the runtime check's built-in addresses lead nowhere.
  options.program = "unshare";
  options.args = {"-n", (program / "Vorn.newnet.exe").string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = testing::sandbox_folder_env(box.path());
  for (const char* dir : {"run", "ProgramData", "LocalAppData", "AppData", "Temp", "home"})
    fs::create_directories(box.path() / dir);
  ::chmod((box.path() / "run").c_str(), 0700);
  options.env.push_back({"DISPLAY", ""});
  options.env.push_back({"WAYLAND_DISPLAY", ""});
  options.env.push_back({"VORNW_LOG_DIR", (box.path() / "log").string()});
  options.env.push_back({"VORNW_WEBVIEW2_MANIFEST_URL", "http://127.0.0.1:1/x86.json"});
  options.env.push_back({platform::kMessageBoxLogVariable, run.box_log.string()});
  options.env.push_back({platform::kRuntimeVersionsFileVariable, versions.string()});
  options.env.push_back({platform::kLauncherSnapshotsVariable, snapshots.string()});
  options.env.push_back({platform::kWebkitVersionVariable, "1.0.0"});
  options.env.push_back({"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1"});
  auto ran = platform::run_process(options, 120s);
  EXPECT_TRUE(ran) << ran.error();
  if (ran) run.result = *ran;
  return run;
}

TEST(PlayerBuild, ThePlayersProgramReadsNoTestSwitch) {
  testing::TempDir box("vornw-player-build-");
  for (const auto& build : kBuilds) {
    SCOPED_TRACE(build.name);
    // The message boxes: recorded by the test build, shown (on the error
    // stream without a display) by the player's.
    ShellRun handoff = run_with_test_switches(build, box, {}, true);
    EXPECT_NE(handoff.result.err.find("检测到旧版拉力网启动器，但启动失败"), std::string::npos) << handoff.result.err;
    EXPECT_EQ(fs::exists(handoff.box_log), build.test_build);

    // The runtime's version source: the test file says there is no runtime
    // in the test build; the player's shell asks the engine itself.
    ShellRun check = run_with_test_switches(build, box, {"--started-by-test"}, false);
    const std::string& err = check.result.err;
    EXPECT_EQ(err.find("[webview2] runtime missing or too old") != std::string::npos, build.test_build) << err;
    EXPECT_EQ(err.find("[webview2] existing runtime detected: ") != std::string::npos, !build.test_build) << err;
    EXPECT_EQ(fs::exists(check.box_log), build.test_build);
  }
}

}  // namespace
}  // namespace vornw
