/*
 * Checks the tree writer and the no-follow opens beneath it against real files in a temporary
 * folder. Links placed inside the root point at a sibling folder, and that folder staying empty
 * shows that nothing was written through them. Other cases follow a file from its temporary name
 * to its own, or to its removal when dropped, and tell regular files from links, pipes and
 * folders.
 */
#include "platform/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/no_follow.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;
using vornw::testing::put;
using vornw::testing::slurp;

// Gives each test a fresh root_ to write into and an outside_ next to it, which a write could
// reach only by following a link.
class TreeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before the two paths, because members are initialised in order and both are built
  // from it.
  vornw::testing::TempDir temp_{"vornw-tree-"};
  const fs::path root_ = temp_.path() / "root";
  const fs::path outside_ = temp_.path() / "outside";
};

TEST_F(TreeWriterTest, AFolderChainNeverPassesThroughALink) {
  fs::create_directory_symlink(outside_, root_ / "link");
  put(root_ / "file", "f");
  auto root = open_folder_at(AT_FDCWD, root_.c_str());
  ASSERT_TRUE(root);
  using Kind = FolderChainFailure::Kind;
  const struct {
    std::vector<std::string> parts;
    Kind kind;
  } cases[] = {
      {{"link"}, Kind::link},
      {{"link", "below"}, Kind::link},
      {{"file", "below"}, Kind::file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.back());
    // Creation is allowed here, so following {"link", "below"} would leave a folder "below" in
    // outside_, which the emptiness check after the loop would catch.
    auto chain = open_folder_chain(root->get(), c.parts, true);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().kind, c.kind);
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  // Missing folders are made only when asked.
  const std::vector<std::string> deep = {"a", "b", "c"};
  auto absent = open_folder_chain(root->get(), deep, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::system);
  EXPECT_EQ(absent.error().error, ENOENT);
  ASSERT_TRUE(open_folder_chain(root->get(), deep, true));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  // The root itself may be reached through a link; a link below it may not.
  auto through_link = open_folder_at(root->get(), "link");
  ASSERT_FALSE(through_link);
  // Opening a link with O_NOFOLLOW gives ELOOP, but ENOTDIR on Linux when O_DIRECTORY is added;
  // either one means the link was refused.
  EXPECT_TRUE(through_link.error() == ENOTDIR || through_link.error() == ELOOP) << through_link.error();
}

TEST_F(TreeWriterTest, AFileTakesItsNameOnlyWhenPlaced) {
  auto tree = TreeWriter::open(root_);
  ASSERT_TRUE(tree);
  const std::vector<std::string> folder = {"data"};
  fs::create_directories(root_ / "data");
  put(root_ / "data/kept.txt", "old");
  {
    auto dir = tree->open_folder(folder);
    ASSERT_TRUE(dir);
    auto file = TreeWriter::create_file(std::move(*dir), "kept.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new", 3));
    file->close();
    // Even written and closed, the new content is not visible under the file's own name before
    // place().
    EXPECT_EQ(slurp(root_ / "data/kept.txt"), "old");
    // The temporary name starts with a dot, which sorts before the "k" of "kept.txt".
    EXPECT_EQ(names(root_ / "data"), (std::vector<std::string>{file->temp_name(), "kept.txt"}));
    ASSERT_TRUE(file->place());
  }
  EXPECT_EQ(slurp(root_ / "data/kept.txt"), "new");
  {
    // Same parts as the previous open, so this handle is a duplicate of the one the writer kept,
    // although the first was moved into its file.
    auto dir = tree->open_folder(folder);
    ASSERT_TRUE(dir);
    auto dropped = TreeWriter::create_file(std::move(*dir), "dropped.txt");
    ASSERT_TRUE(dropped);
    // The block ends without place(), so the destructor has to unlink the temporary file.
    ASSERT_TRUE(dropped->write("x", 1));
  }
  EXPECT_EQ(names(root_ / "data"), (std::vector<std::string>{"kept.txt"}));  // the dropped one left nothing

  // A folder that is a link to elsewhere: no file is started there.
  fs::create_directory_symlink(outside_, root_ / "escape");
  const std::vector<std::string> escape = {"escape"};
  auto refused = tree->open_folder(escape);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, TreeFailure::Step::folder);
  EXPECT_EQ(refused.error().kind, FolderChainFailure::Kind::link);
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(TreeWriterTest, ARegularFileOpensAndNothingElseDoes) {
  put(root_ / "plain", "p");
  fs::create_symlink(root_ / "plain", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct stat st {};
  auto plain = open_regular_file(root_ / "plain", O_RDONLY, 0, &st);
  ASSERT_TRUE(plain);
  // The one byte of "p" shows that the caller's stat was filled in by the open.
  EXPECT_EQ(st.st_size, 1);
  auto link = open_regular_file(root_ / "link", O_RDONLY);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error, ELOOP);
  auto fifo = open_regular_file(root_ / "fifo", O_RDONLY);  // returns at once, no writer needed
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().not_regular());
  EXPECT_FALSE(fifo.error().folder);
  // The system lets a folder be opened read-only, so this refusal must come from a check of the
  // type, and the error says it was a folder.
  auto folder = open_regular_file(root_, O_RDONLY);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().folder);
  auto made = open_regular_file(root_ / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_regular_file(root_ / "new"));
}

}  // namespace
}  // namespace vornw::platform
