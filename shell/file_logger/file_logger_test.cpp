/*
 * Tests the file logger from the built entry down to the bytes on disk: clamping, time and JSON
 * forms, the daily file and its cap, failures, and concurrent writers. The logger keeps its open
 * file, lock, debug switch, clock and sequence counter per process, so the fixture resets what it
 * can around each test and the tests set the clock and folder they need. The counter has no reset:
 * tests compare numbers with each other, and the one that needs the very first number starts a new
 * process.
 */
#include "shell/file_logger/file_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/utf.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"
#include "shell/linknode/linknode.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Sandbox;
using namespace std::chrono;

SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// A line feed at the end of the file adds no empty last element, so the size of the result is the
// number of entries written.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(Sandbox::read(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A sandbox with the log switched on or off and the log folder set.
class FileLoggerTest : public ::testing::Test {
 protected:
  // The writer may still hold a file opened by an earlier test, and write_line reuses it while the
  // path stays the same, so it is closed before the test begins.
  void SetUp() override {
    reset_log_writer_for_testing();
    set_debug_switch_for_testing(false);
  }
  void TearDown() override {
    // Some tests install clocks that capture locals of the test body by reference. Those locals
    // are gone by now, so the clock is replaced before anything can read it.
    set_clock_for_testing(nullptr);
    set_debug_switch_for_testing(std::nullopt);
    reset_log_writer_for_testing();
  }
  // The variable counts only while the switch is on: log_dir then resolves the folder anew for
  // each entry, and otherwise names `log` in the program folder. A test can therefore move the log
  // by setting the variable again.
  void log_to(const fs::path& dir) {
    ::setenv("VORNW_LOG_DIR", dir.c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  Sandbox box_;
};

TEST_F(FileLoggerTest, WriteLogWithTheSwitchOffTakesNoSequenceNumber) {
  // The number of an entry is the one after the last entry built: write_log
  // with the switch off builds none, so it takes none.
  auto sequence_of = [](const std::string& log_id) { return std::stoull(log_id.substr(log_id.rfind('-') + 1)); };
  auto first = diagnostics_write_log({std::nullopt, "a", "m", std::nullopt});
  ASSERT_TRUE(first) << first.error();
  for (int i = 0; i < 3; ++i) write_log(DiagnosticLogLevel::Info, "a", "dropped");
  auto next = diagnostics_write_log({std::nullopt, "a", "m", std::nullopt});
  ASSERT_TRUE(next) << next.error();
  // The difference must be exactly one, which shows that the three dropped calls took no number.
  // The absolute values depend on the tests that ran before in this process.
  EXPECT_EQ(sequence_of(next->log_id), sequence_of(first->log_id) + 1);
}

// The variable names a folder on purpose: with the switch off it must be neither used nor created,
// and the reported paths must point into the program folder instead.
TEST_F(FileLoggerTest, SwitchOffBuildsEntriesButStoresNothing) {
  ::setenv("VORNW_LOG_DIR", (box_.root() / "logs").c_str(), 1);
  set_clock_for_testing([] { return utc(2026, 3, 4, 5, 6, 7, 8); });
  auto entry = diagnostics_write_log({std::nullopt, "app.test", "hello", json{{"k", 1}}});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_TRUE(entry->log_id.starts_with("log-" + std::to_string(duration_cast<milliseconds>(
                                                      utc(2026, 3, 4, 5, 6, 7, 8).time_since_epoch())
                                                      .count()) +
                                        "-"))
      << entry->log_id;
  EXPECT_EQ(entry->created_at, "2026-03-04T05:06:07.008Z");
  EXPECT_EQ(entry->level, DiagnosticLogLevel::Info);
  write_log(DiagnosticLogLevel::Error, "app.test", "dropped");
  EXPECT_FALSE(fs::exists(box_.root() / "logs"));
  EXPECT_FALSE(fs::exists(box_.program() / "log"));

  // Asking for the paths only computes them; the last check of this test shows that the folder
  // still does not exist afterwards.
  auto info = diagnostics_log_file_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->directory_path, (box_.program() / "log").string());
  EXPECT_EQ(info->current_file_path, (box_.program() / "log" / "vornw-platform-20260304.jsonl").string());
  EXPECT_FALSE(fs::exists(box_.program() / "log"));
}

// The switch is off here, so write_log_record returns the built entry before it touches any file,
// and the clamping is seen alone.
TEST_F(FileLoggerTest, CategoryAndMessageClamp) {
  const std::string chinese_2500 = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += "汉";
    return s;
  }();
  struct Case {
    const char* name;
    std::string category, message;
    std::string want_category, want_message;
  };
  // The limits count code points, not bytes. The Chinese character takes three bytes in UTF-8, so
  // 2000 of them are the first 6000 bytes of the text; a limit in bytes would keep only 666 whole
  // characters. Trimming comes before the test for emptiness, so a text of blanks alone gives the
  // fallback.
  const Case cases[] = {
      {"blanks only", " \t\u3000\u00A0 ", "", "platform", "log"},
      {"unicode blanks trimmed", "\u3000a.b\u00A0", "\u00A0 msg \u3000", "a.b", "msg"},
      {"category cut at 120", std::string(130, 'c'), "m", std::string(120, 'c'), "m"},
      {"2500 Chinese characters keep 2000", "c", chinese_2500, "c", chinese_2500.substr(0, 6000)},
      {"exactly 2000 kept", "c", chinese_2500.substr(0, 6000), "c", chinese_2500.substr(0, 6000)},
  };
  for (const auto& c : cases) {
    auto entry = write_log_record({DiagnosticLogLevel::Warning, c.category, c.message, std::nullopt});
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->category, c.want_category) << c.name;
    EXPECT_EQ(entry->message, c.want_message) << c.name;
    EXPECT_EQ(entry->level, DiagnosticLogLevel::Warning) << c.name;
  }
}

