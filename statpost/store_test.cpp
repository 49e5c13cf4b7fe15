/*
 * Drives the store against real files in a temporary folder. Most tests plant raw INI bytes at
 * fwreport/data.db as a second program would, then open a CUtils on the folder and change the
 * store through it. Results are then checked through a fresh CUtils, a CIniFile or the raw bytes,
 * because the first holder may answer from its copy in memory. The id, time and conversion tests
 * need no files. The last two tests obstruct the write and expect both an exception and the entry
 * still held in memory.
 */
#include "statpost/store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "base/utf.h"
#include "platform/stale_temporaries.h"
#include "testkit/services/harness.h"

namespace vornw::statpost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary, so byte-order marks and CRLF pairs reach the comparison unchanged. A file that
// cannot be opened gives an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RandomId, KeepsItsForm) {
  // Twelve digits are bytes 0 to 5. Byte 6 gives "4" and a digit taken modulo 15, hence 0 to e and
  // no f. Byte 7 is plain, byte 8 gives the variant digit and another modulo 15 digit, and bytes 9
  // to 15 give the last fourteen: 32 in all.
  const std::regex form("[0-9a-f]{12}4[0-9a-e][0-9a-f]{2}[89ab][0-9a-e][0-9a-f]{14}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = WideToNarrow(NewRandomId());
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(ClientTime, IsLocalTimeWithMilliseconds) {
  // A zone eight hours from UTC makes the hour check below tell local time from UTC. tzset is
  // needed because localtime_r need not reread TZ by itself.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const std::string text = MakeClientTimeText();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
      << text;
  std::tm local{};
  localtime_r(&before, &local);
  char hour[8];
  std::strftime(hour, sizeof hour, "%H", &local);
  EXPECT_EQ(text.substr(11, 2), hour);  // not UTC (unless the hour just turned)
  unsetenv("TZ");
  tzset();
}

TEST(Conversions, AreStrictUtf8) {
  EXPECT_EQ(NarrowToWide("中文"), u"中文");
  // The emoji lies outside the basic plane, so its UTF-16 form is a surrogate pair and passes
  // through the branch that accepts a high unit followed by a low one.
  EXPECT_EQ(WideToNarrow(u"中文😀"), "中文😀");
  try {
    NarrowToWide("a\xff");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encountered an invalid multibyte sequence.");
  }
  // The closing zero ends the view, which is therefore two units long: the high surrogate is the
  // last unit and has no partner.
  const char16_t lone[] = {u'a', 0xD800, 0};
  try {
    WideToNarrow(lone);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wcstombs failed");
  }
}

class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
};

TEST_F(StoreTest, IniFileReadsLongValuesAndCreatesOneFolderLevel) {
  const fs::path file = dir_.path() / "one" / "store.db";
  const CIniFile ini(file, /*unicode_when_new=*/true);
  const std::u16string long_value(1000, u'x');
  ini.SetString(u"S", u"K", long_value);
  EXPECT_EQ(ini.GetString(u"s", u"k"), long_value);  // names match without regard to case
  EXPECT_TRUE(bytes_of(file).starts_with("\xFF\xFE"));
  EXPECT_EQ(ini.GetString(u"S", u"missing"), u"");

  // Both "a" and "a/b" are missing. The store creates just the file's direct folder, which fails
  // without its parent, and SetString drops the resulting error, so nothing appears on disk.
  const CIniFile deep(dir_.path() / "a" / "b" / "store.db", true);
  deep.SetString(u"S", u"K", u"v");
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));

  // A file that exists keeps its form.
  const fs::path ansi = dir_.path() / "ansi.db";
  std::ofstream(ansi, std::ios::binary) << "[S]\r\nA=1\r\n";
  // The file already exists, so asking for Unicode adds no byte-order mark; the exact bytes below
  // also show that the new key joins the existing section.
  CIniFile(ansi, true).SetString(u"S", u"B", u"2");
  EXPECT_EQ(bytes_of(ansi), "[S]\r\nA=1\r\nB=2\r\n");
}

