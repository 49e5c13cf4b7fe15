#include "platform/tree_remover.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/test_support.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;
using vornw::testing::put;

class TreeRemoverTest : public ::testing::Test {
 protected:
  vornw::testing::TempDir temp_{"vornw-remover-"};
  const fs::path root_ = temp_.path();
};

// A link is followed only where no one but root can change it: owned by root,
// in a folder that root owns and no one else may write.
TEST_F(TreeRemoverTest, HoldsOnlyAFolderReachedWithoutALinkOthersCouldChange) {
  using Kind = HoldFailure::Kind;
  fs::create_directories(root_ / "real" / "game");
  // Root's links in root's folders (mode 0700 and 0755), one of them relative with "..".
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_directories(root_ / "sys");
  ::chmod((root_ / "sys").c_str(), 0755);
  fs::create_directory_symlink("../real", root_ / "sys" / "home");
  fs::create_directory_symlink("home", root_ / "sys" / "chained");
  // Links another account could change: its own link, root's link in a folder
  // others may write (sticky or not), root's link in another account's folder.
  fs::create_directory_symlink(root_ / "real", root_ / "players-link");
  ASSERT_EQ(::lchown((root_ / "players-link").c_str(), 65534, 65534), 0);
  for (const auto& [folder, mode] : {std::pair{"open", 0777}, std::pair{"sticky", 01777}, std::pair{"group", 0775}}) {
    fs::create_directories(root_ / folder);
    ::chmod((root_ / folder).c_str(), static_cast<mode_t>(mode));
    fs::create_directory_symlink(root_ / "real", root_ / folder / "link");
  }
  fs::create_directories(root_ / "owned");
  ASSERT_EQ(::chown((root_ / "owned").c_str(), 65534, 65534), 0);
  ::chmod((root_ / "owned").c_str(), 0755);
  fs::create_directory_symlink(root_ / "real", root_ / "owned" / "link");
  fs::create_directory_symlink("loop", root_ / "sys" / "loop");
  fs::create_directory_symlink(root_ / "real" / "game", root_ / "real" / "game-link");
  put(root_ / "file", "f");
  const struct {
    std::string path;
    std::optional<Kind> failure;  // none: held
  } cases[] = {
      {(root_ / "real" / "game").string(), std::nullopt},
      {(root_ / "real" / "game").string() + "//", std::nullopt},
      {(root_ / "link" / "game").string(), std::nullopt},
      {(root_ / "sys" / "home" / "game").string(), std::nullopt},
      {(root_ / "sys" / "chained" / "game").string(), std::nullopt},
      {(root_ / "players-link" / "game").string(), Kind::link},
      {(root_ / "open" / "link" / "game").string(), Kind::link},
      {(root_ / "sticky" / "link" / "game").string(), Kind::link},
      {(root_ / "group" / "link" / "game").string(), Kind::link},
      {(root_ / "owned" / "link" / "game").string(), Kind::link},
      {(root_ / "sys" / "loop" / "game").string(), Kind::link},
      {(root_ / "real" / "game-link").string(), Kind::missing},
      {(root_ / "file").string(), Kind::missing},
      {(root_ / "file" / "below").string(), Kind::missing},
      {(root_ / "absent" / "game").string(), Kind::missing},
      {(root_ / "real" / ".." / "real" / "game").string(), Kind::not_absolute},
      {"real/game", Kind::not_absolute},
      {"/", Kind::mount_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = hold_folder(c.path);
    if (!c.failure) {
      ASSERT_TRUE(held) << static_cast<int>(held.error().kind);
      EXPECT_EQ(held->name, "game");
      EXPECT_EQ(held->real_path, (root_ / "real" / "game").string());
      auto parent = file_facts_at(held->parent.get(), "game");
      ASSERT_TRUE(parent);
      EXPECT_EQ(parent->inode, held->facts.inode);
    } else {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().kind, *c.failure);
    }
  }
}

