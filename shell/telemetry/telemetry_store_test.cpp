/*
 * Runs the telemetry store against real files in the fixture's store folder and checks both the
 * bytes written and the values read back. The early tests fix the file formats: the INI lookup,
 * exact output, defaults for incomplete entries, JSON and UTF-16 input, and damaged or unreadable
 * files. The later ones cover id issuing and the sidecar locks, using forked children or two state
 * objects as competing shells. Events carry a number `n` in their body, so a test can tell which
 * ones survived and in what order. Events held in memory belong to the process, while the queue
 * and the session are shared through the folder.
 */
#include "shell/telemetry/telemetry_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "base/clock.h"
#include "platform/file_lock.h"
#include "shell/telemetry/telemetry_state.h"
#include "testkit/support/telemetry/telemetry_test_support.h"

namespace vornw::shell {
namespace {

using nlohmann::json;
using testing::TelemetryTest;
namespace fs = std::filesystem;

// Builds an event with a fixed category and time. The INI form has no fields of its own for these
// two: they come back only if the report body carries them.
TelemetryQueuedEvent queued(std::string id, std::string name, json body, std::string url) {
  TelemetryQueuedEvent e;
  e.event_id = std::move(id);
  e.event = std::move(name);
  e.category = "telemetry";
  e.created_at = "2024-01-01 08:00:00.000";
  e.report_body = std::move(body);
  e.report_url = std::move(url);
  return e;
}

TEST(TelemetryIni, LookupRules) {
  // An absent key gives nullopt, while a key with nothing after the equals sign gives an empty
  // string. Spaces around a whole line are trimmed, but those inside the brackets belong to the
  // section name, so "[ FENWICKDATA ]" does not match. A value starts after the first equals sign
  // and keeps later ones: DATA={"a":1}=x yields {"a":1}=x.
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"[FENWICKDATA]\nGUID=abc\n", "GUID", "abc"},
      {"[fenwickdata]\r\n  guid  =  abc  \r\n", "GUID", "abc"},
      {"[ FENWICKDATA ]\nGUID=abc\n", "GUID", std::nullopt},
      {"GUID=outside\n[FENWICKDATA]\n", "GUID", std::nullopt},
      {"[FENWICKDATA]\nGUID=\n", "GUID", ""},
      {"[FENWICKDATA]\nGUID=first\nGUID=second\n", "GUID", "first"},
      {"[FENWICKDATA]\n[OTHER]\nGUID=abc\n", "GUID", std::nullopt},
      {"[FENWICKDATA]\nno equals here\nDATA={\"a\":1}=x", "DATA", "{\"a\":1}=x"},
      {"[FENWICKDATA]\nGUIDX=1\n", "GUID", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ini_get_value(c.text, c.key), c.value);
  }
}

class TelemetryStoreTest : public TelemetryTest {};

// A queued account event carrying the number `n`.
TelemetryQueuedEvent queued_event_for(int n) {
  // The number sits in the body because the body survives the INI form whole. Ids issued in one
  // process keep rising, so sorting by id also gives the order of creation.
  TelemetryQueuedEvent e = queued(issue_event_id(), "BI_ACCOUNT_PROPERTY", json{{"properties", {{"n", n}}}},
                                  "http://x/auth/report");
  e.category = "account";
  return e;
}