TEST_F(StoreTest, FailedEventsRoundTripAndEmptyStoresAreReadAgain) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  // Opening the holder also creates fwreport, as loading the user cache makes its folder before
  // locking. The plain streams below rely on that, since they create no folders.
  CUtils utils(dir_.path());
  EXPECT_TRUE(utils.LoadFailedEvents().is_null());

  // Another writer puts "{}" and then an entry: an empty store is read again.
  std::ofstream(data, std::ios::binary) << "[FENWICKDATA]\r\nDATA={}\r\n";
  // An empty object still counts as an empty store, so the next LoadFailedEvents goes back to the
  // file. Once an entry is loaded, that call answers from memory.
  EXPECT_EQ(utils.LoadFailedEvents(), json::object());
  std::ofstream(data, std::ios::binary)
      << "[FENWICKDATA]\r\nDATA={\"id1\":{\"event_name\":\"e\"}}\r\n";
  EXPECT_EQ(utils.LoadFailedEvents().size(), 1u);

  const json entry = {{"event_name", "ev"}, {"reportdata", {{"x", "中文"}}}, {"reporturl", "u"}};
  utils.AddFailedEvent(entry);
  const json store = utils.LoadFailedEvents();
  ASSERT_EQ(store.size(), 2u);
  // Removing an unknown id changes no entry but still saves, so the second holder reads a file
  // written by this call.
  utils.RemoveFailedEvent("not-there");
  CUtils again(dir_.path());
  EXPECT_EQ(again.LoadFailedEvents(), store);
  for (const auto& [id, value] : store.items()) {
    if (id != "id1") {
      EXPECT_EQ(value.dump(), entry.dump());
    }
  }
}

// A writer killed between its write and its rename leaves a temporary beside
// the store; the next process to open the store removes the gone writers'
// ones and keeps a running writer's.
TEST_F(StoreTest, AKilledWritersTemporariesGoWhenTheStoreOpens) {
  const fs::path folder = dir_.path() / "fwreport";
  fs::create_directories(folder);
  // A writer that ran and is gone: a child process's pid, reaped.
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the stream buffers the
  // child inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path gone = folder / (".data.db.tmp-" + std::to_string(child) + "-1-1");
  const fs::path gone_cache = folder / (".usercache.db.tmp-" + std::to_string(child) + "-2-1");
  // This name carries the tag of the test process itself, which is still alive, so the clean-up in
  // the CUtils constructor must leave it.
  const fs::path running = folder / (".data.db.tmp-" + platform::temporary_writer_tag());
  for (const auto& file : {gone, gone_cache, running}) std::ofstream(file, std::ios::binary) << "half";
  CUtils utils(dir_.path());
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone_cache));
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(StoreTest, ADamagedStoreIsSetAside) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  // The first value does not parse at all. The other two are valid JSON but neither an object nor
  // null, which the store treats as damage too.
  for (const char* damaged : {"{not json", "[1,2]", "7"}) {
    fs::create_directories(data.parent_path());
    std::ofstream(data, std::ios::binary) << "[FENWICKDATA]\r\nDATA=" << damaged << "\r\n";
    CUtils utils(dir_.path());
    EXPECT_TRUE(utils.LoadFailedEvents().is_null()) << damaged;
    utils.AddFailedEvent(
        json{{"event_name", "e"}, {"reportdata", json::object()}, {"reporturl", "u"}});
    EXPECT_EQ(CUtils(dir_.path()).LoadFailedEvents().size(), 1u) << damaged;
    const CIniFile ini(data);
    // The addition above rewrote DATA alone, so the value set aside earlier must still be there,
    // unchanged.
    EXPECT_EQ(WideToNarrow(ini.GetString(u"FENWICKDATA", u"DATA_CORRUPT")), damaged);
    fs::remove(data);
  }
}

