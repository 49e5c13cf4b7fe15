/*
 * Appends to real files in a temporary folder and checks content, mode and exact error text. One
 * test covers creating and extending a file, the other puts each unsuitable thing in the file's
 * place in turn.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/support/platform/test_support.h"

namespace vornw::platform {
namespace {

namespace fs = std::filesystem;

TEST(AppendFile, LinesGoToTheEndOfARegularFileWithAnExplicitMode) {
  testing::TempDir dir;
  const fs::path file = dir / "launcher-2025-3-7.l";
  // With no umask the file shows the mode asked for; under 022 a wrong 0666 would also end up as
  // 0644.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(append_to_file(file, "one\n"));
  ::umask(old_mask);
  ASSERT_TRUE(append_to_file(file, "two\n"));
  EXPECT_EQ(testing::slurp(file), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The log folders may be shared: what is planted in a log file's place is
// refused, and a file without a write bit counts as read-only for root too.
TEST(AppendFile, AnythingButAWritableRegularFileIsRefused) {
  testing::TempDir dir;
  testing::put(dir / "outside", "keep");
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case c : {Case{"link", "Too many levels of symbolic links"},
                       Case{"fifo", "No such device or address"},
                       Case{"fifo with a reader", "Not a regular file"},
                       Case{"read-only", "Permission denied"},
                       Case{"folder", "Is a directory"}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "vornw-platform-20250307.jsonl";
    const std::string name = c.name;
    int reader = -1;
    if (name == "link") fs::create_symlink(dir / "outside", file);
    if (name.starts_with("fifo")) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    }
    // Non-blocking, so this open does not wait for a writer. With a reader present the writer's
    // open succeeds, and the file type check has to refuse it instead of ENXIO.
    if (name == "fifo with a reader") reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    if (name == "read-only") {
      testing::put(file, "old\n");
      ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    }
    if (name == "folder") fs::create_directory(file);
    auto appended = append_to_file(file, "line\n");
    if (reader >= 0) ::close(reader);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.error);
    // A write through the link would have left "keepline\n".
    EXPECT_EQ(testing::slurp(dir / "outside"), "keep");
    // Every case reuses this path. For the link, only the link itself is removed.
    fs::remove_all(file);
  }
}

}  // namespace
}  // namespace vornw::platform
