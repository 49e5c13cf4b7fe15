#include "platform/atomic_file.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;
using vornw::testing::as_nobody;
using vornw::testing::put;
using vornw::testing::slurp;

class AtomicFileTest : public ::testing::Test {
 protected:
  // Entries of the folder other than the named ones (left-over temporaries).
  std::vector<std::string> strays(std::initializer_list<std::string> expected) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }
  vornw::testing::TempDir temp_{"vornw-atomic-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithoutLeavingTemporaries) {
  const fs::path file = dir_ / "linknode.cfg";
  const std::string binary("a\0\r\n\xFF\xFE", 6);
  ASSERT_TRUE(write_file_atomic(file, binary).has_value());
  EXPECT_EQ(slurp(file), binary);
  ASSERT_TRUE(write_file_atomic(file, "second").has_value());
  EXPECT_EQ(slurp(file), "second");
  ASSERT_TRUE(write_file_atomic(file, "").has_value());
  EXPECT_EQ(slurp(file), "");
  EXPECT_TRUE(strays({"linknode.cfg"}).empty());

  auto read = read_file(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "");
  ASSERT_TRUE(write_file_atomic(file, binary).has_value());
  EXPECT_EQ(read_file(file).value(), binary);
}

TEST_F(AtomicFileTest, NewFileFollowsUmaskAndReplacedFileKeepsItsMode) {
  const mode_t old_mask = ::umask(022);
  const fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(write_file_atomic(fresh, "x").has_value());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const fs::path kept = dir_ / "kept";
  put(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(kept, "new").has_value());
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The writers run as root in folders other accounts may reach: whatever is
// planted in a state file's place is refused, by the reader at once and by the
// writer before anything is written, and what it points to stays untouched.
TEST_F(AtomicFileTest, AnythingButARegularFileIsRefused) {
  const fs::path outside = dir_ / "outside";
  put(outside, "keep");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* read_error;
    const char* write_error;
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "Too many levels of symbolic links", "Too many levels of symbolic links"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); },
       "Too many levels of symbolic links", "Too many levels of symbolic links"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links", "Too many levels of symbolic links"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "Not a regular file",
       "Not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "device-id";
    c.plant(file);
    auto read = read_file(file);  // a FIFO without a writer would hang a blocking open
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.read_error);
    auto written = write_file_atomic_steps(file, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, ReplaceStep::write);
    EXPECT_EQ(written.error().text, c.write_error);
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_EQ(fs::symlink_status(file).type() == fs::file_type::symlink ||
                  fs::symlink_status(file).type() == fs::file_type::fifo,
              true);
    EXPECT_TRUE(strays({"outside", "device-id"}).empty());
    fs::remove(file);
  }
  // A character device read directly (not through a link) is refused as well.
  auto zero = read_file("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Not a regular file");
}

