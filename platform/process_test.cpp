/*
 * Starts real child processes and checks what the process functions report: exit code, captured
 * text, timeout flag and start errors. Most cases go through a small helper that turns a failed
 * start into a test failure, so tests that expect a start error call run_process or start_process
 * themselves. Whether a process is gone is read from /proc, by polling, because the reaping may
 * happen elsewhere. The tests share the environment and the descriptors of one process; PATH and
 * standard output are put back by the tests that replace them, since later children inherit both.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/result.h"
#include "platform/secret_settings.h"
#include "testkit/support/platform/test_support.h"

// Options are written with designated initialisers; g++ 12 warns about the
// members left to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vornw::platform {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A failed start records its error text, and the caller still gets a default ProcessResult, so the
// checks after it run against empty output instead of ending the test here.
ProcessResult run(ProcessOptions options, std::optional<std::chrono::milliseconds> timeout = {}) {
  auto result = run_process(options, timeout);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result.value_or(ProcessResult{});
}

// A process that has ended but was not waited for keeps its /proc entry, so this turns false after
// the reaping, not at the exit.
bool pid_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Waits (bounded) until the process has vanished from /proc, reaped by someone.
bool vanishes(int pid) {
  // At most 500 sleeps of 10 ms, so a process that stays costs about five seconds.
  for (int i = 0; i < 500 && pid_exists(pid); ++i) std::this_thread::sleep_for(10ms);
  return !pid_exists(pid);
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatim) {
  // No shell sits in between: quotes, variables and separators stay text.
  auto r = run({.program = "printf", .args = {"%s|", "a b", "'q'", "$HOME", ";ls", "`id`", ""}});
  EXPECT_EQ(r.exit_code, 0);
  // printf repeats its format for each argument: six arguments give six bars, and the empty last
  // one shows as the second of the two closing bars.
  EXPECT_EQ(r.out, "a b|'q'|$HOME|;ls|`id`||");
}

TEST(RunProcess, ExitCodesStreamsAndInput) {
  // A child ended by a signal reports 128 plus the signal's number: the shell that kills itself
  // with signal 9 gives 137.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-c", "exit 7"}, 7, "", ""},
      {{"-c", "kill -9 $$"}, 128 + 9, "", ""},
      {{"-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
  };
  for (const auto& c : cases) {
    auto r = run({.program = "/bin/sh", .args = c.args});
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
  }

  // Input and output larger than a pipe's buffer do not dead-lock.
  std::string big(3u << 20, 'x');
  // 3 MiB is far more than the 64 KiB a Linux pipe holds by default. Were all the input written
  // before any output is read, cat would block on its full output and the parent on cat's full
  // input.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto echo = run({.program = "cat", .input = big});
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.out.size(), big.size());
  // Compared as a bool, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(echo.out == big);

  // A child that ignores its input ends the writing without killing us.
  auto ignored = run({.program = "true", .input = std::string(1u << 20, 'y')});
  EXPECT_EQ(ignored.exit_code, 0);
}

TEST(RunProcess, WorkingFolderEnvironmentAndClosedStreams) {
  testing::TempDir dir;
  auto pwd = run({.program = "pwd", .working_dir = dir.path()});
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");

  ::setenv("VORNW_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VORNW_PROCESS_TEST_SWAP", "old", 1);
  // The entries of env are laid over the inherited environment: KEEP comes from the parent, SWAP
  // is replaced, VORNW_NEW is added.
  auto env = run({.program = "/bin/sh",
                  .args = {"-c", "echo $VORNW_PROCESS_TEST_KEEP $VORNW_PROCESS_TEST_SWAP $VORNW_NEW"},
                  .env = {{"VORNW_PROCESS_TEST_SWAP", "new"}, {"VORNW_NEW", "中 文"}}});
  EXPECT_EQ(env.out, "kept new 中 文\n");
  // An override must replace the inherited entry, not stand beside it, hence the count of lines
  // that begin with the name.
  auto count = run({.program = "/bin/sh", .args = {"-c", "env | grep -c '^VORNW_PROCESS_TEST_SWAP='"},
                    .env = {{"VORNW_PROCESS_TEST_SWAP", "new"}}});
  EXPECT_EQ(count.out, "1\n");

  // Without capture the streams are /dev/null.
  const auto where = dir / "where";
  // The child reports through a file, as nothing it prints can reach the test; it resolves the
  // links of its own descriptors 0 to 2.
  auto quiet = run({.program = testing::python_program(),
                    .args = {"-c",
                             "import os, sys\n"
                             "open(sys.argv[1], 'w').write(''.join(os.readlink('/proc/self/fd/%d' % n) + '\\n'"
                             " for n in range(3)))",
                             where.string()},
                    .capture_output = false});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(testing::slurp(where), "/dev/null\n/dev/null\n/dev/null\n");
}

// Every secret setting is set here with a value of its own; a child sees
// none of them, whichever way it is started, unless it is one of ours that
// reads them itself. The other settings go through as they are.
TEST(RunProcess, SecretSettingsStayOutOfTheChildsEnvironment) {
  // One marker value for all names lets a single search of the output tell whether any secret came
  // through, under whatever name.
  for (std::string_view name : kSecretSettings) ::setenv(std::string(name).c_str(), "secret-value", 1);
  ::setenv("VORNW_SDK_SIGNING_KEY_HINT", "not-a-secret", 1);
  // die_with_parent varies the way the child is started and must make no difference; the expected
  // result follows pass_secret_settings alone.
  struct Case {
    const char* name;
    bool die_with_parent;
    bool pass_secret_settings;
    bool secrets_expected;
  };
  for (const Case& c : {Case{"spawned", false, false, false}, Case{"forked", true, false, false},
                        Case{"own program", false, true, true}}) {
    SCOPED_TRACE(c.name);
    auto env = run({.program = "/usr/bin/env", .die_with_parent = c.die_with_parent,
                    .pass_secret_settings = c.pass_secret_settings});
    ASSERT_EQ(env.exit_code, 0);
    EXPECT_EQ(env.out.find("secret-value") != std::string::npos, c.secrets_expected) << env.out;
    // The name must begin a line, either the first one or one after a line feed; a plain search
    // would also hit a longer name that ends in the same letters.
    for (std::string_view name : kSecretSettings)
      EXPECT_EQ(env.out.find("\n" + std::string(name) + "=") != std::string::npos || env.out.starts_with(std::string(name) + "="),
                c.secrets_expected)
          << name;
    EXPECT_NE(env.out.find("VORNW_SDK_SIGNING_KEY_HINT=not-a-secret\n"), std::string::npos);
  }

  // The launcher's own programs (the shell among them), started unwatched,
  // get them: the shell reads its keys from its environment.
  testing::TempDir dir;
  const auto listing = dir / "env";
  // Unlike ProcessOptions::args, this argument list begins with the program's own name (argv[0]);
  // the last parameter is the working folder, not set here.
  const auto pid = spawn_unwatched("/bin/sh", {"sh", "-c", "env > " + listing.string()}, std::nullopt);
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  // The caller reaps this child itself, and only after that is the listing sure to be complete.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  for (std::string_view name : kSecretSettings)
    EXPECT_NE(testing::slurp(listing).find(std::string(name) + "=secret-value"), std::string::npos) << name;

  // Later tests and their children would otherwise inherit these values.
  for (std::string_view name : kSecretSettings) ::unsetenv(std::string(name).c_str());
  ::unsetenv("VORNW_SDK_SIGNING_KEY_HINT");
}

TEST(RunProcess, DescriptorsDoNotLeakIntoChildren) {
  // A descriptor opened without close-on-exec by other code of the process.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  // test gives 1 for a path that does not exist, so the expected "1" means that the descriptor is
  // closed in the child.
  auto r = run({.program = "/bin/sh",
                .args = {"-c", "test -e /proc/self/fd/" + std::to_string(leaked) + "; echo $?"}});
  EXPECT_EQ(r.out, "1\n");

  // A child that its caller reaps holds its standard streams only.
  testing::TempDir dir;
  const auto listing = dir / "fds";
  // The descriptor is closed only after this call; closed earlier, there would be nothing that
  // could leak.
  const auto pid = spawn_unwatched(
      "/bin/sh",
      {"checker", "-c", "test -e /proc/self/fd/" + std::to_string(leaked) + "; echo $0 $? $(pwd) > " + listing.string()},
      dir.path());
  ::close(leaked);
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // $0 shows the argv[0] passed in, 1 that the descriptor is absent, and the path that the working
  // folder was applied.
  EXPECT_EQ(testing::slurp(listing), "checker 1 " + dir.path().string() + "\n");
  // A program that cannot be started is reported by the call itself, as a bare errno value rather
  // than a text.
  const auto missing = spawn_unwatched(dir / "missing", {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(RunProcess, TimeoutKillsTheChildAndWhatItStarted) {
  const auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the captured output. If only the shell were killed, that pipe
  // would stay open for 60 seconds, so the limit has to reach the grandchild too.
  auto r = run({.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $!; wait"}}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + 9);
  // Wide enough for a slow machine, yet well below the 60 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // What was printed before the kill is kept in the result; here it is the process id of the
  // sleep.
  const int grandchild = std::stoi(r.out);
  EXPECT_TRUE(vanishes(grandchild));

  auto quick = run({.program = "true"}, 10s);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 0);
}

// A cancel flag raised from another thread ends the child and what it
// started; the output kept stops at the limit while the child still writes.
TEST(RunProcess, CancelFlagEndsTheChildAndOutputStopsAtItsLimit) {
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    cancel.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run({.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $!; wait"}, .cancel = &cancel});
  // Joined before the checks: std::stoi below can throw, and destroying a thread that is still
  // joinable terminates the program.
  raiser.join();
  // Cancelling and timing out both end in 137; timed_out is what tells them apart.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(vanishes(std::stoi(r.out)));

  std::atomic<bool> stays_down{false};
  // The limit holds for each stream on its own. The surplus must still be read, since 100000 bytes
  // do not fit into a default pipe and the child would block; "end" comes past the limit and is
  // dropped.
  auto limited = run({.program = "/bin/sh",
                      .args = {"-c", "head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2; echo end >&2"},
                      .cancel = &stays_down,
                      .output_limit = 4096});
  EXPECT_EQ(limited.exit_code, 0);
  EXPECT_EQ(limited.out, std::string(4096, '\0'));
  EXPECT_EQ(limited.err, std::string(4096, '\0'));
}

TEST(RunProcess, StartFailures) {
  testing::TempDir dir;
  const auto plain = dir / "not-executable.exe";
  // The content is a valid script, so only the missing execute bit can stop the start; execve
  // refuses such a file for root as well.
  testing::put(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  // The last two cases could not be passed on faithfully: a C string would end "a\0b" after "a",
  // and "A=B" with value "c" would read as variable A with value "B=c". The explicit length 3
  // keeps the NUL in the std::string.
  const struct {
    const char* name;
    ProcessOptions options;
    std::string error;
  } cases[] = {
      {"missing program", {.program = "vornw-no-such-program"}, sys_error_text(ENOENT)},
      {"missing path", {.program = dir / "absent.exe"}, sys_error_text(ENOENT)},
      {"not executable", {.program = plain}, sys_error_text(EACCES)},
      {"missing folder", {.program = "true", .working_dir = dir / "absent"}, sys_error_text(ENOENT)},
      {"nul in argument", {.program = "true", .args = {std::string("a\0b", 3)}}, sys_error_text(EINVAL)},
      {"= in variable name", {.program = "true", .env = {{"A=B", "c"}}}, sys_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FindProgram, SearchesPathForExecutables) {
  testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  testing::put(dir / "a" / "curl.exe", "#!/bin/sh\n");
  ::chmod((dir / "a" / "curl.exe").c_str(), 0644);  // not executable: skipped
  testing::put(dir / "b" / "curl.exe", "#!/bin/sh\n");
  ::chmod((dir / "b" / "curl.exe").c_str(), 0755);
  // Folders normally carry execute bits too, so a test of the permission alone would take this one
  // for a program.
  fs::create_directories(dir / "a" / "folder.exe");

  const char* old = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the text getenv points to.
  const std::string saved = old ? old : "";
  ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  // Folder a is searched first, so finding the file in b shows that the one without the execute
  // bit was passed over.
  EXPECT_EQ(find_program("curl.exe"), dir / "b" / "curl.exe");
  EXPECT_EQ(find_program("folder.exe"), std::nullopt);
  EXPECT_EQ(find_program("missing.exe"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  // A name with a slash is returned as given, not looked up in PATH.
  EXPECT_EQ(find_program("./relative/tool"), fs::path("./relative/tool"));
  EXPECT_EQ(find_program(""), std::nullopt);
}

TEST(StartProcess, WaitKillAndOutput) {
  auto sleeper = start_process({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper.has_value());
  // Refers to the object held by sleeper, which must outlive it.
  auto& child = **sleeper;
  EXPECT_TRUE(child.running());
  // No value means that the time ran out with the child still running; otherwise the exit code is
  // returned.
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  child.kill();
  EXPECT_EQ(child.wait(), 128 + 9);
  EXPECT_FALSE(child.running());
  child.kill();  // harmless once ended
  // The system hands out an exit status once, so the code from the first wait has to be remembered
  // for later calls.
  EXPECT_EQ(child.wait_for(0ms), 128 + 9);

  // cat ends only at the end of its input, so this would hang if the child's input were left open
  // after "hello".
  auto talker = start_process({.program = "/bin/sh", .args = {"-c", "cat; echo done >&2; exit 3"},
                               .input = "hello"});
  ASSERT_TRUE(talker.has_value());
  EXPECT_EQ((*talker)->wait(), 3);
  EXPECT_EQ((*talker)->out(), "hello");
  EXPECT_EQ((*talker)->err(), "done\n");

  auto missing = start_process({.program = "vornw-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), sys_error_text(ENOENT));
}

TEST(StartProcess, InheritedStreamsAreOurs) {
  const fs::path file = fs::temp_directory_path() / ("vornw-inherit-" + std::to_string(::getpid()));
  // Keeps the real standard output, which dup2 is about to replace, so that it can be restored.
  const int saved = ::dup(1);
  // The copy made by dup2 does not carry the close-on-exec flag, so a child gets the file as
  // descriptor 1 only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  for (const bool die_with_parent : {false, true}) {
    auto child = start_process({.program = "/bin/sh", .args = {"-c", "echo inherited"},
                                .die_with_parent = die_with_parent, .inherit_streams = true});
    // No assertion here: leaving the test now would keep standard output pointed at the file. A
    // failed start shows later as a missing line.
    if (child) (*child)->wait();
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(file);
  // One line from each round: both children write through the same open file and share its offset,
  // so the second line follows the first.
  EXPECT_EQ(text, "inherited\ninherited\n");
}

TEST(StartProcess, AbandonedChildrenAreReaped) {
  int pid = 0;
  {
    auto child = start_process({.program = "/bin/sh", .args = {"-c", "exit 0"}});
    ASSERT_TRUE(child.has_value());
    // The handle is destroyed at the end of this block, so the id is kept outside for the check.
    pid = (*child)->pid();
  }
  // Nobody waits: the child must not stay behind as a zombie.
  EXPECT_TRUE(vanishes(pid));
}

// A child asked to die with its parent behaves like any other child while the
// parent lives (streams, folder, start failures) and is killed when the thread
// that started it ends.
TEST(StartProcess, ChildDiesWithItsParent) {
  testing::TempDir dir;
  auto pwd = run({.program = "/bin/sh", .args = {"-c", "pwd; echo err >&2; exit 3"}, .working_dir = dir.path(),
                  .die_with_parent = true});
  EXPECT_EQ(pwd.exit_code, 3);
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");
  EXPECT_EQ(pwd.err, "err\n");
  for (const auto& [options, error] :
       std::vector<std::pair<ProcessOptions, std::string>>{
           {{.program = "vornw-no-such-program", .die_with_parent = true}, sys_error_text(ENOENT)},
           {{.program = "true", .working_dir = dir / "absent", .die_with_parent = true}, sys_error_text(ENOENT)}}) {
    auto r = run_process(options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }

  // Carries the id of the sleep out of the forked process, which will be gone when the test needs
  // it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  // This branch must not return, or a second copy of the test program would go on running tests.
  // _exit also skips the destructor of child, so that only the end of the parent can kill the
  // sleep.
  if (parent == 0) {
    auto child = start_process({.program = "sleep", .args = {"60"}, .die_with_parent = true});
    // -1 stands for a failed start and is caught by the check for a positive id below.
    const int pid = child ? (*child)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  int pid = -1;
  // With the write end closed on this side, a forked process that dies early gives a short read
  // and a failure instead of a hang.
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_GT(pid, 0);
  // The wait lasts some five seconds and the sleep 60, so it cannot have vanished by finishing on
  // its own.
  EXPECT_TRUE(vanishes(pid));
}

}  // namespace
}  // namespace vornw::platform
