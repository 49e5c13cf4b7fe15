#include "launcher/launcher_log.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "launcher/paths.h"
#include "testkit/support/launcher/test_support.h"
#include "platform/known_folders.h"

namespace vornw::launcher {
namespace {

const std::string kRule = std::string(38, '-') + "\n";

// A local time point, whatever the machine's time zone.
SystemTime local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LauncherLogTest : public ::testing::Test {
 protected:
  void TearDown() override { set_clock_for_testing({}); }
  void set_time(SystemTime t) {
    set_clock_for_testing([t] { return t; });
  }
  testing::TempDir dir_;
};

TEST_F(LauncherLogTest, FileNameBannersAndLineFormat) {
  set_time(local_time(2025, 3, 7, 9, 5, 31));
  {
    LauncherLog log(dir_.folder());
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(log.Path(), (dir_ / "Log" / "launcher-2025-3-7.l").string());
    log.WriteLine("hello 100% 中文");
  }
  const std::string expected = "\n" + kRule + "[2025-03-07 09:05:31]:Open the log file\n" +
                               "[2025-03-07 09:05:31]:hello 100% 中文\n" + "[2025-03-07 09:05:31]:Close the log file\n" +
                               kRule;
  EXPECT_EQ(testing::slurp(dir_ / "Log" / "launcher-2025-3-7.l"), expected);
}

TEST_F(LauncherLogTest, TwoStartsOfOneDayAppendToOneFile) {
  set_time(local_time(2025, 12, 24, 8, 0, 0));
  { LauncherLog(dir_.folder()).WriteLine("first run"); }
  set_time(local_time(2025, 12, 24, 20, 30, 1));
  { LauncherLog(dir_.folder()).WriteLine("second run"); }
  const std::string expected = "\n" + kRule + "[2025-12-24 08:00:00]:Open the log file\n" +
                               "[2025-12-24 08:00:00]:first run\n" + "[2025-12-24 08:00:00]:Close the log file\n" +
                               kRule + "\n" + kRule + "[2025-12-24 20:30:01]:Open the log file\n" +
                               "[2025-12-24 20:30:01]:second run\n" + "[2025-12-24 20:30:01]:Close the log file\n" +
                               kRule;
  EXPECT_EQ(testing::slurp(dir_ / "Log" / "launcher-2025-12-24.l"), expected);
}

TEST_F(LauncherLogTest, ARunPastMidnightKeepsTheFirstDaysFile) {
  set_time(local_time(2025, 3, 7, 23, 59, 59));
  LauncherLog log(dir_.folder());
  set_time(local_time(2025, 3, 8, 0, 0, 1));
  log.WriteLine("after midnight");
  log.Close();
  log.WriteLine("after close");  // dropped
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "launcher-2025-3-8.l"));
  const std::string text = testing::slurp(dir_ / "Log" / "launcher-2025-3-7.l");
  EXPECT_NE(text.find("[2025-03-07 23:59:59]:Open the log file\n[2025-03-08 00:00:01]:after midnight\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("after close"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[2025-03-08 00:00:01]:Close the log file\n" + kRule));
}

TEST_F(LauncherLogTest, ALogThatCannotOpenStaysSilent) {
  // The Log folder's place is taken by a file.
  testing::put(dir_ / "Log", "not a folder");
  {
    LauncherLog log(dir_.folder());
    EXPECT_FALSE(log.IsOpen());
    log.WriteLine("dropped");
  }
  EXPECT_EQ(testing::slurp(dir_ / "Log"), "not a folder");

  // A read-only program folder, as a user who cannot write there, with a
  // fallback folder that user cannot write either.
  testing::TempDir other, fallback;
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fallback.path().c_str(), 0755), 0);
  const std::string folder = other.folder();
  const std::string fallback_folder = fallback.folder();
  int rc = testing::as_nobody([&] {
    LauncherLog log(folder, fallback_folder);
    log.WriteLine("dropped");
    return log.IsOpen() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(other / "Log"));
  EXPECT_FALSE(std::filesystem::exists(fallback / "Log"));
}