// A file without a write bit stands for a read-only file: refused for root
// too, who passes every permission check.
TEST_F(AtomicFileTest, FileWithoutWriteBitIsReadOnlyForRoot) {
  const fs::path file = dir_ / "platform-local.ini";
  for (mode_t mode : {0444, 0400, 0555}) {
    SCOPED_TRACE(mode);
    put(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto st = write_file_atomic_steps(file, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().step, ReplaceStep::write);
    EXPECT_EQ(st.error().text, "Permission denied");
    EXPECT_EQ(slurp(file), "old");
    fs::remove(file);
  }
  // One write bit is enough for the owner root.
  put(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  ASSERT_TRUE(write_file_atomic(file, "new"));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_TRUE(strays({"platform-local.ini"}).empty());
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; the next write of the same target removes it, but not one
// of a writer that still runs, nor one of another target.
TEST_F(AtomicFileTest, TemporariesOfDeadWritersAreRemovedOnTheNextWrite) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string dead_temp = ".data.db.tmp-" + std::to_string(dead) + "-0-17";
  const std::string live_temp = ".data.db.tmp-" + std::to_string(::getppid()) + "-3-17";
  const std::string other_temp = ".usercache.db.tmp-" + std::to_string(dead) + "-0-17";
  for (const auto& name : {dead_temp, live_temp, other_temp}) put(dir_ / name, "half");
  ASSERT_TRUE(write_file_atomic(dir_ / "data.db", "whole"));
  EXPECT_FALSE(fs::exists(dir_ / dead_temp));
  EXPECT_TRUE(fs::exists(dir_ / live_temp));
  EXPECT_TRUE(fs::exists(dir_ / other_temp));
  EXPECT_EQ(slurp(dir_ / "data.db"), "whole");
}

// New files get the mode their writer asks for, whatever the umask.
TEST_F(AtomicFileTest, NewFilesGetAnExplicitMode) {
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(dir_ / "device-id", "x"));
  ASSERT_TRUE(write_file_atomic(dir_ / "usercache.db", "x", kPrivateFileMode));
  ::umask(077);
  ASSERT_TRUE(write_file_atomic(dir_ / "linknode.cfg", "x"));
  ::umask(old_mask);
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case c : {Case{"device-id", 0644}, Case{"usercache.db", 0600}, Case{"linknode.cfg", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
}

TEST_F(AtomicFileTest, Errors) {
  auto missing_parent = write_file_atomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error(), "No such file or directory");

  fs::create_directory(dir_ / "folder");
  auto onto_folder = write_file_atomic(dir_ / "folder", "x");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error(), "Is a directory");

  auto read_missing = read_file(dir_ / "absent");
  ASSERT_FALSE(read_missing.has_value());
  EXPECT_EQ(read_missing.error(), "No such file or directory");
  auto read_folder = read_file(dir_ / "folder");
  ASSERT_FALSE(read_folder.has_value());
  EXPECT_EQ(read_folder.error(), "Is a directory");
}

// Only a name that is not there reads as missing; whatever else stands in the
// way (a folder, a link, a FIFO, a file on the path, no permission) is a file
// that could not be read. The text is read_file's, unchanged.
TEST_F(AtomicFileTest, ReadTellsAMissingFileFromAnUnreadableOne) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  fs::create_directory(dir_ / "folder");
  put(dir_ / "plain", "x");
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  put(dir_ / "secret", "root only");
  ASSERT_EQ(::chmod((dir_ / "secret").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    bool as_other_account;
    ReadFailureKind kind;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {dir_ / "absent", false, ReadFailureKind::missing, ENOENT, "No such file or directory"},
      {dir_ / "no" / "such" / "file", false, ReadFailureKind::missing, ENOENT, "No such file or directory"},
      {dir_ / "folder", false, ReadFailureKind::unreadable, EISDIR, "Is a directory"},
      {dir_ / "link", false, ReadFailureKind::unreadable, ELOOP, "Too many levels of symbolic links"},
      {dir_ / "fifo", false, ReadFailureKind::unreadable, EINVAL, "Not a regular file"},
      {dir_ / "plain" / "inside", false, ReadFailureKind::unreadable, ENOTDIR, "Not a directory"},
      {dir_ / "secret", true, ReadFailureKind::unreadable, EACCES, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto check = [&c] {
      auto told = read_file_telling(c.path);
      auto plain = read_file(c.path);
      if (told || plain) return 1;
      if (told.error().kind != c.kind) return 2;
      if (told.error().error != c.error) return 3;
      if (told.error().text != c.text || plain.error() != c.text) return 4;
      return 0;
    };
    EXPECT_EQ(c.as_other_account ? as_nobody(check) : check(), 0);
  }
  auto read = read_file_telling(dir_ / "plain");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "x");
}

TEST_F(AtomicFileTest, FailedStepIsToldApart) {
  fs::create_directories(dir_ / "folder" / "inside");
  struct Case {
    fs::path path;
    ReplaceStep step;
    const char* text;
    int error;
  };
  const Case cases[] = {
      {dir_ / "no" / "such" / "file", ReplaceStep::write, "No such file or directory", ENOENT},
      {dir_ / "folder", ReplaceStep::replace, "Is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    auto st = write_file_atomic_steps(c.path, "x");
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().step, c.step) << c.path;
    EXPECT_EQ(st.error().text, c.text) << c.path;
    EXPECT_EQ(st.error().error, c.error) << c.path;
  }
  EXPECT_TRUE(strays({"folder"}).empty());

  // A read-only target is refused at the write step, before anything is written.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const fs::path file = dir_ / "login-background.json";
  put(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const int rc = as_nobody([&] {
    auto st = write_file_atomic_steps(file, "new");
    if (st) return 1;
    return st.error().step == ReplaceStep::write && st.error().text == "Permission denied" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(file), "old");

  ASSERT_TRUE(write_file_atomic_steps(dir_ / "fresh", "new").has_value());
  EXPECT_EQ(slurp(dir_ / "fresh"), "new");
  EXPECT_TRUE(strays({"folder", "login-background.json", "fresh"}).empty());
}

TEST_F(AtomicFileTest, ReadOnlyTargetIsRefusedForAnUnprivilegedWriter) {
  // The folder lets anyone create files, so a plain rename would succeed and
  // silently replace the read-only file: the writer must refuse first.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const fs::path file = dir_ / "linknode.cfg";
  put(file, "[WebUrl]\r\nMainexe=Other.exe\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  std::string error;
  const int rc = as_nobody([&] {
    auto st = write_file_atomic(file, "replaced");
    if (st) return 1;
    return st.error() == "Permission denied" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(file), "[WebUrl]\r\nMainexe=Other.exe\r\n");
  EXPECT_TRUE(strays({"linknode.cfg"}).empty());
}

TEST_F(AtomicFileTest, UnwritableFolderIsRefused) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path file = dir_ / "new.db";
  const int rc = as_nobody([&] {
    auto st = write_file_atomic(file, "x");
    if (st) return 1;
    return st.error() == "Permission denied" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(strays({}).empty());
}

TEST_F(AtomicFileTest, ReadOnlyMountIsRefusedEvenForRoot) {
  const fs::path file = dir_ / "Vornnet.db";
  put(file, "[VornNet]\r\n");
  // A private mount namespace in a child, with the folder bound read-only.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    auto replaced = write_file_atomic(file, "x");
    auto created = write_file_atomic(dir_ / "new.db", "x");
    const bool ok = !replaced && replaced.error() == "Read-only file system" && !created &&
                    created.error() == "Read-only file system";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(file), "[VornNet]\r\n");
}

}  // namespace
}  // namespace vornw::platform
