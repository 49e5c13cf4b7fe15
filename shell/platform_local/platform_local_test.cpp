/*
 * Exercises the scan flag through real files in a Sandbox and, for the rewriting rules, through
 * mark_legacy_scan_done_text on plain strings. The file tests put platform-local.ini into the
 * sandbox's program folder, call the command bodies, and compare the returned state, the error
 * text or the file's content. The later tests use a read-only file, a link or a FIFO in its place
 * and check that a refusal leaves existing content alone.
 */
#include "shell/platform_local/platform_local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Blanks inside the brackets make a header another section, while blanks around a key or value do
// not matter. Of two key lines the first decides, so 0 followed by 1 still asks for the scan.
TEST(PlatformLocalScanState, ReadsFlagFromSectionPlatform) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool should_run;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"empty file", "", true},
      {"written by the shell", "[Platform]\nLegacyInstallInitialScanDone=1\n", false},
      {"case and blanks", "[platform]\r\n  legacyinstallinitialscandone = Yes \r\n", false},
      {"on", "[Platform]\nLegacyInstallInitialScanDone=on\n", false},
      {"TRUE", "[Platform]\nLegacyInstallInitialScanDone=TRUE\n", false},
      {"value 2", "[Platform]\nLegacyInstallInitialScanDone=2\n", true},
      {"first key line decides", "[Platform]\nLegacyInstallInitialScanDone=0\nLegacyInstallInitialScanDone=1\n", true},
      {"bom skipped", "\xEF\xBB\xBF[Platform]\nLegacyInstallInitialScanDone=1\n", false},
      {"other section", "[Other]\nLegacyInstallInitialScanDone=1\n", true},
      {"header with blanks inside", "[ Platform ]\nLegacyInstallInitialScanDone=1\n", true},
      {"later section of that name", "[Platform]\nA=1\n[Other]\n[PLATFORM]\nLegacyInstallInitialScanDone=true\n", false},
      {"key outside section", "LegacyInstallInitialScanDone=1\n[Platform]\n", true},
  };
  for (const auto& c : cases) {
    // A fresh sandbox per row, so no row sees the file of another.
    Sandbox box;
    if (c.text) box.write("program/platform-local.ini", *c.text);
    auto state = platform_local_legacy_scan_state();
    ASSERT_TRUE(state) << c.name << ": " << state.error();
    EXPECT_EQ(state->should_run_initial_scan, c.should_run) << c.name;
  }
}

TEST(PlatformLocalScanState, UnreadableAndNonUtf8FilesAreRejected) {
  Sandbox box;
  // 0xD3 opens a two-byte sequence and 0xCE is no continuation byte, so the text is not valid
  // UTF-8 although its section and key are well formed.
  fs::path file = box.write("program/platform-local.ini", "[Platform]\nLegacyInstallInitialScanDone=\xD3\xCE\n");
  auto state = platform_local_legacy_scan_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("读取本地配置失败 " + file.string() + ": ")) << state.error();
  EXPECT_FALSE(platform_local_mark_legacy_scan_done());

  fs::remove(file);
  // A directory of that name exists, so the read is attempted and fails instead of giving the
  // no-file answer.
  fs::create_directories(file);
  EXPECT_FALSE(platform_local_legacy_scan_state());
}

