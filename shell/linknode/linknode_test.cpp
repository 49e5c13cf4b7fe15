#include "shell/linknode/linknode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

class DebugSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { set_debug_switch_for_testing(std::nullopt); }
  void TearDown() override { set_debug_switch_for_testing(std::nullopt); }
};

TEST_F(DebugSwitchTest, OnlyOneInSectionWebUrlTurnsItOn) {
  struct Case {
    const char* name;
    std::optional<std::string> linknode;
    bool on;
  };
  const Case cases[] = {
      {"one", "[WebUrl]\r\ndebuggerlog=1\r\n", true},
      {"one with blanks", "[WebUrl]\ndebuggerlog =  1 \n", true},
      {"section and key case", "[weburl]\nDEBUGGERLOG=1\n", true},
      {"1x", "[WebUrl]\ndebuggerlog=1x\n", false},
      {"TRUE", "[WebUrl]\ndebuggerlog=TRUE\n", false},
      {"01", "[WebUrl]\ndebuggerlog=01\n", false},
      {"empty", "[WebUrl]\ndebuggerlog=\n", false},
      {"other section", "[Other]\ndebuggerlog=1\n[WebUrl]\nMainexe=Vorn.newnet.exe\n", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Sandbox box;
    if (c.linknode) box.write("program/linknode.cfg", *c.linknode);
    set_debug_switch_for_testing(std::nullopt);
    EXPECT_EQ(read_debug_switch(), c.on) << c.name;
  }
}

TEST_F(DebugSwitchTest, ComputedOncePerProcess) {
  Sandbox box;
  box.write("program/linknode.cfg", "[WebUrl]\ndebuggerlog=1\n");
  EXPECT_TRUE(read_debug_switch());
  box.write("program/linknode.cfg", "[WebUrl]\ndebuggerlog=0\n");
  EXPECT_TRUE(read_debug_switch());
}

TEST(ReadLinknodeValue, EmptyOrMissingIsNoneAndLongValuesAreCut) {
  Sandbox box;
  fs::path file = box.write("program/linknode.cfg",
                            "[WebUrl]\nMainexe=Vorn.newnet.exe\ntest=\nlong=" + std::string(1500, 'a') + "\n");
  EXPECT_EQ(read_linknode_value(file, "mainexe"), std::optional<std::string>("Vorn.newnet.exe"));
  EXPECT_EQ(read_linknode_value(file, "test"), std::nullopt);
  EXPECT_EQ(read_linknode_value(file, "tlt"), std::nullopt);
  EXPECT_EQ(read_linknode_value(box.root() / "none.cfg", "Mainexe"), std::nullopt);
  EXPECT_EQ(read_linknode_value(file, "long").value_or("").size(), 1023u);
}

TEST(RestoreLegacyMainexe, WritesVerifiesAndKeepsOtherKeys) {
  Sandbox box;
  box.write("program/Vorn.net.exe", "x");
  fs::path file = box.write("program/linknode.cfg", "[WebUrl]\r\ndebuggerlog=1\r\nDataUpUrl=http://127.0.0.1/\r\n");
  EXPECT_EQ(restore_legacy_mainexe(box.program()).value(), true);
  EXPECT_EQ(read_linknode_value(file, "Mainexe"), std::optional<std::string>("Vorn.net.exe"));
  EXPECT_EQ(read_linknode_value(file, "DataUpUrl"), std::optional<std::string>("http://127.0.0.1/"));
  EXPECT_EQ(read_linknode_value(file, "debuggerlog"), std::optional<std::string>("1"));

  // No file at all: created with the section.
  fs::remove(file);
  EXPECT_EQ(restore_legacy_mainexe(box.program()).value(), true);
  EXPECT_EQ(read_linknode_value(file, "Mainexe"), std::optional<std::string>("Vorn.net.exe"));
}

TEST(RestoreLegacyMainexe, WithoutOlderClientNothingIsTouched) {
  Sandbox box;
  const std::string before = "[WebUrl]\nMainexe=Vorn.newnet.exe\n";
  fs::path file = box.write("program/linknode.cfg", before);
  EXPECT_EQ(restore_legacy_mainexe(box.program()).value(), false);
  EXPECT_EQ(Sandbox::read(file), before);
}

TEST(RestoreLegacyMainexe, ReadOnlyFileFails) {
  Sandbox box;
  box.write("program/Vorn.net.exe", "x");
  const std::string before = "[WebUrl]\nMainexe=Vorn.newnet.exe\n";
  fs::path file = box.write("program/linknode.cfg", before);
  ::chmod(file.c_str(), 0444);
  std::string text = testing::run_unprivileged_for_testing([&] {
    auto restored = restore_legacy_mainexe(box.program());
    return restored ? std::string(*restored ? "true" : "false") : restored.error();
  });
  EXPECT_TRUE(text.starts_with("写入 " + file.string() + " 的 Mainexe 失败：")) << text;
  EXPECT_EQ(Sandbox::read(file), before);
}

}  // namespace
}  // namespace vornw::shell
