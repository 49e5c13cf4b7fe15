/*
 * Runs single steps of the update engine with no dialog and no fetch, and checks the messages,
 * events, lists and log lines they leave. An engine test builds a Rig over a temporary folder,
 * puts a server document there as if a download had just ended, calls the step directly on the
 * test's own thread and then compares what the Rig recorded. The step has to find its document
 * under the fixed name in temp_folder, so the put comes before the call. The other tests check the
 * version helpers and the settings read from the environment.
 */
#include "launcher/update_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher_log.h"
#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

// The messages and events a step sent, in order.
struct Trace {
  std::vector<unsigned> messages;
  std::vector<int> events;
};

// An engine whose temporary folder is `dir` and whose messages and events go
// to `trace`.
struct Rig {
  // Both callbacks capture this, so a Rig has to stay where it was built; the engine's deleted
  // copy constructor already keeps a Rig from being copied or moved.
  explicit Rig(const TempDir& dir, UpdateEngineSettings settings = {})
      : engine(
            [this](unsigned message, std::uintptr_t, std::intptr_t lparam) {
              trace.messages.push_back(message);
              if (message == WM_COPYDATA) {
                const auto* data = reinterpret_cast<const CopyDataStruct*>(lparam);
                // The record lives only while the message is being sent, so it is copied here
                // rather than kept by pointer.
                records.push_back({static_cast<unsigned>(data->dw_data),
                                   *static_cast<const FileDownloadRecord*>(data->lp_data)});
              }
              return std::intptr_t{0};
            },
            [this](int id) {
              trace.events.push_back(id);
              return true;
            },
            std::move(settings)) {
    // Stands in for initNet, which these tests never call: the steps read the members directly.
    // The URL and the root set here come back as UpdateUrl and WndName in TmpDownloadList.xml.
    engine.temp_folder = dir.folder();
    engine.update_url = "http://up.example/base";
    engine.config_root_bytes = "/opt/vorn/";
  }
  Trace trace;
  std::vector<std::pair<unsigned, FileDownloadRecord>> records;
  // Declared last so that it is destroyed first: its destructor waits for step threads, and the
  // callbacks those may still call write to trace and records.
  UpdateEngine engine;
};

// Builds a server list, with `extra` placed before the File elements. Names and MD5s go in
// unescaped, so they must hold no XML special characters; {"x", "1", 7, true} becomes <File
// FileName="x" MD5="1" Size="7"/>, and the entry's last field is not written.
std::string file_list(const std::vector<FileListEntry>& files, const std::string& extra = "") {
  std::string xml = "<?xml version=\"1.0\"?><Root>" + extra;
  for (const auto& f : files) {
    xml += "<File FileName=\"" + f.FileName + "\" MD5=\"" + f.MD5 + "\" Size=\"" + std::to_string(f.Size) + "\"/>";
  }
  return xml + "</Root>";
}

TEST(UpdateEngineVersions, ListUrlTakesTheVersionBeforeItsExtension) {
  const std::string url = std::string("http://h/b") + kPlatformListServerPath;
  EXPECT_EQ(VersionedListUrl(url, ""), url);
  EXPECT_EQ(VersionedListUrl(url, "0"), url);
  // The cut is at the last dot, the one before "xml", so the dot inside "Vorn.net" stays
  // untouched.
  EXPECT_EQ(VersionedListUrl(url, "37"), "http://h/b\\xclient_unpack\\Vorn.net\\Config\\PlatformFileList_37.xml");
  // Only the exact texts "" and "0" mean no version; "00" is a version like any other.
  EXPECT_EQ(VersionedListUrl(url, "00"), "http://h/b\\xclient_unpack\\Vorn.net\\Config\\PlatformFileList_00.xml");
}