// CRLF line ends become plain line feeds, a separating blank line is added only after a last line
// that is not blank, and an existing key line is replaced whole, so its spacing and case go. The
// key is looked for in the first [Platform] section alone; the one under [X] stays 0.
TEST(MarkLegacyScanDone, RewritesText) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string key = "LegacyInstallInitialScanDone=1";
  const Case cases[] = {
      {"other section, crlf, no final lf", "[Other]\r\nA=1", "[Other]\nA=1\n\n[Platform]\n" + key + "\n"},
      {"empty file", "", "[Platform]\n" + key + "\n"},
      {"blank last line", "A=1\n\n", "A=1\n\n[Platform]\n" + key + "\n"},
      {"key replaced with its spacing", "[platform]\n legacyinstallinitialscandone = 0 \nB=2\n",
       "[platform]\n" + key + "\nB=2\n"},
      {"inserted before next section", "[Platform]\nB=2\n[Next]\nC=3\n", "[Platform]\nB=2\n" + key + "\n[Next]\nC=3\n"},
      {"key in later section untouched", "[Platform]\n[X]\nLegacyInstallInitialScanDone=0\n",
       "[Platform]\n" + key + "\n[X]\nLegacyInstallInitialScanDone=0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_legacy_scan_done_text(c.before), c.after) << c.name;
}

TEST(MarkLegacyScanDone, WritesFileOnceAndStateFollows) {
  Sandbox box;
  fs::path file = box.write("program/platform-local.ini", "[Other]\r\nA=1");
  ASSERT_TRUE(platform_local_mark_legacy_scan_done());
  // The second call finds the key and replaces it with the same line, so no second key line
  // appears.
  ASSERT_TRUE(platform_local_mark_legacy_scan_done());
  EXPECT_EQ(Sandbox::read(file), "[Other]\nA=1\n\n[Platform]\nLegacyInstallInitialScanDone=1\n");
  EXPECT_FALSE(platform_local_legacy_scan_state().value().should_run_initial_scan);

  // Without an old file there is nothing to separate, so the text starts at the header with no
  // blank line.
  fs::remove(file);
  ASSERT_TRUE(platform_local_mark_legacy_scan_done());
  EXPECT_EQ(Sandbox::read(file), "[Platform]\nLegacyInstallInitialScanDone=1\n");
  // Replaced whole: no temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box.program())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A read-only platform-local.ini (no write bit) is refused by root as by a
// plain user.
TEST(MarkLegacyScanDone, ReadOnlyFileRejectedAndKept) {
  for (bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root" : "unprivileged");
    Sandbox box;
    const std::string before = "[Platform]\nLegacyInstallInitialScanDone=0\n";
    fs::path file = box.write("program/platform-local.ini", before);
    ::chmod(file.c_str(), 0444);
    // Returns text in both outcomes, so the direct run and the unprivileged run can be compared
    // the same way.
    auto body = [] {
      auto marked = platform_local_mark_legacy_scan_done();
      return marked ? std::string("ok") : marked.error();
    };
    std::string text = as_root ? body() : testing::run_unprivileged_for_testing(body);
    // Mode 0444 still allows reading, so the command gets past the read and is refused at the
    // write.
    EXPECT_EQ(text, "写入本地配置失败 " + file.string() + ": Permission denied");
    EXPECT_EQ(Sandbox::read(file), before);
  }
}

// Links and FIFOs planted in place of the file: the reader refuses them with
// its text (a FIFO never hangs it), the writer with its own, and the link's
// target stays as it was.
TEST(PlatformLocal, PlantedLinksAndFifosAreRefused) {
  struct Case {
    const char* name;
    const char* read_cause;  // empty: the state reads as "not there"
    const char* mark_error;  // "read" or "write" text
  };
  const Case cases[] = {
      {"link", "Too many levels of symbolic links", "读取本地配置失败"},
      {"dangling", "", "写入本地配置失败"},
      {"zero", "Too many levels of symbolic links", "读取本地配置失败"},
      {"fifo", "Not a regular file", "读取本地配置失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string before = "[Platform]\nLegacyInstallInitialScanDone=0\n";
    // Written for every row, so the check on its content below can run even where no link points
    // to it.
    fs::path target = box.write("elsewhere.ini", before);
    fs::path file = box.program() / "platform-local.ini";
    const std::string_view name = c.name;
    if (name == "link") fs::create_symlink(target, file);
    // The existence check follows the link and finds nothing, so the reader reports no file and
    // marking goes straight to the write, which must not create nowhere.ini.
    if (name == "dangling") fs::create_symlink(box.root() / "nowhere.ini", file);
    if (name == "zero") fs::create_symlink("/dev/zero", file);
    if (name == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    }
    auto state = platform_local_legacy_scan_state();
    if (*c.read_cause) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), "读取本地配置失败 " + file.string() + ": " + c.read_cause);
    } else {
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->should_run_initial_scan);
    }
    auto marked = platform_local_mark_legacy_scan_done();
    ASSERT_FALSE(marked);
    // Just the start is compared, as the table does not fix the cause that follows the path.
    EXPECT_TRUE(marked.error().starts_with(std::string(c.mark_error) + " " + file.string() + ": "))
        << marked.error();
    EXPECT_EQ(Sandbox::read(target), before);
    EXPECT_FALSE(fs::exists(box.root() / "nowhere.ini"));
  }
}

}  // namespace
}  // namespace vornw::shell
