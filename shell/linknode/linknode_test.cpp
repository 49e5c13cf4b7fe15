/*
 * Exercises linknode.cfg handling on real files in a temporary program folder that each Sandbox
 * supplies. The debug switch is cached for the whole process, so its tests have to clear that
 * cache between files. The restore tests check both the returned result or error text and what is
 * left on disk, including refusals on read-only files, links and FIFOs.
 */
#include "shell/linknode/linknode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/profile.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Clears the cached switch on both sides of each test, so neither an earlier test's result nor
// this one's leaks through the process-wide state.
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
  // Section and key match without regard to case and blanks around the value are dropped, but the
  // value itself must be exactly "1". The "other section" row has the right key under the wrong
  // heading and so stays off.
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
    // SetUp runs once for the whole table, so without this every row after the first would get the
    // first row's cached answer.
    set_debug_switch_for_testing(std::nullopt);
    EXPECT_EQ(read_debug_switch(), c.on) << c.name;
  }
}

TEST_F(DebugSwitchTest, ComputedOncePerProcess) {
  Sandbox box;
  box.write("program/linknode.cfg", "[WebUrl]\ndebuggerlog=1\n");
  EXPECT_TRUE(read_debug_switch());
  // The file now says 0, yet the answer stays true because the second call never reads it.
  box.write("program/linknode.cfg", "[WebUrl]\ndebuggerlog=0\n");
  EXPECT_TRUE(read_debug_switch());
}

TEST(ReadLinknodeValue, EmptyOrMissingIsNoneAndLongValuesAreCut) {
  Sandbox box;
  fs::path file = box.write("program/linknode.cfg",
                            "[WebUrl]\nMainexe=Vorn.newnet.exe\ntest=\nlong=" + std::string(1500, 'a') + "\n");
  // Asks in lower case for a key the file spells "Mainexe".
  EXPECT_EQ(read_linknode_value(file, "mainexe"), std::optional<std::string>("Vorn.newnet.exe"));
  // "test" is present but empty and "tlt" is not there at all; the reader makes no difference
  // between them.
  EXPECT_EQ(read_linknode_value(file, "test"), std::nullopt);
  EXPECT_EQ(read_linknode_value(file, "tlt"), std::nullopt);
  EXPECT_EQ(read_linknode_value(box.root() / "none.cfg", "Mainexe"), std::nullopt);
  // The 1500 characters are cut to 1023 because the reader's limit of 1024 includes the
  // terminator. A missing value would show up here as size 0.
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

// A UTF-16LE linknode.cfg cut one byte short of a whole unit: the odd byte is
// dropped, so the key written after it is aligned and reads back.
TEST(RestoreLegacyMainexe, OddTrailingByteOfAUtf16FileIsDropped) {
  Sandbox box;
  box.write("program/Vorn.net.exe", "x");
  // The byte order mark FF FE, then each ASCII character followed by a zero byte. The 14
  // characters make 28 bytes, so with the mark and the lone 'B' the file has 31.
  std::string bytes = "\xFF\xFE";
  for (char c : std::string("[Other]\r\nA=1\r\n")) bytes += std::string{c, '\0'};
  bytes += 'B';  // half of a unit
  fs::path file = box.write("program/linknode.cfg", bytes);
  EXPECT_EQ(restore_legacy_mainexe(box.program()).value_or(false), true);
  const std::string after = Sandbox::read(file);
  EXPECT_EQ(after.size() % 2, 0u);
  // The old key must survive too, which shows that the text before the odd byte was still read as
  // UTF-16.
  EXPECT_EQ(platform::get_private_profile_string("Other", "A", "", file), "1");
  EXPECT_EQ(read_linknode_value(file, "Mainexe"), std::optional<std::string>("Vorn.net.exe"));
}

// A read-only linknode.cfg (no write bit) is refused by root as by a plain user.
TEST(RestoreLegacyMainexe, ReadOnlyFileFails) {
  for (bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root" : "unprivileged");
    Sandbox box;
    box.write("program/Vorn.net.exe", "x");
    const std::string before = "[WebUrl]\nMainexe=Vorn.newnet.exe\n";
    fs::path file = box.write("program/linknode.cfg", before);
    ::chmod(file.c_str(), 0444);
    // Turns the outcome into one string, either the result or the error, so that the root and the
    // unprivileged run are held to the same expected text.
    auto body = [&] {
      auto restored = restore_legacy_mainexe(box.program());
      return restored ? std::string(*restored ? "true" : "false") : restored.error();
    };
    std::string text = as_root ? body() : testing::run_unprivileged_for_testing(body);
    // The message is the write step's, not the verification's: the refusal comes before the file
    // is changed.
    EXPECT_EQ(text, "写入 " + file.string() + " 的 Mainexe 失败：Permission denied");
    EXPECT_EQ(Sandbox::read(file), before);
  }
}

// A link planted in place of linknode.cfg is not written through; a FIFO
// neither hangs the reader nor is written.
TEST(RestoreLegacyMainexe, PlantedLinkOrFifoIsRefused) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    Sandbox box;
    box.write("program/Vorn.net.exe", "x");
    const std::string before = "[WebUrl]\nMainexe=Vorn.newnet.exe\n";
    fs::path target = box.write("elsewhere.cfg", before);
    fs::path file = box.program() / "linknode.cfg";
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    } else {
      fs::create_symlink(target, file);
    }
    // The link's target does hold a Mainexe, so getting none shows that the reader doesn't follow
    // the link.
    EXPECT_EQ(read_linknode_value(file, "Mainexe"), std::nullopt);
    auto restored = restore_legacy_mainexe(box.program());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "写入 " + file.string() + " 的 Mainexe 失败：" +
                                    (fifo ? "Not a regular file" : "Too many levels of symbolic links"));
    // This matters for the link, where a write that followed it would land in the target; in the
    // FIFO round nothing points there.
    EXPECT_EQ(Sandbox::read(target), before);
  }
}

}  // namespace
}  // namespace vornw::shell
