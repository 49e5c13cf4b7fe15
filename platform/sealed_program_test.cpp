/*
 * Copies system programs into a private folder and checks that what runs is the copy, whatever is
 * later written over the source. One way of copying leaves no entry in the folder; the other keeps
 * a file name there until drop_name removes it. The copies are started through their file
 * descriptor with run_process or start_process, so the descriptor decides what runs and the
 * program path only what is shown. Sources and folders that are refused must give an exact error
 * text from both ways.
 */
#include "platform/sealed_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_support.h"
#include "platform/process.h"

namespace vornw::platform {
namespace {
namespace fs = std::filesystem;

TEST(SealedProgram, RunsAndHashesTheCopyWhateverHappensToTheSource) {
  vornw::testing::TempDir dir("vornw-sealed-");
  const fs::path source = dir.path() / "sh";
  fs::copy_file("/bin/sh", source);
  // The digest has to be taken before the source is overwritten below. sha256sum prints 64 hex
  // digits first, then the file name, which the substr cuts off.
  const std::string expected_digest =
      vornw::testing::run({"sha256sum", source.string()}).out.substr(0, 64);
  auto sealed = SealedProgram::copy_of(source, dir.path() / "private");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->size(), fs::file_size(source));

  // Another program in the source's place, and one in its folder.
  vornw::testing::put(source, "#!/bin/sh\nexit 3\n");
  // The folder exists by now but lists nothing: this kind of copy is reachable only through the
  // object that holds it.
  EXPECT_TRUE(fs::is_empty(dir.path() / "private"));
  auto digest = sealed->sha256_hex();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, expected_digest);
  // Here a separate process opens the copy, so the path has to work outside this process too, for
  // as long as `sealed` lives.
  EXPECT_EQ(vornw::testing::run({"sha256sum", sealed->path_for_children().string()}).out.substr(0, 64),
            expected_digest);

  ProcessOptions options;
  // No file has this path, so the start can succeed only through program_fd. With -c and no
  // further argument the shell's $0 is its argv[0], which is how the path comes back in the
  // output.
  options.program = "/named/only/in/argv0";
  options.program_fd = sealed->fd();
  options.args = {"-c", "echo \"$0\"; exit 7"};
  auto ran = run_process(options);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 7);
  EXPECT_EQ(ran->out, "/named/only/in/argv0\n");
  // The same descriptor is used for a second start, so the first run must not have used it up.
  options.die_with_parent = true;
  auto started = start_process(options);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->wait(), 7);

  // Nobody else can open the copy, not even read it.
  const std::string copy = sealed->path_for_children().string();
  // The function gives 0 only when the open fails with EACCES; another error, such as a missing
  // path, gives 1 and fails the test.
  EXPECT_EQ(vornw::testing::as_nobody([&] { return ::open(copy.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
            0);
  // The test never creates this folder itself, so the mode seen here is the one copy_of gave it.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SealedProgram, RefusesWhatItCannotHoldPrivately) {
  vornw::testing::TempDir dir("vornw-sealed-");
  const fs::path source = dir.path() / "program";
  vornw::testing::put(source, "bytes");
  fs::create_symlink(source, dir.path() / "link");
  // This folder belongs to the test's own user, which leaves the mode 0755 as the one reason to
  // refuse it.
  fs::create_directories(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  // The mode 0700 is the accepted one here, so the refusal must come from the owner, user 65534.
  // Giving a folder away takes root.
  fs::create_directories(dir.path() / "others");
  ::chmod((dir.path() / "others").c_str(), 0700);
  ::chown((dir.path() / "others").c_str(), 65534, 65534);
  // The link's target would pass as a private folder; only reaching it through a link is wrong.
  fs::create_directories(dir.path() / "real");
  ::chmod((dir.path() / "real").c_str(), 0700);
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "dir-link");
  struct Case {
    const char* name;
    fs::path source;
    fs::path folder;
    std::string error;
  };
  // The first three cases name folders that do not exist yet, so the source alone decides the
  // error. A link gives ELOOP as the source but ENOTDIR as the folder.
  const Case cases[] = {
      {"a link as the source", dir.path() / "link", dir.path() / "a", sys_error_text(ELOOP)},
      {"a folder as the source", dir.path(), dir.path() / "b", "Not a regular file"},
      {"a missing source", dir.path() / "missing", dir.path() / "c", sys_error_text(ENOENT)},
      {"a folder others can enter", source, dir.path() / "open", "not a private folder: " + (dir.path() / "open").string()},
      {"a folder of another user", source, dir.path() / "others",
       "not a private folder: " + (dir.path() / "others").string()},
      {"a link as the folder", source, dir.path() / "dir-link", sys_error_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = SealedProgram::copy_of(c.source, c.folder);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), c.error);
    auto named = SealedProgram::named_copy_of(c.source, c.folder, "program");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), c.error);
  }
  // A refusal must also leave nothing behind in the folder the link points to.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