TEST(LogTimes, CreatedAtAndFileNameAreUtc) {
  struct Case {
    SystemTime time;
    const char* created_at;
    const char* file;
  };
  // The last case lies 3600 seconds before the epoch. Such times are raised to zero, so both the
  // entry and the file name show the first moment of 1970. The leap day and the last millisecond
  // of a year guard the date arithmetic at its borders.
  const Case cases[] = {
      {utc(2026, 1, 2, 3, 4, 5, 6), "2026-01-02T03:04:05.006Z", "vornw-platform-20260102.jsonl"},
      {utc(2025, 12, 31, 23, 59, 59, 999), "2025-12-31T23:59:59.999Z", "vornw-platform-20251231.jsonl"},
      // 07:59 China Standard Time is 23:59 UTC of the day before.
      {utc(2026, 5, 1, 8, 0) - hours(8) - minutes(1), "2026-04-30T23:59:00.000Z", "vornw-platform-20260430.jsonl"},
      {utc(2024, 2, 29, 12), "2024-02-29T12:00:00.000Z", "vornw-platform-20240229.jsonl"},
      {utc(1969, 12, 31, 23), "1970-01-01T00:00:00.000Z", "vornw-platform-19700101.jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_created_at(c.time), c.created_at);
    EXPECT_EQ(log_file_name(c.time), c.file);
  }
}

TEST(SerializeLogEntry, KeyOrderSortedDetailsAndInvalidUtf8) {
  DiagnosticLogEntry entry{"log-1-2", DiagnosticLogLevel::Error, "a.b", "say \"hi\"\n\x01", "2026-01-01T00:00:00.000Z",
                           std::nullopt};
  EXPECT_EQ(serialize_log_entry(entry).value(),
            R"({"log_id":"log-1-2","level":"error","category":"a.b","message":"say \"hi\"\n\u0001",)"
            R"("created_at":"2026-01-01T00:00:00.000Z"})");

  // The keys are inserted out of order to show the sorting, which goes by bytes: "b" comes before
  // "bad", and the Chinese key, whose first byte is above ASCII, comes last. Each of the two
  // invalid bytes becomes its own U+FFFD.
  json details = json::object();
  details["b"] = 1;
  details["a"] = json{{"z", true}, {"y", nullptr}};
  details["bad"] = std::string("\xFF\xFEok");
  details["汉"] = 1.5;
  entry.details = details;
  auto line = serialize_log_entry(entry);
  ASSERT_TRUE(line) << line.error();
  EXPECT_TRUE(line->ends_with(R"(,"details":{"a":{"y":null,"z":true},"b":1,"bad":"��ok","汉":1.5}})")) << *line;
  EXPECT_TRUE(is_valid_utf8(*line));
}