TEST(UpdateEngineVersions, InnerVersionsCompareAsNumbersWhenBothAreDigits) {
  struct Case {
    const char* local;
    const char* server;
    bool newer;
  };
  // Leading zeros do not count ("007" equals "7"), and the 20- and 21-digit pair does not fit 64
  // bits, so the comparison must not go through a 64-bit integer. In byte order "1.9" comes after
  // "1.10", because '9' is greater than '1', and equal versions are never "before".
  const std::vector<Case> cases = {
      {"9", "10", true},    {"10", "9", false},  {"7", "7", false},   {"007", "7", false},
      {"7", "008", true},   {"99999999999999999999", "100000000000000000000", true},
      {"", "1", true},      // text order: the empty text first
      {"9a", "10", false},  // not digits: byte order
      {"1.9", "1.10", false}, {"a", "b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InnerVersionBefore(c.local, c.server), c.newer) << c.local << " vs " << c.server;
  }
}

TEST(UpdateEngineVersions, CompareVersionsReadsTheDownloadedConfiguration) {
  TempDir dir;
  Rig rig(dir);
  UpdateEngine& engine = rig.engine;
  engine.local_inner_version = "9";
  // Starts as true, so that the check after the first call proves a good document clears it.
  bool parse_failed = true;
  put(dir.path() / "UpdateCfg.xml",
      "<?xml version=\"1.0\"?><Root><Version><ClientVersion>2.1</ClientVersion><InnerVersion>10</InnerVersion>"
      "</Version><InternetUpdate><Netcom><UpdateInfoURL>http://n/</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>http://t/</UpdateInfoURL></Telecom></InternetUpdate></Root>");
  EXPECT_TRUE(engine.CompareVersions(parse_failed));
  EXPECT_FALSE(parse_failed);
  EXPECT_EQ(engine.server_inner_version, "10");
  EXPECT_EQ(engine.server_client_version, "2.1");

  // An unreadable configuration keeps the versions read before.
  put(dir.path() / "UpdateCfg.xml", "<Root><Version>");
  // The call still answers true here, so a caller has to look at parse_failed to tell an
  // unreadable document from a newer version.
  EXPECT_TRUE(engine.CompareVersions(parse_failed));
  EXPECT_TRUE(parse_failed);
  EXPECT_EQ(engine.server_inner_version, "10");
}

TEST(UpdateEngineLists, LauncherDifference) {
  const FileListEntry a{"launcher.exe", "aaaa", 10, true}, b{"skin.png", "bbbb", 20, true};
  struct Case {
    const char* name;
    std::optional<std::string> downloaded;
    unsigned message;
    std::vector<std::string> pending;
    std::uint32_t total;
  };
  // A missing list and an unreadable one end differently: the first counts as compared with
  // nothing pending, the second sends the parse error. MD5s are compared with case, so "AAAA"
  // against "aaaa" makes launcher.exe pending. In the last case -6 is added as 4294967290, and
  // with 7 the 32-bit sum wraps to 1.
  const std::vector<Case> cases = {
      {"no list downloaded", std::nullopt, WM_LAUNCHER_LIST_COMPARED, {}, 0},
      {"unreadable list", std::string("<Root><File"), WM_LAUNCHER_LIST_PARSE_ERROR, {}, 0},
      {"all match", file_list({a, b}), WM_LAUNCHER_LIST_COMPARED, {}, 0},
      {"MD5 differing in case only", file_list({{"launcher.exe", "AAAA", 10, true}, b}), WM_LAUNCHER_LIST_COMPARED,
       {"launcher.exe"}, 10},
      {"new file, sizes wrap", file_list({a, b, {"x", "1", -6, true}, {"y", "2", 7, true}}),
       WM_LAUNCHER_LIST_COMPARED, {"x", "y"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Rig rig(dir);
    UpdateEngine& engine = rig.engine;
    Trace& trace = rig.trace;
    engine.installed_launcher_files = {{a.FileName, a}, {b.FileName, b}};
    engine.pending_launcher_files = {a};  // a previous comparison's
    // Like the pending entry above, a leftover that must not show: every case expects totals of
    // the new comparison only, 0 when nothing is pending.
    engine.total_bytes = 99;
    if (c.downloaded) put(dir.path() / "LauncherFileList.xml", *c.downloaded);
    engine.CompareLauncherFileList();
    EXPECT_EQ(trace.messages, std::vector<unsigned>{c.message});
    EXPECT_EQ(testing::file_names(engine.pending_launcher_files), c.pending);
    std::uint32_t count = 0, total = 0;
    engine.GetLauncherUpdateTotals(count, total);
    EXPECT_EQ(count, c.pending.size());
    EXPECT_EQ(total, c.total);
  }
}

TEST(UpdateEngineLists, PlatformDifferenceWritesTheDownloadList) {
  TempDir dir;
  Rig rig(dir);
  UpdateEngine& engine = rig.engine;
  Trace& trace = rig.trace;
  // same.dll matches the server's entry in full and is left out of the download; case.dll differs
  // only in the case of its MD5 and is fetched again.
  engine.installed_platform_files = {{"same.dll", {"same.dll", "1111", 5, true}},
                                     {"case.dll", {"case.dll", "abcd", 6, true}}};
  put(dir.path() / "PlatformFileList.xml",
      file_list({{"same.dll", "1111", 5, true},
                 {"case.dll", "ABCD", 6, true},
                 {"#..\\x.dll", "22", 2147483647, true},
                 {"..\\y.dll", "33", 2147483647, true},
                 {"z\\..\\w.dll", "44", 4, true},
                 {"a\\b.dll", "55", 1, true}},
                "<Compress Value=\"1\"/>"));
  engine.BuildPlatformDownloadList();
  EXPECT_EQ(trace.messages, (std::vector<unsigned>{WM_PLATFORM_TOTALS, WM_DOWNLOAD_FILES}));
  EXPECT_EQ(trace.events, std::vector<int>{kEventLauncherStartDownload});
  EXPECT_TRUE(engine.compressed);
  // Compress Value="1" adds ".gz" to each name. These names keep the server's relative parts,
  // since they are the ones to be fetched.
  const std::vector<std::string> server_names = {"case.dll.gz", "#..\\x.dll.gz", "..\\y.dll.gz", "z\\..\\w.dll.gz",
                                                 "a\\b.dll.gz"};
  // The names written for the install lose a leading "..\", also when it follows "#":
  // "#..\x.dll.gz" becomes "#x.dll.gz". A ".." further inside, as in "z\..\w.dll.gz", stays. Both
  // lists keep the same order.
  const std::vector<std::string> listed_names = {"case.dll.gz", "#x.dll.gz", "y.dll.gz", "z\\..\\w.dll.gz",
                                                 "a\\b.dll.gz"};
  EXPECT_EQ(testing::file_names(engine.platform_download_list), server_names);
  EXPECT_EQ(testing::file_names(engine.listed_download_entries), listed_names);
  EXPECT_EQ(engine.file_count, 5u);
  EXPECT_EQ(engine.total_bytes, 9u);  // 6 + 2 * (2^31 - 1) + 4 + 1, wrapped at 2^32

  // Reads the file back through the program's own parser, which shows that the written form can be
  // read again; the text checks below then pin the layout.
  FileList written;
  ASSERT_TRUE(ParseDownloadList(dir.folder() + "TmpDownloadList.xml", written));
  EXPECT_EQ(testing::file_names(written), listed_names);
  const std::string text = slurp(dir.path() / "TmpDownloadList.xml");
  EXPECT_EQ(text.rfind("<Root>", 0), 0u) << text;  // no declaration
  EXPECT_NE(text.find("<UpdateUrl Value=\"http://up.example/base\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("<WndName Value=\"/opt/vorn/\" />"), std::string::npos) << text;

  // Full download takes every entry, and a new comparison replaces the lists.
  Rig again(dir);
  UpdateEngine& full = again.engine;
  full.installed_platform_files = engine.installed_platform_files;
  // same.dll equals its installed entry, so without this flag it would be left out, as it was
  // above.
  full.full_download = true;
  put(dir.path() / "PlatformFileList.xml", file_list({{"same.dll", "1111", 5, true}}));
  full.BuildPlatformDownloadList();
  EXPECT_FALSE(full.compressed);
  EXPECT_EQ(testing::file_names(full.platform_download_list), std::vector<std::string>{"same.dll"});
}

TEST(UpdateEngineLists, PlatformListsThatGiveNoDownload) {
  struct Case {
    const char* name;
    std::optional<std::string> downloaded;
    std::vector<unsigned> messages;
    std::vector<int> events;
  };
  // The two failures share a message but not an event: only the missing list reports one. An empty
  // Root is no failure: the flow goes on with totals and the download message, and the event
  // reports the end of the update instead of a download's start.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {WM_PLATFORM_LIST_DOWNLOAD_ERROR}, {kEventLauncherUpdateErr}},
      {"without Root", std::string("<List/>"), {WM_PLATFORM_LIST_DOWNLOAD_ERROR}, {}},
      {"Root without files", std::string("<Root/>"), {WM_PLATFORM_TOTALS, WM_DOWNLOAD_FILES},
       {kEventLauncherUpdateEnd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Rig rig(dir);
    UpdateEngine& engine = rig.engine;
    Trace& trace = rig.trace;
    if (c.downloaded) put(dir.path() / "PlatformFileList.xml", *c.downloaded);
    engine.BuildPlatformDownloadList();
    EXPECT_EQ(trace.messages, c.messages);
    EXPECT_EQ(trace.events, c.events);
    EXPECT_EQ(engine.file_count, 0u);
  }
}

TEST(UpdateEngineLog, TextsAreWrittenUnchanged) {
  TempDir dir;
  Rig rig(dir);
  // The percent signs sit in an argument, not in the format. Formatting the finished line a second
  // time would expand "%20b" and "%s" and act on "%n".
  rig.engine.SetLog(2, "%s", "http://h/a%20b%s%n.xml");
  rig.engine.SetLog(1, "count %d of %s", 3, "x%dy");
  const std::string log = slurp(GetLauncherLog().Path());
  // Matches from "]:" to the line end, so the prefix the log puts before the text does not matter.
  EXPECT_NE(log.find("]:http://h/a%20b%s%n.xml\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]:count 3 of x%dy\n"), std::string::npos) << log;
}

TEST(UpdateEngineStop, StopPostsOnceAndOnlyWhenNoStepRuns) {
  struct Case {
    const char* name;
    bool downloading;
    bool installing;
    std::vector<unsigned> posted;
  };
  const std::vector<Case> cases = {
      {"idle", false, false, {WM_ENGINE_STOPPED}},
      {"downloading", true, false, {}},
      {"installing", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Rig rig(dir);
    std::vector<unsigned> posted;
    // With a poster set, the stop message goes through it and not through the sender, which is why
    // the trace has to stay empty.
    rig.engine.post = [&](unsigned m) { posted.push_back(m); };
    rig.engine.downloading = c.downloading;
    rig.engine.installing = c.installing;
    rig.engine.StopEngine();
    // The second call must post nothing more: stopped is already set by the first.
    rig.engine.StopEngine();
    EXPECT_TRUE(rig.engine.stopped);
    EXPECT_EQ(posted, c.posted);
    EXPECT_TRUE(rig.trace.messages.empty());
  }
}

// The run's settings take the slowest transfer from the environment once, for
// the HTTP downloader, the FTP client and the system download alike; a value
// that is not a positive number keeps the default.
TEST(UpdateEngineSettings, TheSlowestTransferReachesEveryDownloader) {
  struct Case {
    const char* name;
    const char* bytes;  // null: unset
    const char* secs;
    LowSpeedLimit expected;
  };
  const Case cases[] = {
      {"unset", nullptr, nullptr, {1024, std::chrono::seconds(10)}},
      {"both set", "2048", "3", {2048, std::chrono::seconds(3)}},
      {"zero and text", "0", "soon", {1024, std::chrono::seconds(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or unsets both variables, because the environment outlives a case and may
    // already hold values when the test starts.
    for (const auto& [name, value] : {std::pair{"VORNW_LAUNCHER_LOW_SPEED_BYTES", c.bytes},
                                      std::pair{"VORNW_LAUNCHER_LOW_SPEED_SECS", c.secs}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Has to come after the variables are set, since the settings are plain values filled at this
    // call.
    const auto settings = UpdateEngineSettings::from_environment();
    for (const LowSpeedLimit& limit : {settings.http.low_speed, settings.ftp.low_speed, settings.system.low_speed}) {
      EXPECT_EQ(limit.bytes_per_second, c.expected.bytes_per_second);
      EXPECT_EQ(limit.window, c.expected.window);
    }
  }
  ::unsetenv("VORNW_LAUNCHER_LOW_SPEED_BYTES");
  ::unsetenv("VORNW_LAUNCHER_LOW_SPEED_SECS");
}

}  // namespace
}  // namespace vornw::launcher
