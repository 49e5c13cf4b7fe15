/*
 * Exercises the section's text functions with tables of cases, and the file update with a database
 * inside a sandbox folder. The table tests compare complete results, so a change to a line that
 * should have been kept fails as well. The update tests read the file back and also check that a
 * refused or failed update leaves what was there.
 */
#include "shell/legacy_install/game_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/legacy_paths/legacy_db_lock.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;

TEST(GameSection, SetRewritesTheGameSectionOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string value;
    std::string expected;
  };
  // In the case with the key twice, both lines are replaced rather than merged, so the new line
  // appears twice. In the case with [81], the same key stands before the section opens and keeps
  // its 9.
  const Case cases[] = {
      {"empty text", "", "InstallPath", "/g", "[82]\nInstallPath=/g\n"},
      {"key twice in any case", "[82]\ninstallpath = a\nINSTALLPATH=b\n", "InstallPath", "/g",
       "[82]\nInstallPath=/g\nInstallPath=/g\n"},
      {"new key before the next header", "[82]\nLastLogin=x\n[VornNet]\nGUID=1\n", "Index", "3",
       "[82]\nLastLogin=x\nIndex=3\n[VornNet]\nGUID=1\n"},
      {"CR LF becomes LF, other sections kept", "[VornNet]\r\nGUID = 1 \r\n\r\n[82]\r\nIndex=1\r\n", "Index", "2",
       "[VornNet]\nGUID = 1 \n\n[82]\nIndex=2\n"},
      {"missing section appended after an empty line", "[VornNet]\nGUID=1", "Index", "-1",
       "[VornNet]\nGUID=1\n\n[82]\nIndex=-1\n"},
      {"same key elsewhere untouched", "[81]\nIndex=9\n[82]\n", "Index", "1", "[81]\nIndex=9\n[82]\nIndex=1\n"},
      {"trimmed header opens, blank inside brackets does not", "  [82]  \n[ 82]\nIndex=9\n", "Index", "1",
       "  [82]  \nIndex=1\n[ 82]\nIndex=9\n"},
      {"byte-order mark before the header kept", "\xEF\xBB\xBF[82]\nIndex=9\n", "Index", "1",
       "\xEF\xBB\xBF[82]\nIndex=1\n"},
      {"section twice: both searched", "[82]\nA=1\n[x]\n[82]\nIndex=5\n", "Index", "6",
       "[82]\nA=1\nIndex=6\n[x]\n[82]\nIndex=6\n"},
      {"empty value keeps the key", "[82]\nInstallPath=/old\n", "InstallPath", "", "[82]\nInstallPath=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini_game_section_set(c.text, c.key, c.value), c.expected);
  }
}

TEST(GameSection, GetFindsTheFirstMatchInsideTheSection) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // The case with two occurrences puts a LastLogin under [x] between them: it is passed over, and
  // the search goes on to "yes" in the second [82] and stops before "later".
  const Case cases[] = {
      {"case and blanks", "[82]\r\nlastlogin = x \r\n", "x"},
      {"byte-order mark", "\xEF\xBB\xBF[82]\nLastLogin=bom\n", "bom"},
      {"other section", "[81]\nLastLogin=no\n", std::nullopt},
      {"first of two occurrences", "[82]\nA=1\n[x]\nLastLogin=no\n[82]\nLastLogin=yes\nLastLogin=later\n", "yes"},
      {"header with blank inside", "[82 ]\nLastLogin=no\n", std::nullopt},
      {"line without equals", "[82]\nLastLogin\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini_game_section_get(c.text, "LastLogin"), c.expected);
  }
}

TEST(GameSection, UpdateKeepsOtherSectionsAndRefusesUnsafeInput) {
  testing::Sandbox box;
  fs::path db = box.program_data() / "Vorn.net" / "Vornnet.db";
  const std::string kError = "写入安装目录失败 {}: {}";

  // A new file in a new folder.
  ASSERT_TRUE(update_game_section(db, {{"InstallPath", "/g/ArdentHero"}}, kError));
  EXPECT_EQ(testing::Sandbox::read(db), "[82]\nInstallPath=/g/ArdentHero\n");

  // The existing file starts with a byte-order mark and uses CR LF; the update must keep the mark,
  // turn the line ends into LF and add both keys in the order given.
  box.write(fs::relative(db, box.root()), "\xEF\xBB\xBF[VornNet]\r\nGUID=abc\r\n[82]\r\nInstallPath=/old\r\n");
  ASSERT_TRUE(update_game_section(db, {{"LastLogin", "一区"}, {"Index", "4"}}, kError));
  EXPECT_EQ(testing::Sandbox::read(db),
            "\xEF\xBB\xBF[VornNet]\nGUID=abc\n[82]\nInstallPath=/old\nLastLogin=一区\nIndex=4\n");

  // A value that would add a line (or cut one) is refused and nothing changes.
  const std::string before = testing::Sandbox::read(db);
  // The length 4 is needed for the last value: built from the bare literal, the string would stop
  // at the NUL and be the acceptable "/g".
  for (std::string bad : {std::string("/g\n[VornNet]\nGUID=evil"), std::string("/g\rx"), std::string("/g\0x", 4)}) {
    auto result = update_game_section(db, {{"InstallPath", bad}}, kError);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Vornnet.db 的值不能包含换行或空字符：InstallPath");
  }
  EXPECT_EQ(testing::Sandbox::read(db), before);
  // The sidecar lock file is still there after the updates have returned.
  EXPECT_TRUE(fs::exists(legacy_db_lock_path(db)));
}

TEST(GameSection, UnreadableFileIsNeverOverwritten) {
  testing::Sandbox box;
  fs::path db = box.program_data() / "Vorn.net" / "Vornnet.db";
  // A folder where the file should be cannot be read as a file.
  fs::create_directories(db);
  // The folder passes the existence test and then fails to be read, so the error is that of the
  // read and not the write wording passed in.
  auto result = update_game_section(db, {{"InstallPath", "/g"}}, "写入安装目录失败 {}: {}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("读取 Vornnet.db 失败 " + db.string() + ": ")) << result.error();
  EXPECT_TRUE(fs::is_directory(db));
}

}  // namespace
}  // namespace vornw::shell