// A mount of its own, and a bind mount of the same file system, in a private
// mount namespace: neither is held, neither is entered by a removal, and the
// held folder's descriptor keeps working on the folder after its path has
// been taken over by a link.
TEST_F(TreeRemoverTest, NeverLeavesTheHeldFolderOrItsMount) {
  const fs::path game = root_ / "games" / "ArdentHero", outside = root_ / "outside";
  fs::create_directories(game / "Data" / "disk");
  fs::create_directories(game / "Data" / "bound");
  fs::create_directories(outside);
  put(outside / "keep", "k");
  fs::create_directory_symlink(outside, game / "Data" / "link");
  put(game / "Data" / "file", "f");
  const int code = vornw::testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", (game / "Data" / "disk").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    if (::mount(outside.c_str(), (game / "Data" / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    put(game / "Data" / "disk" / "keep", "k");
    auto disk = hold_folder((game / "Data" / "disk").string());
    if (disk || disk.error().kind != HoldFailure::Kind::mount_point) return 2;
    auto bound = hold_folder((game / "Data" / "bound").string());
    if (bound || bound.error().kind != HoldFailure::Kind::mount_point) return 3;
    auto held = hold_folder(game.string());
    if (!held) return 4;
    // The path now leads elsewhere; the descriptor does not.
    fs::rename(root_ / "games", root_ / "games.moved");
    fs::create_directory_symlink(outside, root_ / "games");
    TreeRemoval removal = remove_tree_contents(held->folder.get(), "/shown");
    if (removal.error != 0) return 5;
    std::vector<std::string> kept = removal.other_mounts;
    std::sort(kept.begin(), kept.end());
    if (kept != std::vector<std::string>{"/shown/Data/bound", "/shown/Data/disk"}) return 6;
    const fs::path moved = root_ / "games.moved" / "ArdentHero";
    if (!fs::exists(outside / "keep") || !fs::exists(moved / "Data" / "disk" / "keep")) return 7;
    if (fs::exists(moved / "Data" / "file") || fs::exists(fs::symlink_status(moved / "Data" / "link"))) return 8;
    if (!descriptor_path(held->folder.get()) || *descriptor_path(held->folder.get()) != moved.string()) return 9;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// A tree far deeper than the descriptors a process may hold: it is made
// writable and removed whole, with a descriptor limit of 64.
TEST_F(TreeRemoverTest, RemovesATreeDeeperThanTheDescriptorLimit) {
  constexpr int kLevels = 30000;
  const fs::path top = root_ / "deep";
  fs::create_directories(top);
  const int code = vornw::testing::in_child([&] {
    // A file system of its own, so that a tree left behind goes with the namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=256m,nr_inodes=200000") != 0) return 77;
    fs::create_directories(top / "game");
    int dir = ::open((top / "game").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kLevels && dir >= 0; ++level) {
      if (::mkdirat(dir, "d", 0755) != 0) return 2;
      if (level % 1000 == 0) {
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
        if (file < 0) return 2;
        ::close(file);
      }
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir < 0) return 2;
    ::fchmod(dir, 0500);
    ::close(dir);
    const struct rlimit limit {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    auto held = hold_folder((top / "game").string());
    if (!held) return 4;
    make_tree_writable(held->folder.get());
    TreeRemoval removal = remove_tree_contents(held->folder.get(), "/shown");
    if (removal.error != 0) return 10 + (removal.error % 80);
    if (removal.kept()) return 5;
    if (!fs::is_empty(top / "game")) return 6;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0) << "10+e: the removal failed with errno e";
}

// The folder itself is opened where it is a mount's root (a disk whose root
// holds the games), as the folder that holds a set-aside game; a folder of
// another mount below it is still no child of it.
TEST_F(TreeRemoverTest, OpensAMountRootAsTheFolderItself) {
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  const int code = vornw::testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    fs::create_directories(disk / "game");
    fs::create_directories(disk / "other");
    if (::mount("tmpfs", (disk / "other").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    if (hold_folder(disk.string())) return 2;
    auto opened = open_folder_path(disk.string());
    if (!opened) return 3;
    auto facts = file_facts_at(opened->get(), "game");
    if (!facts) return 4;
    auto game = hold_child_folder(opened->get(), "game", *facts);
    if (!game || descriptor_path(game->folder.get()) != (disk / "game").string()) return 5;
    auto other = file_facts_at(opened->get(), "other");
    if (!other) return 6;
    auto held_other = hold_child_folder(opened->get(), "other", *other);
    if (held_other || held_other.error().kind != HoldFailure::Kind::mount_point) return 7;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST_F(TreeRemoverTest, MakesWritableOnlyWhatHasOneLink) {
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "sub");
  put(root_ / "outside", "o");
  put(tree / "sub" / "own", "x");
  fs::create_hard_link(root_ / "outside", tree / "sub" / "linked");
  fs::create_symlink(root_ / "outside", tree / "sub" / "symlink");
  for (const fs::path& p : {root_ / "outside", tree / "sub" / "own"}) ::chmod(p.c_str(), 0444);
  ::chmod((tree / "sub").c_str(), 0500);
  auto held = hold_folder(tree.string());
  ASSERT_TRUE(held);
  make_tree_writable(held->folder.get());
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(tree / "sub"), 0700u);
  EXPECT_EQ(mode(tree / "sub" / "own"), 0644u);
  EXPECT_EQ(mode(root_ / "outside"), 0444u);
  EXPECT_EQ(rename_entry(held->parent.get(), "tree", "tree").error(), EEXIST);
  EXPECT_EQ(remove_empty_folder(held->parent.get(), "tree", FileFacts{}).error(), ESTALE);
}

}  // namespace
}  // namespace vornw::platform