TEST_F(TelemetryStoreTest, FilesAreWrittenByteForByteAndRead) {
  TelemetrySession s;
  s.device_id = "0123456789abcdef0123456789abcdef";
  // A raw line break here would end the ACCID line early and turn the rest into a line of its own,
  // so each break is written as two visible characters.
  s.account_id = "line\nbreak\rhere";
  // The keys are given as b, a and expected as a, b: JSON objects sort their keys, which keeps the
  // file's bytes the same for equal content.
  s.super_properties = {{"b", 2}, {"a", "名"}};
  ASSERT_TRUE(write_user_cache(s));
  EXPECT_EQ(vornw::testing::slurp(store("usercache.db")),
            "[FENWICKDATA]\nGUID=0123456789abcdef0123456789abcdef\nACCID=line\\nbreak\\rhere\nAPPID=\n"
            "PUBPROP={\"a\":\"名\",\"b\":2}\n");
  auto back = read_user_cache();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->account_id, "line\\nbreak\\rhere");  // never turned back
  // The session never set an app id. It is still written as an empty APPID line, so it reads back
  // as an empty string and not as absent.
  EXPECT_EQ((*back)->app_id, "");
  // The INI form stores no platform; reading one implies "windows". The session id is not stored
  // either and stays absent.
  EXPECT_EQ((*back)->platform, "windows");
  EXPECT_FALSE((*back)->session_id);
  EXPECT_EQ(json((*back)->super_properties), json({{"a", "名"}, {"b", 2}}));

  // The events are queued as event-2, event-10 but stored as keys of one JSON object, which sort
  // as text: "event-10" comes before "event-2" because '1' is below '2'. Loading follows the key
  // order, not the queue order.
  PendingQueue q{queued("event-2", "a", json{{"k", "v\n"}}, "http://x/auth/report"),
                 queued("event-10", "b", json::array(), "http://x/auth/report")};
  ASSERT_TRUE(save_pending_events(q));
  EXPECT_EQ(vornw::testing::slurp(store("data.db")),
            "[FENWICKDATA]\nDATA={\"event-10\":{\"event_name\":\"b\",\"reportdata\":[],\"reporturl\":\"http://x/auth/"
            "report\"},\"event-2\":{\"event_name\":\"a\",\"reportdata\":{\"k\":\"v\\n\"},\"reporturl\":\"http://x/"
            "auth/report\"}}\n");
  auto loaded = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].event_id, "event-10");
  EXPECT_EQ((*loaded)[1].event_id, "event-2");
  // Unlike ACCID, this line feed does come back: JSON had already escaped it inside DATA, and
  // parsing the JSON restores it.
  EXPECT_EQ((*loaded)[1].report_body, json({{"k", "v\n"}}));

  // An emptied queue is still written, as an empty object, so that the delivered events do not
  // stay in the file.
  ASSERT_TRUE(save_pending_events({}));
  EXPECT_EQ(vornw::testing::slurp(store("data.db")), "[FENWICKDATA]\nDATA={}\n");
}

TEST_F(TelemetryStoreTest, LegacyEntriesGetDefaults) {
  fs::create_directories(store("").parent_path());
  // Each entry lacks something different: e1 has a name of the wrong type and no URL, e2 is not an
  // object at all, and e3 has an empty name but details inside its body.
  vornw::testing::put(
      store("data.db"),
      "[FENWICKDATA]\r\nDATA={\"e1\":{\"event_name\":5,\"reportdata\":[]},\"e2\":7,"
      "\"e3\":{\"event_name\":\"\",\"reportdata\":{\"category\":\"c\",\"client_time\":\"t\",\"result\":\"failed\"},"
      "\"reporturl\":\"http://q/auth/report\"}}\r\n");
  auto q = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 3u);
  const auto& e1 = (*q)[0];
  EXPECT_EQ(e1.event, "legacy_event");
  EXPECT_EQ(e1.category, "legacy");
  // Properties must be an object, so the array body yields an empty one, while the body itself is
  // kept as it was.
  EXPECT_EQ(e1.properties, json::object());
  EXPECT_EQ(e1.report_body, json::array());
  // With no stored URL, the settings' base URL is used with the report path appended.
  EXPECT_EQ(e1.report_url, "http://127.0.0.1:9/telemetry/auth/report");
  // The default time depends on the clock, so only its length is checked: "2024-01-01
  // 08:00:00.000" has 10 + 1 + 12 = 23 characters.
  EXPECT_EQ(e1.created_at.size(), 23u);
  EXPECT_FALSE(e1.result);
  EXPECT_EQ((*q)[1].event, "legacy_event");
  EXPECT_EQ((*q)[1].report_body, json::object());
  const auto& e3 = (*q)[2];
  // An empty string is a valid name and is kept; the "legacy_event" default is for a name that is
  // missing or not a string.
  EXPECT_EQ(e3.event, "");
  EXPECT_EQ(e3.category, "c");
  // The category, client_time and result inside the body fill the event's own fields, and the
  // whole body also serves as its properties.
  EXPECT_EQ(e3.created_at, "t");
  EXPECT_EQ(e3.result, "failed");
  EXPECT_EQ(e3.properties, e3.report_body);
  EXPECT_EQ(e3.report_url, "http://q/auth/report");
}

