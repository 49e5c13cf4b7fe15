#include "shell/game_delivery/install_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "shell/game_delivery/run_failure_matchers.h"
#include "shell/legacy_paths/legacy_db_lock.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

using namespace vornw::shell;
using vornw::testing::Sandbox;
namespace fs = std::filesystem;

namespace {

TEST(InstallPath, LineEditorPairs) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"empty file", "", "[82]\nInstallPath=/g\n"},
      {"other section only", "[VornNet]\nVersion=1\n", "[VornNet]\nVersion=1\n\n[82]\nInstallPath=/g\n"},
      {"key inserted before the next header", "[82]\nLastLogin=3\n[VornNet]\nGUID=x\n",
       "[82]\nLastLogin=3\nInstallPath=/g\n[VornNet]\nGUID=x\n"},
      {"every key of [82] replaced, others kept", "[1]\nInstallPath=a\n[82]\ninstallpath = old\nInstallPath=b\n",
       "[1]\nInstallPath=a\n[82]\nInstallPath=/g\nInstallPath=/g\n"},
      {"spaced header counts, CR LF becomes LF", " [82] \r\nIndex=2\r\n", " [82] \nIndex=2\nInstallPath=/g\n"},
      {"[82 ] is another section", "[82 ]\nInstallPath=x\n", "[82 ]\nInstallPath=x\n\n[82]\nInstallPath=/g\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit_install_path(c.before, "/g"), c.after);
  }
}

// The mark that the forced update is owed sits beside InstallPath in [82],
// in one write with it, and goes again without touching anything else.
TEST(InstallPath, OwedUpdateMarkIsWrittenWithThePathAndRemovedAlone) {
  struct Case {
    const char* name;
    const char* before;
    bool owed;
    const char* after;
  };
  const Case cases[] = {
      {"set after InstallPath", "[82]\nInstallPath=/g\nIndex=1\n", true,
       "[82]\nInstallPath=/g\nInstallUpdatePending=1\nIndex=1\n"},
      {"set once, old marks dropped", "[82]\ninstallupdatepending = 0\nInstallPath=/g\n", true,
       "[82]\nInstallPath=/g\nInstallUpdatePending=1\n"},
      {"removed, other sections kept", "[82]\nInstallPath=/g\nInstallUpdatePending=1\n[9]\nInstallUpdatePending=1\n",
       false, "[82]\nInstallPath=/g\n[9]\nInstallUpdatePending=1\n"},
      {"set without a section", "", true, "[82]\nInstallUpdatePending=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit_owed_update_mark(c.before, c.owed), c.after);
  }
  Sandbox box;
  ASSERT_TRUE(write_install_path("/games/ArdentHero", true));
  EXPECT_EQ(recorded_install_owing_update(), fs::path("/games/ArdentHero"));
  ASSERT_TRUE(clear_owed_update_mark());
  EXPECT_FALSE(recorded_install_owing_update());
  std::ifstream in(box.program_data() / "Vorn.net" / "Vornnet.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[82]\nInstallPath=/games/ArdentHero\n");
}

TEST(InstallPath, WritesUnderTheSidecarLockAndKeepsOtherKeys) {
  Sandbox box;
  const fs::path db = box.program_data() / "Vorn.net" / "Vornnet.db";
  ASSERT_TRUE(write_install_path("/opt/VornGame/ArdentHero"));
  EXPECT_EQ(Sandbox::read(db), "[82]\nInstallPath=/opt/VornGame/ArdentHero\n");
  EXPECT_TRUE(fs::exists(legacy_db_lock_path(db)));

  box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID=abc\r\n[82]\r\nInstallPath=/old\r\nIndex=4\r\n");
  ASSERT_TRUE(write_install_path("/new"));
  EXPECT_EQ(Sandbox::read(db), "[VornNet]\nGUID=abc\n[82]\nInstallPath=/new\nIndex=4\n");
}

TEST(InstallPath, UnreadableFileFailsAndStaysUntouched) {
  Sandbox box;
  const fs::path db = box.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\nGUID=abc\n");
  fs::remove(db);
  fs::create_directory(db);  // a folder where the file should be: it cannot be read
  auto written = write_install_path("/g");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), IsFailure(FailureKind::Final, ::testing::StartsWith("写入安装路径失败 " + db.string() + ": ")));
  EXPECT_TRUE(fs::is_directory(db));
}

}  // namespace