TEST_F(StoreTest, PublicPropertiesMergeWithoutOverriding) {
  CUtils utils(dir_.path());
  struct Case {
    const char* pub;
    json props;
    json expected;
  };
  // In the first case "a" stays 2 because it is present, "b" is skipped as null and "c" is added.
  // Null properties become an object at the first assignment, while an array cannot take named
  // members and comes back as it was.
  const Case cases[] = {
      {R"({"a":1,"b":null,"c":"x"})", json{{"a", 2}}, json{{"a", 2}, {"c", "x"}}},
      {R"({"a":1})", json(), json{{"a", 1}}},
      {"", json{{"k", 1}}, json{{"k", 1}}},
      {"not json", json{{"k", 1}}, json{{"k", 1}}},
      {"[1,2]", json{{"k", 1}}, json{{"k", 1}}},
      {R"({"a":1})", json::array({1}), json::array({1})},
  };
  for (const auto& c : cases) {
    utils.SetPubPropText(c.pub);
    EXPECT_EQ(utils.MergePubProps(c.props), c.expected) << c.pub;
  }
  // The conversion throws before the assignment, so neither the cached text nor the file changes.
  EXPECT_THROW(utils.SetPubPropText("\xff"), std::runtime_error);
}

const json kEntry = {{"event_name", "ev"}, {"reportdata", {{"x", 1}}}, {"reporturl", "u"}};

// A store of some MiB written by another writer (UTF-16LE, with a key after
// the store's): every entry is read, an addition keeps them all and the other
// key, and a second holder reads the same.
TEST_F(StoreTest, ALargeStoreIsReadWholeAndKeptWhole) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  fs::create_directories(data.parent_path());
  json expected = json::object();
  std::string text = "[FENWICKDATA]\r\nDATA={";
  for (int i = 0; i < 12000; ++i) {
    // The multiplier spreads the ids while keeping them distinct; the largest product, 11999 *
    // 7919 = 95020081, still fits an int. Entry 1 gets 1eef padded with zeros to 32 digits.
    const std::string id = fmt::format("{:032x}", i * 7919);
    const json entry = {{"event_name", fmt::format("事件-{}", i)},
                        {"reportdata", {{"sign", std::string(400, 'a' + i % 26)}, {"n", i}, {"emoji", "😀"}}},
                        {"reporturl", "https://t.example/auth/report"}};
    text += fmt::format("{}\"{}\":{}", i ? "," : "", id, entry.dump());
    expected[id] = entry;
  }
  text += "}\r\nOTHER=\"kept\"\r\n";
  std::string bytes = "\xFF\xFE";
  // Low byte first, to match the mark FF FE: U+4E8B becomes 8B 4E. Characters beyond the basic
  // plane arrive here as two units and need no special step.
  for (char16_t unit : utf8_to_utf16(text)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::ofstream(data, std::ios::binary) << bytes;
  // Guards the test itself: more than 10 MiB, or 10485760 bytes, must be on disk for the checks to
  // mean anything.
  ASSERT_GT(fs::file_size(data), 10u << 20);

  CUtils utils(dir_.path());
  EXPECT_EQ(utils.LoadFailedEvents(), expected);
  utils.AddFailedEvent(kEntry);
  const json stored = CUtils(dir_.path()).LoadFailedEvents();
  EXPECT_EQ(stored.size(), expected.size() + 1);
  for (const auto& [id, entry] : expected.items()) {
    ASSERT_EQ(stored.value(id, json()), entry) << id;
  }
  EXPECT_EQ(CIniFile(data).GetString(u"FENWICKDATA", u"OTHER"), u"kept");
  EXPECT_TRUE(bytes_of(data).starts_with("\xFF\xFE"));
}

// What an addition to a store that cannot be written gives: the error text
// (empty when it was stored) and the diagnostic line.
struct Refusal {
  std::string error;
  std::string line;
};

// The capture must start before the addition and be collected after the catch, so that the line is
// kept whether or not the call throws.
Refusal add_to(CUtils& utils) {
  Refusal refusal;
  ::testing::internal::CaptureStderr();
  try {
    utils.AddFailedEvent(kEntry);
  } catch (const std::runtime_error& e) {
    refusal.error = e.what();
  }
  refusal.line = ::testing::internal::GetCapturedStderr();
  return refusal;
}