TEST_F(TelemetryStoreTest, JsonFormsAreReadAndTheIniFormWritten) {
  fs::create_directories(store("").parent_path());
  // The ids are deliberately out of order, z before a, to tell array order from key order. The
  // second entry also has a null result and plain numbers as properties and body, none of which
  // may make the load fail.
  vornw::testing::put(store("data.db"),
                      R"({"pending_events":[{"event_id":"z","event":"e","category":"c","created_at":"t",)"
                      R"("properties":{},"report_url":"http://u/auth/report","report_body":{"a":1}},)"
                      R"({"event_id":"a","event":"f","category":"c","created_at":"t","result":null,)"
                      R"("properties":1,"report_url":"http://u/auth/report","report_body":2}]})");
  auto q = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].event_id, "z");  // array order kept
  ASSERT_TRUE(save_pending_events(*q));
  // Saving moves the queue to the INI form, where the ids become sorted keys, so "a" now comes
  // before "z".
  EXPECT_TRUE(vornw::testing::slurp(store("data.db")).starts_with("[FENWICKDATA]\nDATA={\"a\":"));

  vornw::testing::put(store("usercache.db"),
                      R"({"session":{"app_id":"82","device_id":null,"super_properties":{"p":1},"account_properties":{}}})");
  auto s = read_user_cache();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->app_id, "82");
  EXPECT_FALSE((*s)->platform);  // the JSON form has no implied platform
  EXPECT_EQ((*s)->super_properties.size(), 1u);
}

TEST_F(TelemetryStoreTest, UserCacheFromOtherWriters) {
  fs::create_directories(store("").parent_path());
  // UTF-16 little-endian with its byte-order mark, made by iconv.
  vornw::testing::put(box_.root() / "cache.utf8", "[FENWICKDATA]\r\nGUID=abc\r\nACCID=玩家\r\nPUBPROP={\"x\":[1]}\r\n");
  // The two octal bytes are FF FE, the little-endian mark. They are written first because iconv
  // adds no mark when the target names its byte order.
  auto converted = vornw::testing::run(
      {"sh", "-c",
       "printf '\\377\\376' > '" + store("usercache.db").string() + "' && iconv -f UTF-8 -t UTF-16LE '" +
           (box_.root() / "cache.utf8").string() + "' >> '" + store("usercache.db").string() + "'"});
  ASSERT_EQ(converted.exit_code, 0);
  auto s = read_user_cache();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->device_id, "abc");
  EXPECT_EQ((*s)->account_id, "玩家");
  // There is no APPID line, so the field is absent; the next file has an empty one and gives an
  // empty string.
  EXPECT_FALSE((*s)->app_id);
  EXPECT_EQ(json((*s)->super_properties), json({{"x", {1}}}));

  vornw::testing::put(store("usercache.db"), "[FENWICKDATA]\nAPPID=\n");
  s = read_user_cache();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->app_id, "");
  EXPECT_EQ((*s)->platform, "windows");
  EXPECT_FALSE((*s)->device_id);
  EXPECT_FALSE((*s)->account_id);

  vornw::testing::put(store("usercache.db"), "[FENWICKDATA]\nOTHER=1\n");
  s = read_user_cache();
  // A file with none of the known keys is not an error: the result succeeds and the optional
  // inside it is empty.
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);

  vornw::testing::put(store("usercache.db"), "[FENWICKDATA]\nPUBPROP=[1]\n");
  s = read_user_cache();
  // PUBPROP counts as a known key even when its value is not an object, so there is a session,
  // only without properties.
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->super_properties.empty());
}

TEST_F(TelemetryStoreTest, AnUnreadableFileFailsItsReader) {
  // A missing file would read as an empty queue. A folder at that path exists but cannot be read
  // as a file, which must surface as an error.
  fs::create_directories(store("data.db"));  // a folder where the file should be
  auto q = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().starts_with("读取事件缓存失败 " + store("data.db").string() + ": ")) << q.error();
  fs::create_directories(store("usercache.db"));
  auto s = read_user_cache();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("读取用户缓存失败 ")) << s.error();
}