// Numbers in details follow the records' text rules, as the reply does.
TEST(SerializeLogEntry, DetailNumbersInWrittenForm) {
  struct Case {
    json value;
    const char* text;
  };
  // Whole floats keep their ".0", so they stay distinct from integers. NaN has no JSON form and is
  // written as null. A tab is escaped, while 0x7F goes out as it is.
  const Case cases[] = {
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {-3, "-3"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {std::string("tab\there\x7f"), "\"tab\\there\x7f\""},
  };
  for (const auto& c : cases) {
    DiagnosticLogEntry entry{"log-1-1", DiagnosticLogLevel::Info, "a", "m", "t", json{{"v", c.value}}};
    EXPECT_EQ(serialize_log_entry(entry).value(),
              std::string(R"({"log_id":"log-1-1","level":"info","category":"a","message":"m","created_at":"t",)") +
                  R"("details":{"v":)" + c.text + "}}")
        << c.text;
  }
}

TEST_F(FileLoggerTest, LinesAreWrittenToTodaysFile) {
  log_to(box_.root() / "logs");
  set_clock_for_testing([] { return utc(2026, 7, 8, 9, 10, 11, 12); });
  auto with = diagnostics_write_log({DiagnosticLogLevel::Info, "a.b", "one", json{{"b", 2}, {"a", 1}}});
  ASSERT_TRUE(with) << with.error();
  write_log(DiagnosticLogLevel::Error, "a.c", "two");
  fs::path file = box_.root() / "logs" / "vornw-platform-20260708.jsonl";
  std::string bytes = Sandbox::read(file);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  ASSERT_TRUE(bytes.ends_with("\n"));
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  // The returned entry, serialized again, must equal the stored line byte for byte, so a caller
  // can match a reply with the file.
  EXPECT_EQ(lines[0], serialize_log_entry(*with).value());
  EXPECT_TRUE(lines[0].ends_with(R"("created_at":"2026-07-08T09:10:11.012Z","details":{"a":1,"b":2}})")) << lines[0];
  json second = json::parse(lines[1]);
  EXPECT_EQ(second["level"], "error");
  EXPECT_FALSE(second.contains("details"));
  EXPECT_FALSE(fs::exists(box_.root() / "logs" / ".webview-write-test"));

  auto info = diagnostics_log_file_info().value();
  EXPECT_EQ(info.directory_path, (box_.root() / "logs").string());
  EXPECT_EQ(info.current_file_path, file.string());
}

// A day's file stops below 64 MiB with one last line saying so; later entries
// of that day are refused (write_log drops them), also in the next run of a
// process that finds the file full, and the next day's file starts afresh.
TEST_F(FileLoggerTest, ADaysFileStopsAtItsCapWithOneLastLine) {
  log_to(box_.root() / "logs");
  int day = 8;
  // The clock reads `day` by reference, so assigning to it later moves the logger to the next date
  // without a new clock.
  set_clock_for_testing([&] { return utc(2026, 7, day, 9); });
  const fs::path file = box_.root() / "logs" / "vornw-platform-20260708.jsonl";
  const json big = {{"blob", std::string(1 << 20, 'b')}};
  int written = 0;
  // The bound of 80 only ends the loop if the cap fails to act; the expected stop comes earlier,
  // at the first refused entry.
  for (; written < 80; ++written) {
    if (!diagnostics_write_log({std::nullopt, "flood", "m", big})) break;
  }
  // Entries must stay within 67,108,864 - 4,096 = 67,104,768 bytes. Sixty-three blobs of 1,048,576
  // bytes make 66,060,288, and the short text around each still fits; the blobs of 64 entries
  // alone make 67,108,864, which is too much.
  EXPECT_EQ(written, 63);
  for (int i = 0; i < 3; ++i) write_log(DiagnosticLogLevel::Info, "flood", "more", big);
  // This small entry would still fit by size. It is refused because the file has already had its
  // last line, and nothing may follow that line.
  auto refused = diagnostics_write_log({std::nullopt, "flood", "small", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "写入日志文件失败 " + file.string() + ": " + kLogFileFullText);
  // Another process opening the full file adds no second last line.
  reset_log_writer_for_testing();
  // The reset also cleared the writer's flag, so this refusal rests on the last line, which is
  // read back when the file is opened.
  EXPECT_FALSE(diagnostics_write_log({std::nullopt, "flood", "small", std::nullopt}));

  EXPECT_LE(fs::file_size(file), kLogFileLimit);
  const auto lines = lines_of(file);
  // The 63 stored entries and the one closing line; the refused and dropped entries left nothing
  // behind.
  ASSERT_EQ(lines.size(), 64u);
  const json last = json::parse(lines.back());
  EXPECT_EQ(last["level"], "warning");
  EXPECT_EQ(last["category"], "platform.log");
  EXPECT_EQ(last["message"], kLogFileFullMessage);
  EXPECT_EQ(last["details"], (json{{"file", file.string()}, {"limit_bytes", kLogFileLimit}}));

  day = 9;
  // The new date gives another path, so write_line opens that file and decides afresh whether it
  // is full.
  EXPECT_TRUE(diagnostics_write_log({std::nullopt, "flood", "next day", std::nullopt}));
  EXPECT_EQ(lines_of(box_.root() / "logs" / "vornw-platform-20260709.jsonl").size(), 1u);
}

TEST_F(FileLoggerTest, FileFollowsDateAndFolder) {
  log_to(box_.root() / "one");
  // Created at one day, but the file name reads the clock again after midnight.
  std::vector<SystemTime> reads = {utc(2026, 1, 1, 23, 59, 59, 999), utc(2026, 1, 1, 23, 59, 59, 999),
                                   utc(2026, 1, 2)};
  std::size_t next = 0;
  // An entry reads the clock three times: for created_at, for the milliseconds in log_id, and for
  // the file name. Later reads repeat the last value. Another clock read while the entry is built
  // would shift this sequence and make the test fail.
  set_clock_for_testing([&] { return reads[std::min(next++, reads.size() - 1)]; });
  auto late = diagnostics_write_log({std::nullopt, "a", "late", std::nullopt}).value();
  EXPECT_EQ(late.created_at, "2026-01-01T23:59:59.999Z");
  EXPECT_EQ(lines_of(box_.root() / "one" / "vornw-platform-20260102.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(box_.root() / "one" / "vornw-platform-20260101.jsonl"));

  ::setenv("VORNW_LOG_DIR", (box_.root() / "two").c_str(), 1);
  // The date is unchanged and only the folder differs: the writer compares whole paths, so it
  // leaves the open file and the old one gains no line.
  ASSERT_TRUE(diagnostics_write_log({std::nullopt, "a", "moved", std::nullopt}));
  EXPECT_EQ(lines_of(box_.root() / "two" / "vornw-platform-20260102.jsonl").size(), 1u);
  EXPECT_EQ(lines_of(box_.root() / "one" / "vornw-platform-20260102.jsonl").size(), 1u);
}

TEST_F(FileLoggerTest, OpenFailureRejectsCommandButNotWriteLog) {
  log_to(box_.root() / "logs");
  set_clock_for_testing([] { return utc(2026, 1, 1); });
  ASSERT_TRUE(diagnostics_write_log({std::nullopt, "a", "first", std::nullopt}));
  set_clock_for_testing([] { return utc(2026, 1, 2); });
  fs::path blocked = box_.root() / "logs" / "vornw-platform-20260102.jsonl";
  // A directory under the log file's name makes the open fail, whatever rights the test runs with.
  fs::create_directories(blocked);
  write_log(DiagnosticLogLevel::Info, "a", "lost");  // returns normally
  auto rejected = diagnostics_write_log({std::nullopt, "a", "lost", std::nullopt});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("打开日志文件失败 " + blocked.string() + ": ")) << rejected.error();

  // The earlier file stays open and current for its own day.
  set_clock_for_testing([] { return utc(2026, 1, 1); });
  ASSERT_TRUE(diagnostics_write_log({std::nullopt, "a", "again", std::nullopt}));
  // Holds "first" and "again". A failed open replaces neither the descriptor nor the remembered
  // path, since the writer closes the old file only once the new one is open.
  EXPECT_EQ(lines_of(box_.root() / "logs" / "vornw-platform-20260101.jsonl").size(), 2u);
}

TEST_F(FileLoggerTest, PlantedLinkInPlaceOfLogFileIsNotFollowed) {
  log_to(box_.root() / "logs");
  set_clock_for_testing([] { return utc(2026, 1, 1); });
  fs::path target = box_.write("victim", "keep");
  // The folder is made by hand, because the logger would create it only at its first write and the
  // link has to be there before that.
  fs::create_directories(box_.root() / "logs");
  fs::path file = box_.root() / "logs" / "vornw-platform-20260101.jsonl";
  fs::create_symlink(target, file);
  auto rejected = diagnostics_write_log({std::nullopt, "a", "b", std::nullopt});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("打开日志文件失败 " + file.string() + ": ")) << rejected.error();
  // The target exists, so an open that followed the link would succeed and append to it; the
  // unchanged text shows that nothing was written through the link.
  EXPECT_EQ(Sandbox::read(target), "keep");
}

TEST_F(FileLoggerTest, BrokenLockFailsEveryLaterWrite) {
  log_to(box_.root() / "logs");
  break_log_writer_for_testing();
  // The second round shows that the lock stays broken after a refused write. Only the reset in
  // TearDown replaces it, so the tests that follow are not affected.
  for (int i = 0; i < 2; ++i) {
    auto rejected = diagnostics_write_log({std::nullopt, "a", "b", std::nullopt});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "日志写入锁已损坏。");
  }
  // The same failure must not reach a caller of write_log; returning from this call is the whole
  // check.
  write_log(DiagnosticLogLevel::Info, "a", "b");
}

TEST_F(FileLoggerTest, NoWritableFolderRejectsCommands) {
  // Mode 0755 leaves write access to the owner alone. Permission bits do not hold back a
  // privileged user, so the calls below run through the unprivileged helper.
  for (const fs::path& dir : {box_.program(), box_.local(), box_.roaming(), box_.temp()}) ::chmod(dir.c_str(), 0755);
  set_debug_switch_for_testing(true);
  std::string text = testing::run_unprivileged_for_testing([] {
    write_log(DiagnosticLogLevel::Info, "a", "b");
    auto entry = diagnostics_write_log({std::nullopt, "a", "b", std::nullopt});
    auto info = diagnostics_log_file_info();
    // The helper's callback returns a single text, so both outcomes are joined with a bar. They
    // are equal because both commands fail in log_dir, before any file is named.
    return (entry ? std::string("stored") : entry.error()) + "|" + (info ? std::string("info") : info.error());
  });
  EXPECT_EQ(text, "无法解析可写的日志目录。|无法解析可写的日志目录。");
}

TEST_F(FileLoggerTest, ManyThreadsKeepLinesWholeAndNumbersUnique) {
  log_to(box_.root() / "logs");
  constexpr int kThreads = 8;
  constexpr int kEntries = 150;
  const std::string padding(300, 'x');  // long lines make torn writes visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        // write_log reports no failure, so a lost entry shows only in the line count below, which
        // must be 8 * 150 = 1200.
        write_log(DiagnosticLogLevel::Info, "bench.thread", padding, json{{"thread", t}, {"i", i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto file = current_log_file_path().value();
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::set<std::string> sequences;
  for (const auto& line : lines) {
    // Parsing without exceptions gives a discarded value for a torn line, so the failure can print
    // that line.
    json entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    std::string id = entry["log_id"];
    // Many entries share a millisecond, so only the part after the last dash is compared; it comes
    // from one atomic counter and must differ for every entry.
    sequences.insert(id.substr(id.rfind('-') + 1));
    EXPECT_EQ(entry["message"], padding);
  }
  EXPECT_EQ(sequences.size(), lines.size());
}

// Runs only inside the child started below: the first entries of a fresh
// process. Entries that write_log drops while the switch is off take no number.
// The child writes "checked" to the file named by the variable when every check
// passed, so that a filter matching nothing (an exit code of 0) proves nothing.
TEST(FileLoggerFirstEntry, InFreshProcess) {
  const char* report = std::getenv("VORNW_FILE_LOGGER_FIRST_ENTRY");
  if (!report) GTEST_SKIP() << "run by SequenceStartsAtOne";
  // This is a plain test without the fixture, so it brings its own sandbox and sets the switch
  // itself. With the switch off, write_log_record still numbers its entries but writes no file.
  Sandbox box;
  set_debug_switch_for_testing(false);
  for (int i = 0; i < 3; ++i) write_log(DiagnosticLogLevel::Info, "a", "dropped");
  auto first = write_log_record({std::nullopt, "a", "b", std::nullopt}).value();
  auto second = write_log_record({std::nullopt, "a", "b", std::nullopt}).value();
  EXPECT_TRUE(first.log_id.ends_with("-1")) << first.log_id;
  EXPECT_TRUE(second.log_id.ends_with("-2")) << second.log_id;
  if (!::testing::Test::HasFailure()) std::ofstream(report) << "checked";
}

TEST(FileLoggerSequence, SequenceStartsAtOne) {
  Sandbox box;
  const fs::path report = box.root() / "child-report";
  // Pending output is flushed first, so it appears before what the child prints to the same
  // streams.
  std::fflush(nullptr);
  // A fork alone would inherit the counter already advanced by earlier tests. The child therefore
  // executes the same binary again, which starts with fresh globals, and exits with 127 if that
  // fails.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VORNW_FILE_LOGGER_FIRST_ENTRY", report.c_str(), 1);
    ::execl("/proc/self/exe", "file_logger_test", "--gtest_filter=FileLoggerFirstEntry.InFreshProcess",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The report lies in this test's sandbox, not in the one the child creates for itself, so it is
  // still there once the child has ended.
  EXPECT_EQ(Sandbox::read(report), "checked") << "the child ran its checks";
}

}  // namespace
}  // namespace vornw::shell