// Something other than a regular file where data.db goes: the addition fails
// with the store's error at once (a FIFO is never waited on, a link never
// followed), the line is written, and the entry stays in memory.
TEST_F(StoreTest, AStoreThatCannotBeWrittenIsReportedToTheCaller) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  const fs::path target = dir_.path() / "elsewhere.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  const Case cases[] = {
      {"a link to a file",
       [&] {
         std::ofstream(target, std::ios::binary) << "[FENWICKDATA]\r\nDATA={}\r\n";
         fs::create_symlink(target, data);
       },
       "Too many levels of symbolic links"},
      {"a dangling link", [&] { fs::create_symlink(dir_.path() / "nowhere.db", data); },
       "Too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0); }, "Not a regular file"},
      {"a folder", [&] { fs::create_directory(data); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts a different kind of object at the same path, so the folder is rebuilt. The
    // link's target lies outside it and is removed separately.
    fs::remove_all(dir_.path() / "fwreport");
    fs::remove(target);
    fs::create_directories(data.parent_path());
    c.make();
    CUtils utils(dir_.path());
    auto pending = std::async(std::launch::async, [&] { return add_to(utils); });
    // The future of std::async waits for its task when destroyed, so returning with the addition
    // still blocked would hang the test instead of failing it.
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO before failing.
      ::close(::open(data.c_str(), O_RDWR | O_NONBLOCK));
      FAIL() << "the addition waited";
    }
    const Refusal refusal = pending.get();
    EXPECT_NE(refusal.error.find("Failed event store cannot be written"), std::string::npos) << refusal.error;
    EXPECT_NE(refusal.error.find(data.string()), std::string::npos) << refusal.error;
    EXPECT_NE(refusal.error.find(c.error), std::string::npos) << refusal.error;
    EXPECT_NE(refusal.line.find(refusal.error), std::string::npos) << refusal.line;
    // The store in memory is no longer empty, so this call answers from it without touching the
    // obstacle on disk.
    EXPECT_EQ(utils.LoadFailedEvents().size(), 1u) << "the entry stays in memory";
    // True for the first case alone: the dangling link points elsewhere, and the other objects are
    // not links.
    if (fs::is_symlink(data) && fs::exists(target)) {
      EXPECT_EQ(bytes_of(target), "[FENWICKDATA]\r\nDATA={}\r\n") << "the link is not followed";
    }
  }
}

// A full disk and a read-only one, each in a private mount namespace of a
// child: the addition fails with the system's text.
TEST_F(StoreTest, AFullOrReadOnlyDiskIsReportedToTheCaller) {
  const fs::path folder = dir_.path() / "fwreport";
  // Kept outside the folder the child mounts over, so the child can write it despite the full or
  // read-only disk and the parent can see it.
  const fs::path report = dir_.path() / "child.txt";
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : {Case{"full", "No space left on device"}, Case{"read-only", "Read-only file system"}}) {
    SCOPED_TRACE(c.name);
    const bool full = std::string_view(c.name) == "full";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The order matters: first a namespace of its own, then private propagation so that mounts
      // do not spread back to the parent's namespace, then the small disk. A failure at any step
      // exits with 77, which the parent turns into a skip.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        ::_exit(77);
      }
      {
        // Leave no room: fill the little disk, or make it read-only.
        std::ofstream(folder / "data.db", std::ios::binary) << "[FENWICKDATA]\r\nDATA={}\r\n";
        if (full) {
          std::ofstream filler(folder / "filler", std::ios::binary);
          const std::string block(4096, 'x');
          // Flushing after each block brings a failed write to the loop condition instead of
          // leaving it in the stream's buffer; the loop ends when no further block fits.
          while (filler.write(block.data(), block.size()) && filler.flush()) {
          }
        } else if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          ::_exit(77);
        }
        // Opening still succeeds here, because the user cache is written through SetString, which
        // ignores failures.
        CUtils utils(dir_.path());
        std::string error;
        try {
          utils.AddFailedEvent(kEntry);
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // _exit, which would not flush it.
        std::ofstream(report) << error << "|" << utils.LoadFailedEvents().size();
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code to interpret, so this check comes before the
    // code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string got = bytes_of(report);
    EXPECT_NE(got.find("Failed event store cannot be written: " + (folder / "data.db").string()), std::string::npos)
        << got;
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    // The planted store was empty, so a count of 1 is the refused entry, held in memory.
    EXPECT_TRUE(got.ends_with("|1")) << got;
  }
}

}  // namespace
}  // namespace vornw::statpost