TEST_F(TelemetryStoreTest, ATornQueueIsSetAsideNotOverwritten) {
  ASSERT_TRUE(save_pending_events({queued("event-1", "a", json{{"k", 1}}, "http://x/auth/report")}));
  const std::string whole = vornw::testing::slurp(store("data.db"));
  // The whole text is 106 bytes, so 53 remain: the section line and a DATA value that stops inside
  // the key "reportdata". The key lookup still succeeds, and it is the JSON parse that fails.
  const std::string torn = whole.substr(0, whole.size() / 2);
  vornw::testing::put(store("data.db"), torn);

  auto q = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());
  // This save is what would have destroyed the torn text had the load left it in place.
  ASSERT_TRUE(save_pending_events({queued("event-2", "b", json::object(), "http://x/auth/report")}));
  std::vector<fs::path> aside;
  // The suffix of the new name comes from the clock, so the file is found by its prefix.
  for (const auto& entry : fs::directory_iterator(store("").parent_path()))
    if (entry.path().filename().string().starts_with("data.db.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(vornw::testing::slurp(aside[0]), torn);
  auto warned = records("芬威事件缓存无法识别，已另存并按空缓存处理。");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warning");
  EXPECT_EQ(warned[0]["details"]["set_aside_path"], aside[0].string());
}

TEST_F(TelemetryStoreTest, EventIdsStayUniqueWithinOneMillisecond) {
  // With the clock standing still, time alone would give each call the same id, so the difference
  // has to come from the issuer's own memory of past ids.
  const SystemTime frozen = SystemTime(std::chrono::milliseconds(1'700'000'000'000));
  set_clock_for_testing([&] { return frozen; });
  PendingQueue q{queued("event-1700000000005", "old", json::object(), "u")};
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(issue_event_id());
  EXPECT_EQ(ids.size(), 3u);
  const std::string next = issue_event_id(&q);
  EXPECT_FALSE(ids.count(next));
  EXPECT_NE(next, "event-1700000000005");
  // The prefix leaves the last two of the thirteen digits open, which allows ids up to 99 ms past
  // the frozen time.
  EXPECT_TRUE(next.starts_with("event-17000000000"));
  // Both reports fall in the same millisecond. Equal ids would be one key in DATA, and the second
  // report would replace the first.
  ASSERT_TRUE(enqueue_event(TelemetrySettings::from_environment(), {json{{"properties", {{"oper_type", 0}}}}, "http://x/auth/report"}));
  ASSERT_TRUE(enqueue_event(TelemetrySettings::from_environment(), {json{{"properties", {{"oper_type", 1}}}}, "http://x/auth/report"}));
  set_clock_for_testing(nullptr);
  auto loaded = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].event, "BI_ACCOUNT_PROPERTY");
  EXPECT_NE((*loaded)[0].event_id, (*loaded)[1].event_id);
}

// Two shells of two desktop sessions over the same folders queue at once:
// each read-modify-write of the queue waits for the other's, and every
// event of both is kept.
TEST_F(TelemetryStoreTest, TwoProcessesQueueingAtOnceKeepEveryEvent) {
  constexpr int kEach = 40;
  const TelemetrySettings settings = TelemetrySettings::from_environment();
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent. It leaves by _exit so that it runs neither the rest of the test nor the
    // fixture's cleanup.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        // The numbers of the two children cannot overlap: the first writes 0 to 39, the second 100
        // to 139.
        failed += enqueue_event(settings, {json{{"properties", {{"n", c * 100 + i}}}}, "http://x/auth/report"}) ? 0 : 1;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = load_pending_events(settings);
  ASSERT_TRUE(loaded) << loaded.error();
  // The sets hold distinct values, so 2 × 40 = 80 means nothing was lost. Both children start from
  // the same issuer state and may pick the same id, which would overwrite an event unless the
  // queue is checked under the lock. An event still held in a child's memory at its exit would be
  // missing too.
  std::set<int> kept;
  std::set<std::string> ids;
  for (const auto& e : *loaded) {
    kept.insert(e.report_body["properties"].value("n", -1));
    ids.insert(e.event_id);
  }
  EXPECT_EQ(kept.size(), 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach);
}

