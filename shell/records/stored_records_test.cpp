// Stored and fetched JSON files: the telemetry stores' JSON forms, the shared
// remote configuration, the login background's cache metadata and the WebView2
// runtime manifest.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/records/remote_config.h"
#include "shell/records/runtime_manifest.h"
#include "shell/records/telemetry_files.h"

namespace vornw {
namespace {

using nlohmann::json;
using testing::error_of;

// Cuts " at line .. column .." off a reading error.
std::string reason_of(const auto& result) {
  // For a successful read the text is <ok>, which the loops below rely on: a row without a reason
  // expects exactly that.
  std::string text = error_of(result);
  // Searches from the end, so that the same words inside a quoted value earlier in the message
  // would not cut it short.
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// One complete event in object form, used by several checks of the queue. Its properties have b
// before a on purpose, so that the written text shows whether keys are sorted, and its report_body
// is an array to show that the field is not limited to objects.
constexpr const char* kEvent =
    R"({"event_id":"e1","event":"login","category":"account","created_at":"t","result":null,)"
    R"("properties":{"b":1,"a":2},"report_url":"https://telemetry.example/report","report_body":[1,"x"]})";

// Covers the object form and the array form of the queue file, first as a table of accepted and
// refused texts, then by the values read and by writing them again.
TEST(TelemetryStoreFiles, QueueFile) {
  struct Case {
    std::string text;
    const char* reason;  // nullptr: read
  };
  // Unknown keys such as version are skipped, but a known key given twice is refused. Null is
  // accepted for the json fields properties and report_body, yet refused for the list
  // pending_events. If several fields are missing, the error names the first in record order: an
  // event holding just event is reported for event_id. A missing result is not an error in object
  // form, whereas an array must have all eight elements.
  const Case cases[] = {
      {"[FENWICKDATA]\r\nDATA={}\r\n", "expected value"},
      {R"({"pending_events":[]})", nullptr},
      {" \t\r\n{\"pending_events\":[]} \r\n", nullptr},
      {R"({"pending_events":[]} x)", "trailing characters"},
      {R"({"pending_events":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `pending_events`"},
      {R"({"pending_events":[],"pending_events":[]})", "duplicate field `pending_events`"},
      {R"({"version":2,"pending_events":[]})", nullptr},
      {R"([[]])", nullptr},
      {R"([])", "invalid length 0, expected struct TelemetryQueueFile with 1 element"},
      {R"([[],1])", "invalid length 2, expected fewer elements in array"},
      {std::string(R"({"pending_events":[)") + kEvent + "]}", nullptr},
      {R"({"pending_events":[{"event_id":"e1","event":"x","category":"c","created_at":"t","properties":null,)"
       R"("report_url":"u"}]})",
       "missing field `report_body`"},
      {R"({"pending_events":[{"event":"x"}]})", "missing field `event_id`"},
      {R"({"pending_events":[["e1","x","c","t",null,null,"u",null]]})", nullptr},
      {R"({"pending_events":[["e1","x","c","t",null,null,"u"]]})",
       "invalid length 7, expected struct TelemetryQueuedEvent with 8 elements"},
      {R"({"pending_events":[["e1","x","c","t",1,null,"u",null]]})", "invalid type: integer `1`, expected a string"},
      {R"("queue")", "invalid type: string \"queue\", expected struct TelemetryQueueFile"},
  };
  for (const auto& c : cases) {
    auto file = read_telemetry_queue_file(c.text);
    // The text under test is printed with a failure, because the rows have no name of their own.
    EXPECT_EQ(reason_of(file), c.reason ? c.reason : "<ok>") << c.text;
  }

  // The same event is given twice. Both copies are kept, since reading does not merge events with
  // equal event_id.
  auto file = read_telemetry_queue_file(std::string(R"({"pending_events":[)") + kEvent + "," + kEvent + "]}");
  // ASSERT leaves the test at once on failure, so the lines below do not access a value that is
  // not there.
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->pending_events.size(), 2u);
  // Refers into file, which therefore has to stay alive and unchanged until the last use of e
  // below.
  const TelemetryQueuedEvent& e = file->pending_events[0];
  EXPECT_EQ(e.event_id, "e1");
  // The JSON null has become an empty optional and not an empty string.
  EXPECT_FALSE(e.result.has_value());
  // The input had b first. Objects are written with their keys in ascending order, so the text is
  // the same whatever order the keys came in.
  EXPECT_EQ(write_json_value(e.properties), R"({"a":2,"b":1})");
  EXPECT_EQ(e.report_url, "https://telemetry.example/report");
  // Compared as a parsed value, so spacing plays no part.
  EXPECT_EQ(e.report_body, json::parse(R"([1,"x"])"));
  // Round trip of the object form and of the array form.
  auto again = read_telemetry_queue_file(write_json(*file));
  ASSERT_TRUE(again) << again.error();
  // Comparing the written texts covers each field of the record at once and needs no equality
  // operator on the record types.
  EXPECT_EQ(write_json(*again), write_json(*file));
  // The three opening brackets are, from the outside, the file record, its pending_events list and
  // one event. The eight values then follow in the order of the record's fields.
  auto array_form = read_telemetry_queue_file(R"([[["e1","login","account","t",null,{"a":2,"b":1},)"
                                              R"("https://telemetry.example/report",[1,"x"]]]])");
  ASSERT_TRUE(array_form) << array_form.error();
  // An event read from an array is written as an object with field names, so both forms end in the
  // same text.
  EXPECT_EQ(write_json(array_form->pending_events[0]), write_json(e));
  EXPECT_EQ(error_of(read_telemetry_queue_file("{\n\"pending_events\": 5\n}")),
            "invalid type: integer `5`, expected a sequence at line 2 column 19");
}

// The session has twelve fields, and just the two property maps are required.
TEST(TelemetryStoreFiles, UserCacheFile) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // An empty array or null does not pass for an empty map. In array form the position decides, so
  // nine nulls come before the two maps, and even the optional last element has to be there:
  // eleven elements are refused.
  const Case cases[] = {
      {R"({"session":{"super_properties":{},"account_properties":{}}})", nullptr},
      {R"({"version":1,"session":{"super_properties":{},"account_properties":{},"x":[1]}})", nullptr},
      {R"({"session":{"super_properties":{}}})", "missing field `account_properties`"},
      {R"({"session":{}})", "missing field `super_properties`"},
      {R"({"session":{"super_properties":[],"account_properties":{}}})", "invalid type: sequence, expected a map"},
      {R"({"session":{"super_properties":null,"account_properties":{}}})", "invalid type: null, expected a map"},
      {R"({"session":null})", "invalid type: null, expected struct TelemetrySession"},
      {R"({"session":{"super_properties":{},"account_properties":{},"app_id":"a","app_id":"b"}})",
       "duplicate field `app_id`"},
      {R"({"session":{"super_properties":{},"account_properties":{},"device_id":7}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"session":[null,null,null,null,null,null,null,null,null,{},{},null]})", nullptr},
      {R"({"session":[null,null,null,null,null,null,null,null,null,{},{}]})",
       "invalid length 11, expected struct TelemetrySession with 12 elements"},
      {R"([])", "invalid length 0, expected struct TelemetryUserCacheFile with 1 element"},
      {"GUID=1", "expected value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(read_telemetry_user_cache_file(c.text)), c.reason ? c.reason : "<ok>") << c.text;
  }

  auto file = read_telemetry_user_cache_file(
      R"({"session":{"app_id":"82","device_id":"d","account_id":null,"super_properties":{"z":1,"a":{"k":[true]}},)"
      R"("account_properties":{"level":3},"data_up_token":"tok"}})");
  ASSERT_TRUE(file) << file.error();
  const TelemetrySession& s = file->session;
  EXPECT_EQ(s.app_id, "82");
  // account_id was null in the input and channel was missing from it. Both are read as empty, and
  // the difference is gone afterwards.
  EXPECT_FALSE(s.account_id.has_value());
  EXPECT_FALSE(s.channel.has_value());
  EXPECT_EQ(s.super_properties.begin()->first, "a");  // ascending key order
  // The map's values are JSON values, which compare directly with a number. at() throws if the key
  // is missing and does not add it.
  EXPECT_EQ(s.account_properties.at("level"), 3);
  EXPECT_EQ(s.data_up_token, "tok");
  auto again = read_telemetry_user_cache_file(write_json(*file));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(write_json(*again), write_json(*file));
  // Pins the full written form: record order for the fields, ascending order inside the maps, and
  // null for each empty optional. channel appears as null although the input did not contain it.
  EXPECT_EQ(write_json(again->session),
            R"({"app_id":"82","channel":null,"client_version":null,"platform":null,"os_version":null,)"
            R"("network_type":null,"session_id":null,"device_id":"d","account_id":null,)"
            R"("super_properties":{"a":{"k":[true]},"z":1},"account_properties":{"level":3},"data_up_token":"tok"})");
}

// Both readers take the same document, and each skips the keys that it does not know, including
// the other's.
TEST(RemoteConfiguration, SharedDocumentServesBothFeatures) {
  const char* both = R"({"backgroundUrl":"/img/bg.png","restoreInstallerUrl":"https://cdn/x.exe","theme":{"a":1}})";
  auto background = read_remote_background_config(both);
  auto restore = read_restore_remote_config(both);
  // Both results are needed below, so the test ends here if either read fails.
  ASSERT_TRUE(background && restore);
  EXPECT_EQ(background->backgroundUrl, "/img/bg.png");
  EXPECT_EQ(restore->restoreInstallerUrl, "https://cdn/x.exe");

  // One text with two expected outcomes, since a document may be good for one reader and refused
  // by the other.
  struct Case {
    const char* text;
    const char* background;  // reason for the login background, nullptr: read
    const char* restore;     // reason for the restore
  };
  // A duplicated key disturbs just the reader that owns it. Key names are case-sensitive, so
  // backgroundurl counts as unknown. The readers do not judge the address itself: a relative path
  // and a string of blanks are both accepted, and such checks are left to the caller. In array
  // form the optional field has to be present too, so an empty array fails for both.
  const Case cases[] = {
      {R"({"backgroundUrl":"./login.png"})", nullptr, nullptr},
      {R"({"backgroundUrl":"   "})", nullptr, nullptr},
      {R"({"backgroundUrl":null,"restoreInstallerUrl":null})", "invalid type: null, expected a string", nullptr},
      {R"({"restoreInstallerUrl":"u"})", "missing field `backgroundUrl`", nullptr},
      {R"({"backgroundurl":"u","RestoreInstallerUrl":"u"})", "missing field `backgroundUrl`", nullptr},
      {R"({"backgroundUrl":"a","backgroundUrl":"b"})", "duplicate field `backgroundUrl`", nullptr},
      {R"({"restoreInstallerUrl":"a","restoreInstallerUrl":"b","backgroundUrl":"c"})", nullptr,
       "duplicate field `restoreInstallerUrl`"},
      {R"(["a"])", nullptr, nullptr},
      {R"([])", "invalid length 0, expected struct RemoteBackgroundConfig with 1 element",
       "invalid length 0, expected struct RestoreRemoteConfig with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array",
       "invalid length 2, expected fewer elements in array"},
      {"<html></html>", "expected value", "expected value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(read_remote_background_config(c.text)), c.background ? c.background : "<ok>") << c.text;
    EXPECT_EQ(reason_of(read_restore_remote_config(c.text)), c.restore ? c.restore : "<ok>") << c.text;
  }
  // Only `backgroundUrl`: the restore finds no installer address.
  auto only_background = read_restore_remote_config(R"({"backgroundUrl":"./login.png"})");
  ASSERT_TRUE(only_background);
  // A missing key gives a successful read with an empty value, so the caller has to test the value
  // as well as the result.
  EXPECT_FALSE(only_background->restoreInstallerUrl.has_value());
}

// Gives each test a fresh temporary folder, which lets the tests count folder entries exactly.
class BackgroundCacheMetadataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp overwrites the six X characters in
    // place.
    char pattern[] = "/tmp/records-meta-XXXXXX";
    // A failed ASSERT in SetUp keeps the test body from running without its folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes recursively, since some tests leave files and nested folders behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(BackgroundCacheMetadataFile, WrittenIndentedAndReadBack) {
  const BackgroundCacheMetadata meta{"https://cdn/bg.png", "image/png", "login-background-1.png", 1767225600};
  // The indented form has two spaces per level, one space after the colon and no newline at the
  // end. write_json, used for the comparisons below, is a separate call.
  const std::string text = write_background_cache_metadata(meta);
  EXPECT_EQ(text,
            "{\n  \"source_url\": \"https://cdn/bg.png\",\n  \"content_type\": \"image/png\",\n"
            "  \"file_name\": \"login-background-1.png\",\n  \"cached_at_unix_secs\": 1767225600\n}");
  // A peer parser reads the same values.
  EXPECT_EQ(json::parse(text)["cached_at_unix_secs"].get<std::uint64_t>(), 1767225600u);

  const auto path = dir_ / "login-background.json";
  ASSERT_TRUE(save_background_cache_metadata(path, meta));
  // The value is checked as loaded from disk, so saving and loading are tested together.
  auto loaded = load_background_cache_metadata(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(write_json(*loaded), write_json(meta));
  // Saving again replaces the file whole, leaving no temporary file behind.
  BackgroundCacheMetadata newer = meta;
  // Differs from the first value by 3600, so the load below shows which of the two saves is on
  // disk.
  newer.cached_at_unix_secs = 1767229200;
  ASSERT_TRUE(save_background_cache_metadata(path, newer));
  EXPECT_EQ(load_background_cache_metadata(path)->cached_at_unix_secs, 1767229200u);
  // Counts the folder's entries. A default-constructed directory_iterator is the end, and the one
  // entry is the metadata file itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  // Python's own JSON writer, asked for the same layout, writes the same bytes.
  const auto peer = dir_ / "peer.json";
  // The Python program stands in single quotes for the shell, so the double quotes of the JSON
  // keys reach it untouched. It uses sys.stdout.write because print would add a newline and break
  // the byte comparison.
  const std::string command =
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps({\"source_url\": \"https://cdn/bg.png\", "
      "\"content_type\": \"image/png\", \"file_name\": \"login-background-1.png\", "
      "\"cached_at_unix_secs\": 1767225600}, indent=2, ensure_ascii=False))' > " + peer.string();
  // Needs python3 on the search path. Any other exit status ends the test before the output is
  // read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream peer_in(peer, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string peer_text((std::istreambuf_iterator<char>(peer_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(peer_text, text);
  std::filesystem::remove(peer);

  // The four elements are source_url, content_type, file_name and cached_at_unix_secs, in that
  // order.
  auto array_form = read_background_cache_metadata(R"(["https://cdn/bg.png","image/png","login-background-1.png",1767225600])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(write_json(*array_form), write_json(meta));
}

// Covers errors in the text first, then errors of the file system, where the beginning of the
// message tells which step failed.
TEST_F(BackgroundCacheMetadataFile, ReadingErrors) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The error separates a number outside the range from a value of the wrong type: -1 is an
  // invalid value, 1.5 and "1" are invalid types. The largest u64, 18446744073709551615, is still
  // read.
  const Case cases[] = {
      {R"({"source_url":"u","content_type":"c","file_name":"f","cached_at_unix_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"source_url":"u","content_type":"c","file_name":"f","cached_at_unix_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"source_url":"u","content_type":"c","file_name":"f","cached_at_unix_secs":"1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"source_url":"u","content_type":"c","file_name":"f","cached_at_unix_secs":18446744073709551615})", nullptr},
      {R"({"content_type":"c"})", "missing field `source_url`"},
      {R"({"source_url":"u","file_name":"f","cached_at_unix_secs":1})", "missing field `content_type`"},
      {R"(["u","c","f"])", "invalid length 3, expected struct BackgroundCacheMetadata with 4 elements"},
      {R"(["u","c","f",1,2])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(read_background_cache_metadata(c.text)), c.reason ? c.reason : "<ok>") << c.text;
  }

  const auto path = dir_ / "login-background.json";
  // The file has not been created yet. rfind with start position 0 matches at the very beginning
  // or not at all, so this checks the prefix and leaves the rest of the message open.
  EXPECT_EQ(error_of(load_background_cache_metadata(path)).rfind("读取登录背景缓存元数据失败: ", 0), 0u);
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // load below.
  std::ofstream(path) << "{\"source_url\":";
  // A file that can be opened but not parsed has a different prefix from one that cannot be read.
  // The text has 14 characters, and the error points at the last of them.
  EXPECT_EQ(error_of(load_background_cache_metadata(path)),
            "解析登录背景缓存元数据失败: EOF while parsing a value at line 1 column 14");
  // A folder that does not exist cannot take the file.
  const BackgroundCacheMetadata meta{"u", "image/png", "login-background-1.png", 1};
  // Saving does not create the missing parent folder.
  EXPECT_EQ(error_of(save_background_cache_metadata(dir_ / "missing" / "login-background.json", meta))
                .rfind("写入登录背景缓存元数据失败: ", 0),
            0u);
  // A folder in the file's place cannot be replaced by the new file: the
  // replace step fails with its own text, no temporary file stays.
  const auto blocked = dir_ / "blocked";
  // Creates the whole chain, so that login-background.json is itself a folder with something in
  // it. The folder around it can be written, so saving gets as far as the replace step.
  std::filesystem::create_directories(blocked / "login-background.json" / "inside");
  EXPECT_EQ(error_of(save_background_cache_metadata(blocked / "login-background.json", meta))
                .rfind("替换登录背景缓存元数据失败: ", 0),
            0u);
  // The one entry left is the folder that stood in the way.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked), std::filesystem::directory_iterator()), 1);
}

// Two threads save to the same path at the same time, ten times each. No save may fail because of
// the other, and the file left must be complete.
TEST_F(BackgroundCacheMetadataFile, SavesAtOnceEachReplaceTheFileWhole) {
  const auto path = dir_ / "login-background.json";
  // Atomic because both threads may count a failure at the same moment.
  std::atomic<int> failures{0};
  // Captures by reference, which is sound because both threads are joined before path and failures
  // go out of scope.
  auto saver = [&](std::uint64_t base) {
    for (std::uint64_t i = 0; i < 10; ++i) {
      const BackgroundCacheMetadata meta{"u", "image/png", "login-background-1.png", base + i};
      if (!save_background_cache_metadata(path, meta)) ++failures;
    }
  };
  std::thread a(saver, 1000), b(saver, 2000);
  // Both joins have to come before the checks. A std::thread destroyed while still joinable would
  // also end the program.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = load_background_cache_metadata(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // Each thread saves its values in ascending order, so the last replacement comes from the final
  // save of one of them: 1000 + 9 or 2000 + 9. A smaller value would mean that an older save had
  // won.
  EXPECT_TRUE(loaded->cached_at_unix_secs == 1009 || loaded->cached_at_unix_secs == 2009);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(BackgroundCacheMetadataFile, UnwritableFolderIsRefused) {
  // As an unprivileged user in a folder it may not write, the old file stays.
  const auto path = dir_ / "login-background.json";
  const BackgroundCacheMetadata meta{"u", "image/png", "login-background-1.png", 1};
  // Switching to another user needs root, and without it the test is skipped and not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  // Saved before the fork, while still root, so the child meets an existing file in a folder that
  // root owns.
  ASSERT_TRUE(save_background_cache_metadata(path, meta));
  // mkdtemp creates the folder with mode 0700, which would keep the child from even entering it.
  // With 0755 it can enter and read but not write, which is the case to be tested.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The privileges are dropped in a child process, so the test process stays root and can still
  // check the file and clean up.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first, because after setuid the process no longer has the right to
    // change it. Status 3 tells a failed switch apart from a failed check.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    BackgroundCacheMetadata newer = meta;
    newer.cached_at_unix_secs = 2;
    auto st = save_background_cache_metadata(path, newer);
    // Status 0 means that the save failed with the prefix of the write step, not that of the
    // replace step. _exit ends the child without running the test program's exit handlers or
    // flushing buffers copied from the parent.
    _exit(!st && st.error().rfind("写入登录背景缓存元数据失败: ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal has to be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The value is still 1 and not the child's 2, so the refused save left the old content in place.
  EXPECT_EQ(load_background_cache_metadata(path)->cached_at_unix_secs, 1u);
}

// A manifest laid out like the built-in one (two-space indentation, one key
// per line), with the keys the records take among others they skip.
std::string builtin_like_manifest() {
  // The macro has to expand to a string literal, since it is joined with the file name at compile
  // time. If the file cannot be opened the result is an empty string, and the test that uses it
  // then stops at its first ASSERT.
  std::ifstream in(VORNW_RECORDS_TESTDATA "/runtime_manifest_layout.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a complete manifest with additional keys, and checks values from each of the nested
// records.
TEST(RuntimeManifestRecords, BuiltInLayoutReads) {
  auto manifest = read_runtime_manifest(builtin_like_manifest());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->enabled);
  EXPECT_EQ(manifest->minimum_runtime_version, "109.0.0.0");
  EXPECT_TRUE(manifest->platform.supported);
  EXPECT_TRUE(manifest->policy.download_on_missing);
  EXPECT_EQ(manifest->policy.min_windows_build, 17134u);
  // The artifact is optional, so its presence is asserted before it is accessed through the arrow.
  ASSERT_TRUE(manifest->artifact.has_value());
  EXPECT_EQ(manifest->artifact->version, "153.0.4234.32");
  EXPECT_EQ(manifest->artifact->size_bytes, 188363984u);
  EXPECT_EQ(manifest->message, "WebView2 运行时配置可用。");
}

TEST(RuntimeManifestRecords, ReadingRules) {
  // An artifact with an empty sha256 and a size of 0 is still accepted. Reading checks that the
  // fields are there and have the right kind, not that their values make sense.
  const std::string artifact =
      R"({"architecture":"x86","channel":"c","version":"1","url":"u","sha256":"","size_bytes":0,"available":false})";
  // The two required nested records without outer braces, so that each case can put enabled before
  // them and more keys after them.
  const std::string base = R"("platform":{"supported":true},"policy":{"download_on_missing":false})";
  struct Case {
    std::string text;
    const char* reason;
  };
  // The value 4294967296 is 2^32, one more than a u32 can hold. An artifact may be missing or
  // null, but once given it needs all seven fields. In array form the optional artifact cannot be
  // left out, while a trailing default field can, so five elements are enough although the error
  // for four speaks of six.
  const Case cases[] = {
      {"{\"enabled\":true," + base + "}", nullptr},
      {"{\"enabled\":true," + base + ",\"artifact\":null}", nullptr},
      {"{\"enabled\":true," + base + ",\"artifact\":" + artifact + "}", nullptr},
      {"{\"Enabled\":true," + base + "}", "missing field `enabled`"},
      {R"({"enabled":true,"platform":{"supported":true},"policy":{"min_windows_build":1}})",
       "missing field `download_on_missing`"},
      {R"({"enabled":true,"platform":{"supported":true},"policy":{"download_on_missing":true,"min_windows_build":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled":true,"platform":{},"policy":{"download_on_missing":true}})", "missing field `supported`"},
      {R"({"enabled":true,"platform":{"supported":true}})", "missing field `policy`"},
      {"{\"enabled\":true," + base + ",\"artifact\":{\"architecture\":\"x86\"}}", "missing field `channel`"},
      {"{\"enabled\":true," + base +
           R"(,"artifact":{"architecture":"x86","channel":"c","version":"1","url":"u","sha256":"","size_bytes":1})" + "}",
       "missing field `available`"},
      {"{\"enabled\":true," + base +
           R"(,"artifact":{"architecture":"x86","channel":"c","version":"1","url":"u","sha256":"","size_bytes":-1,"available":true})" +
           "}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"enabled\":true," + base +
           R"(,"artifact":{"architecture":"x86","channel":"c","version":"1","url":"u","sha256":"","size_bytes":1.5,"available":true})" +
           "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"{\"enabled\":true," + base + ",\"artifact\":7}", "invalid type: integer `7`, expected struct RuntimeArtifact"},
      {"{\"enabled\":true,\"enabled\":false," + base + "}", "duplicate field `enabled`"},
      {R"({"enabled":true,"platform":true,"policy":{"download_on_missing":true}})",
       "invalid type: boolean `true`, expected struct RuntimePlatform"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct RuntimeManifest"},
      // The array forms: a manifest may stop after `artifact`, a policy after `download_on_missing`.
      {R"([true,"",[true],[true,17134],null])", nullptr},
      {R"([true,"",[true],[true],null,"m"])", nullptr},
      {R"([true,"",[true],[true]])", "invalid length 4, expected struct RuntimeManifest with 6 elements"},
      {R"([true,"",[true],[true],null,"m",1])", "invalid length 7, expected fewer elements in array"},
      {R"({"enabled":true,"platform":[],"policy":[true]})",
       "invalid length 0, expected struct RuntimePlatform with 1 element"},
      {R"({"enabled":true,"platform":[true],"policy":[]})",
       "invalid length 0, expected struct RuntimePolicy with 2 elements"},
      {"{\"enabled\":true," + base + R"(,"artifact":["x86","c","1","u","",0])" + "}",
       "invalid length 6, expected struct RuntimeArtifact with 7 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(read_runtime_manifest(c.text)), c.reason ? c.reason : "<ok>") << c.text;
  }

  // A manifest with enabled set to false still has to carry platform and policy. The fields left
  // out here take their defaults: empty strings, 0 and no artifact.
  auto defaults = read_runtime_manifest("{\"enabled\":false," + base + "}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->minimum_runtime_version, "");
  EXPECT_FALSE(defaults->artifact.has_value());
  EXPECT_EQ(defaults->message, "");
  EXPECT_EQ(defaults->policy.min_windows_build, 0u);
  // Reads a nested record on its own through the general reader, with both elements given, so the
  // second is taken from the array and not from its default.
  auto policy = read_json_text<RuntimePolicy>("[true, 17134]");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->download_on_missing);
  EXPECT_EQ(policy->min_windows_build, 17134u);
}

}  // namespace
}  // namespace vornw