// A program folder that takes no file (here one its user cannot write) sends
// the log to the fallback folder. A full one is the launcher program's test.
TEST_F(LauncherLogTest, AFolderThatTakesNothingSendsTheLogToTheFallback) {
  set_time(local_time(2025, 3, 7, 9, 0, 0));
  testing::TempDir program, fallback;
  ASSERT_EQ(::chmod(program.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fallback.path().c_str(), 0777), 0);
  const std::string folder = program.folder();
  const std::string fallback_folder = fallback.folder();
  const int rc = testing::as_nobody([&] {
    LauncherLog log(folder, fallback_folder);
    log.WriteLine("read-only program folder");
    return log.IsOpen() ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(program / "Log"));
  const std::string text = testing::slurp(fallback / "Log" / "launcher-2025-3-7.l");
  EXPECT_NE(text.find("]:Open the log file\n[2025-03-07 09:00:00]:read-only program folder\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("]:Close the log file\n" + kRule)) << text;
}

// A write that fails (here: the file size limit, in a child of its own) leaves
// the log in its failed state: no error reaches the caller, and later lines
// are dropped even once they could be written again.
TEST_F(LauncherLogTest, AFailedWriteIsSwallowedAndLaterLinesAreDropped) {
  set_time(local_time(2025, 3, 7, 9, 0, 0));
  const std::string folder = dir_.folder();
  const auto file = dir_ / "Log" / "launcher-2025-3-7.l";
  const int rc = testing::in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    LauncherLog log(folder);
    if (!log.IsOpen()) return 1;
    log.WriteLine("kept");
    const rlim_t size = static_cast<rlim_t>(std::filesystem::file_size(file));
    rlimit limit{size + 8, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    log.WriteLine("cut short by the limit");
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    log.WriteLine("later");
    log.Close();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string text = testing::slurp(file);
  EXPECT_NE(text.find("]:kept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("later"), std::string::npos) << text;
  EXPECT_EQ(text.find("Close the log file"), std::string::npos) << text;
}

// The launcher runs as root: a link planted in place of the day's file is not
// followed (the log stays silent), and neither is a FIFO waited on.
TEST_F(LauncherLogTest, APlantedLinkOrFifoIsNotWritten) {
  set_time(local_time(2025, 3, 7, 9, 0, 0));
  const auto file = dir_ / "Log" / "launcher-2025-3-7.l";
  testing::put(dir_ / "outside", "keep");
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    std::filesystem::create_directories(dir_ / "Log");
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    } else {
      std::filesystem::create_symlink(dir_ / "outside", file);
    }
    {
      LauncherLog log(dir_.folder());
      EXPECT_FALSE(log.IsOpen());
      log.WriteLine("dropped");
    }
    EXPECT_EQ(testing::slurp(dir_ / "outside"), "keep");
    std::filesystem::remove(file);
  }
}

TEST_F(LauncherLogTest, LinesOfManyThreadsStayWhole) {
  LauncherLog log(dir_.folder());
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string tail(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        _tstringA text;
        text.Format(3, "T%d-%d-%s", t, i, tail.c_str());
        log.WriteLine(text.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.Close();

  std::istringstream lines(testing::slurp(log.Path()));
  const std::regex line_form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]:T(\d)-(\d+)-x{200})");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int matched = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.find("]:T") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    ++matched;
  }
  EXPECT_EQ(matched, kThreads * kLines);
}

// The process log: opened beside the program by the first LogPrintf, closed
// at exit. It runs in a fresh process of this program, so that no earlier test
// has opened the process log already.
TEST(LogPrintf, DISABLED_ChildWritesAndExits) {
  const char* folder = std::getenv("VORNW_TEST_LOG_PROGRAM_DIR");
  if (folder == nullptr) GTEST_SKIP();
  std::filesystem::remove_all(testing::program_folder());
  platform::set_program_dir_for_testing(std::filesystem::path(folder));
  set_clock_for_testing([] { return local_time(2025, 3, 7, 9, 5, 31); });
  const std::string long_text(1200, 'y');
  LogPrintf("%s", "100% done, %s stays");
  LogPrintf("%s|", long_text.c_str());
  LogPrintf("count %d", 3);
  std::exit(0);  // runs the exit handlers, as the launcher's normal end does
}

TEST(LogPrintf, WritesTheProcessLogAndClosesItAtExit) {
  testing::TempDir program;
  ::setenv("VORNW_TEST_LOG_PROGRAM_DIR", program.path().c_str(), 1);
  auto child = testing::run({"/proc/self/exe", "--gtest_filter=LogPrintf.DISABLED_ChildWritesAndExits",
                             "--gtest_also_run_disabled_tests"});
  ::unsetenv("VORNW_TEST_LOG_PROGRAM_DIR");
  ASSERT_EQ(child.exit_code, 0) << child.out;
  const std::string text = testing::slurp(program / "Log" / "launcher-2025-3-7.l");
  const std::string stamp = "[2025-03-07 09:05:31]:";
  const std::string expected = "\n" + kRule + stamp + "Open the log file\n" + stamp + "100% done, %s stays\n" + stamp +
                               std::string(999, 'y') + "\n" + stamp + "count 3\n" + stamp + "Close the log file\n" +
                               kRule;
  EXPECT_EQ(text, expected);
}

TEST(LauncherPaths, ModuleFolderAndFolderCreation) {
  testing::TempDir dir;
  platform::set_program_dir_for_testing(dir.path());
  EXPECT_EQ(GetModuleFolder(), dir.folder());
  platform::set_program_dir_for_testing(testing::program_folder());

  EXPECT_TRUE(CreateFolderPath(dir.folder() + "A\\B/C\\file.l"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "A" / "B" / "C"));
  EXPECT_FALSE(std::filesystem::exists(dir / "A" / "B" / "C" / "file.l"));
  EXPECT_TRUE(CreateFolderPath(dir.folder() + "A\\B/C\\file.l"));  // existing folders pass

  // A GBK folder name reaches the file system as UTF-8.
  EXPECT_TRUE(CreateFolderPath(dir.folder() + "中文\\x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / reinterpret_cast<const char*>(u8"中文")));
  // A GBK trail byte that equals "\" is part of its character, not a separator.
  EXPECT_EQ(NativePath("\x81\x5C" "a\\b").string(), reinterpret_cast<const char*>(u8"乗a/b"));
}

}  // namespace
}  // namespace vornw::launcher