// Two shells change the session at once, each from the session it read: one
// logs in, the other adds a public property. usercache.db is read, changed
// and written under its lock, so that both changes stay.
TEST_F(TelemetryStoreTest, TwoShellsChangingTheSessionKeepBothChanges) {
  TelemetrySession start;
  start.session_id = "s";
  start.device_id = "0123456789abcdef0123456789abcdef";
  start.super_properties = {{"kept", 1}};
  ASSERT_TRUE(write_user_cache(start));
  TelemetryState first, second;
  // Both states get the same starting session, as if each shell had read the file before the other
  // changed it.
  for (TelemetryState* state : {&first, &second}) {
    ASSERT_TRUE(state->with_data([&](TelemetrySession& s) { s = start; }));
  }
  TelemetrySession logged_in = start;
  logged_in.account_id = "account-1";
  TelemetrySession with_property = start;
  with_property.super_properties["added"] = "yes";
  // The order matters: `logged_in` knows nothing of "added", so writing it whole over the file
  // would drop the property just saved.
  ASSERT_TRUE(save_telemetry_state(second, with_property));
  ASSERT_TRUE(save_telemetry_state(first, logged_in));
  auto stored = read_user_cache();
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error());
  EXPECT_EQ((*stored)->account_id, "account-1");
  EXPECT_EQ((*stored)->super_properties, (json::object_t{{"added", "yes"}, {"kept", 1}}));
  EXPECT_EQ((*stored)->device_id, start.device_id);
}

// A second shell stopped (SIGSTOP, a debugger) while it holds the queue's
// lock costs a queueing shell one short wait per event, and loses nothing:
// the events are held in memory and join the queue, in their order, at the
// first write once the lock is free.
TEST_F(TelemetryStoreTest, AQueueLockHeldByAStoppedShellCostsAShortWaitAndLosesNothing) {
  const TelemetrySettings settings = TelemetrySettings::from_environment();
  // Event 0 reaches the file before the lock is taken; events 1 to 3 meet the held lock.
  ASSERT_TRUE(enqueue_event(settings, {json{{"properties", {{"n", 0}}}}, "http://x/auth/report"}));
  auto file = telemetry_cache_dir();
  ASSERT_TRUE(file);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = platform::lock_sidecar(*file / "data.db");
    // The byte is sent after the lock attempt and before the stop, so the parent's read returns
    // only once the outcome is known. A stopped process keeps its locks.
    [[maybe_unused]] const ssize_t n = ::write(ready[1], lock ? "1" : "0", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, '1');
  // With the default wait of 500 ms the three blocked calls take about 1.5 s, well under the limit
  // of 6 s checked below.
  const auto start = std::chrono::steady_clock::now();
  // An account report that could not be sent, as the commands queue it.
  ASSERT_TRUE(enqueue_event(settings, {json{{"properties", {{"n", 1}}}}, "http://x/auth/report"}));
  for (int n = 2; n <= 3; ++n) {
    bool held = false;
    // Holding an event counts as success; `held` is the caller's sign that it is not on disk yet.
    auto queued = queue_events(settings, {queued_event_for(n)}, &held);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_TRUE(held);
  }
  // Three short waits, not three of the shared stores' ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(held_events().size(), 3u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The holder has been killed and reaped, so its lock is gone. The flag starts as true to show
  // that a normal write clears it.
  bool held = true;
  ASSERT_TRUE(queue_events(settings, {queued_event_for(4)}, &held));
  EXPECT_FALSE(held);
  EXPECT_TRUE(held_events().empty());
  auto loaded = load_pending_events(settings);
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<int> order;
  for (const auto& e : *loaded) order.push_back(e.report_body["properties"].value("n", -1));
  // The held events 1 to 3 joined behind event 0 before event 4 was appended.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A flush takes the events out of the queue under its lock: a second flush
// meanwhile finds none to post, and the events that failed go back in their
// old order, ahead of those queued while they were in flight.
TEST_F(TelemetryStoreTest, EventsInFlightAreTakenOnceAndPutBackAhead) {
  const TelemetrySettings settings = TelemetrySettings::from_environment();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(queue_events(settings, {queued_event_for(n)}));
  auto first = take_pending_events(settings);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 3u);
  // An empty take is a success, not an error: the first caller now owns the events, and the file
  // holds none.
  auto second = take_pending_events(settings);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->empty());
  ASSERT_TRUE(queue_events(settings, {queued_event_for(10)}));
  // Removes n = 1, leaving 0 and 2 to go back.
  first->erase(first->begin() + 1);  // delivered
  auto put = put_back_events(settings, std::move(*first));
  ASSERT_TRUE(put) << put.error();
  // The returned length covers the whole queue: two events put back plus event 10, queued
  // meanwhile.
  EXPECT_EQ(*put, 3u);
  auto loaded = load_pending_events(settings);
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<int> order;
  for (const auto& e : *loaded) order.push_back(e.report_body["properties"].value("n", -1));
  EXPECT_EQ(order, (std::vector<int>{0, 2, 10}));
}

}  // namespace
}  // namespace vornw::shell
