#include "platform/process_rights.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;

constexpr uid_t kPlayer = 65534;

// A system laid out as image-based ones are: the homes behind a link of
// root's ("home -> var/home") in a folder only root can write, a player's
// game folder below it.
class ProgramFolderHold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_ / "var/home/player/game");
    ::chown((dir_ / "var/home/player").c_str(), kPlayer, kPlayer);
    ::chown((dir_ / "var/home/player/game").c_str(), kPlayer, kPlayer);
    fs::create_directory_symlink("var/home", dir_ / "home");
  }
  vornw::testing::TempDir dir_{"program-folder-"};
};

TEST_F(ProgramFolderHold, ALinkOnlyRootCanChangeIsFollowedAndTheFolderKeepsItsOwner) {
  auto held = hold_program_folder(dir_ / "home/player/game");
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(held->account);
  EXPECT_EQ(held->account->uid, kPlayer);
  struct stat st {};
  ASSERT_EQ(::fstat(held->fd.get(), &st), 0);
  struct stat real {};
  ASSERT_EQ(::stat((dir_ / "var/home/player/game").c_str(), &real), 0);
  EXPECT_EQ(st.st_ino, real.st_ino);
}

TEST_F(ProgramFolderHold, OtherLinksAndFoldersSeveralAccountsWriteRefuse) {
  // A link the player could change, and the folder itself given as a link.
  fs::create_directory_symlink("game", dir_ / "var/home/player/elsewhere");
  fs::create_directory_symlink("var/home/player/game", dir_ / "gamelink");
  ::lchown((dir_ / "gamelink").c_str(), 0, 0);
  for (const fs::path& path : {dir_ / "home/player/elsewhere", dir_ / "gamelink"}) {
    SCOPED_TRACE(path.string());
    auto held = hold_program_folder(path);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find("是符号链接"), std::string::npos) << held.error();
  }
  ::chmod((dir_ / "var/home/player").c_str(), 0777);
  auto shared = hold_program_folder(dir_ / "home/player/game");
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().find("可由多个账户写入"), std::string::npos) << shared.error();
}

}  // namespace
}  // namespace vornw::platform