// A named copy runs under its own name in the private folder, so the process
// list shows its image name there; the name goes once it runs, a copy an
// earlier start left under the name is replaced, and what runs is the copy,
// whatever is then written over the source in place.
TEST(SealedProgram, ANamedCopyShowsItsNameInThePrivateFolder) {
  vornw::testing::TempDir dir("vornw-sealed-");
  const fs::path source = dir.path() / "launcher.exe";
  fs::copy_file("/bin/sleep", source);
  const fs::path folder = dir.path() / ".programs";
  // A four-byte file takes the name first; the size comparison after the copy shows that it was
  // replaced and not kept.
  vornw::testing::put(dir.path() / "stale", "left");
  ASSERT_TRUE(ensure_private_dir(folder));
  fs::copy_file(dir.path() / "stale", folder / "launcher.exe");
  auto sealed = SealedProgram::named_copy_of(source, folder, "launcher.exe");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->size(), fs::file_size("/bin/sleep"));
  EXPECT_EQ(fs::file_size(folder / "launcher.exe"), fs::file_size("/bin/sleep"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "launcher.exe").c_str(), &st), 0);
  // The owner may read and execute the named copy, but nobody has write permission on it.
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  // Written over in place before the start.
  { std::ofstream(source, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 9\n"; }

  ProcessOptions options;
  options.program = source;
  options.program_fd = sealed->fd();
  // Five seconds of sleep keep the process alive while its /proc entry is read.
  options.args = {"5"};
  options.capture_output = false;
  auto started = start_process(options);
  ASSERT_TRUE(started) << started.error();
  sealed->drop_name();
  EXPECT_FALSE(fs::exists(folder / "launcher.exe"));
  // The kernel adds " (deleted)" to this link once the running file has lost its name, so the
  // expected text proves both where the program ran from and that the name is gone.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string((*started)->pid()) + "/exe");
  EXPECT_EQ(exe, fs::path((folder / "launcher.exe").string() + " (deleted)"));
  EXPECT_TRUE((*started)->running());
  (*started)->kill();
  // 128 plus signal 9, SIGKILL, makes 137.
  EXPECT_EQ((*started)->wait(), 137);

  // A source nobody may run gives a copy nobody may run: the start fails.
  ::chmod(source.c_str(), 0644);
  // Making the copy still succeeds; the missing execute permission shows only at the start, as
  // EACCES.
  auto unrunnable = SealedProgram::named_copy_of(source, folder, "launcher.exe");
  ASSERT_TRUE(unrunnable) << unrunnable.error();
  options.program_fd = unrunnable->fd();
  auto refused = start_process(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sys_error_text(EACCES));
  // A name that leads out of the folder is refused.
  EXPECT_FALSE(SealedProgram::named_copy_of(source, folder, "../escape"));
}

}  // namespace
}  // namespace vornw::platform
