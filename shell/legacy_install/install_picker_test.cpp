/*
 * Exercises the picker's process handling with shell scripts in place of the chooser, so no
 * display is needed. Each script controls the output, stderr and exit code that
 * pick_install_directory_dialog sees, or records the arguments it was given.
 */
#include "shell/legacy_install/install_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Stub pickers: shell scripts that stand in for the chooser program.
class InstallPickerTest : public ::testing::Test {
 protected:
  // Writes the script, makes it executable and points the picker at it. The override is global to
  // the process, which is why TearDown removes it after each test.
  fs::path stub(const std::string& body) {
    const fs::path path = box_.write("stub-picker", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    set_folder_picker_program_for_testing(path);
    return path;
  }
  void TearDown() override { set_folder_picker_program_for_testing(std::nullopt); }
  Sandbox box_;
};

TEST_F(InstallPickerTest, OutcomesOfThePickerProgram) {
  // A non-empty error means the call must fail with exactly that text; otherwise chosen is the
  // expected result, with nullopt for a cancellation.
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> chosen;
    std::string error;
  } cases[] = {
      {"a folder with CR LF", "printf '/games/Ardent英雄\\r\\n'", "/games/Ardent英雄", ""},
      {"cancelled", "exit 0", std::nullopt, ""},
      {"blank output", "printf '  \\n'", std::nullopt, ""},
      {"failure", "echo ' no display ' >&2; exit 3", std::nullopt, "目录选择执行失败（exit code: 3）: no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub(c.script);
    auto r = pick_install_directory_dialog(7);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.chosen);
  }
  // A program that does not exist fails at the start, before there is an exit code, and so takes
  // the other error text.
  set_folder_picker_program_for_testing(box_.root() / "missing-picker");
  auto missing = pick_install_directory_dialog(7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("打开目录选择框失败: ")) << missing.error();
}

TEST_F(InstallPickerTest, FoldersTravelAsArgumentsOfTheirOwn) {
  // A program folder whose path holds a quote: the default is its parent's
  // ArdentHero, the fallback the parent itself.
  const fs::path program = box_.root() / "Vorn's games" / "Vorn.net";
  fs::create_directories(program);
  platform::set_program_dir_for_testing(program);
  const fs::path args = box_.root() / "args";
  // The script writes one line per argument, so a folder split at the space in "Vorn's games"
  // would show up as an extra line.
  stub("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args.string() + "'; done");
  ASSERT_TRUE(pick_install_directory_dialog(4242));
  const fs::path parent = box_.root() / "Vorn's games";
  EXPECT_EQ(Sandbox::read(args), "--owner\n4242\n--default\n" + (parent / "ArdentHero").string() + "\n--fallback\n" +
                                     parent.string() + "\n");
}

}  // namespace
}  // namespace vornw::shell
