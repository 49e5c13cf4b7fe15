/*
 * Tests the update check from its number and XML parsers up to both commands, against a service
 * double that plays the four mirrors. The fixture points the settings at that double and at a
 * temporary directory; a case then writes a local version file, sets up the mirrors' files, sends
 * a command with a JSON argument and compares the reply, the files asked for and the events. The
 * last test stands apart: it runs two threads and reads Linux's `/proc` to show that one user of
 * the state holds the other back.
 */
#include "shell/game_update/game_update_check.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <fstream>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/support/command_set/answer_for_testing.h"
#include "testkit/events/recording_event_sink.h"
#include "testkit/services/harness.h"

using namespace vornw::shell;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One element closes itself and the other has its own end tag, so each configuration exercises
// both forms. `extra` lands inside the root element, as the scanner's nesting check requires of
// further elements that follow the same pattern.
std::string cfg(int inner, const std::string& version, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<UpdateCfg><ClientVersion Value=\"" + version + "\"/><InnerVersion Value=\"" +
         std::to_string(inner) + "\"></InnerVersion>" + extra + "</UpdateCfg>";
}

class GameUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    GameUpdateSettings& s = *settings_;
    // Settings count mirrors from 0 and the double counts from 1: `mirrors[2]` is `/mirror3`.
    for (int i = 0; i < 4; ++i) s.mirrors[i] = services_.http_url("/mirror" + std::to_string(i + 1));
    // The slash at the end is needed because the check appends the game id directly to this text;
    // without it game 82 would be looked up in `root82`.
    s.local_root_base = (dir_.path() / "root").string() + "/";
    s.temp_base = (dir_.path() / "temp").string() + "/";
    // A request that hangs fails the test after 5 seconds instead of the default 30.
    s.request_timeout = 5s;
  }

  void local_version(int inner, const std::string& version = "1.0.0", const std::string& game = "82") {
    const auto file = dir_.path() / "root" / game / "Config" / "PlatformFileList.xml";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a check reads it. A second call for the same game replaces the first file.
    std::ofstream(file) << "<FileList><Files><Version Value=\"" << version << "\"/><InnerVersion Value=\"" << inner
                        << "\"/></Files></FileList>";
  }
  void mirrors(const json& section) { services_.set_scenario({{"update_mirrors", section}}); }
  // The files asked for since the last call.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    const auto journal = services_.journal("update_mirrors");
    // Moves the mark to the journal's present length and takes the old mark as the start. With 3
    // entries seen before and 8 now, the entries at index 3 to 7 are returned.
    const std::size_t from = std::exchange(journal_seen_, journal.size());
    for (std::size_t i = from; i < journal.size(); ++i) {
      const auto& e = journal[i];
      out.push_back(std::to_string(e["mirror"].get<int>()) + "/" + e["file"].get<std::string>());
    }
    return out;
  }
  // The body of game_update_check or game_update_cancel with its argument
  // read as the dispatcher reads it: (resolved, the reply's or the error's JSON text).
  std::pair<bool, std::string> call(const std::string& name, json payload) {
    vornw::testing::CommandAnswer answer;
    // Every name but "game_update_check" runs the cancel. Both commands work on the fixture's one
    // state and sink, so a later call sees what an earlier one left.
    if (name == "game_update_check") {
      answer = vornw::testing::answer_with<vornw::CheckUpdateRequest>(
          name, "request", payload,
          [&](const vornw::CheckUpdateRequest& r) { return game_update_check(*settings_, sink_, *state_, r); });
    } else {
      answer = vornw::testing::answer_with<vornw::CancelUpdateRequest>(
          name, "request", payload,
          [&](const vornw::CancelUpdateRequest& r) { return game_update_cancel(sink_, *state_, r); });
    }
    return {answer.ok, answer.text};
  }
  // The events sent so far: {name, payload}, each sent to every window.
  std::vector<json> events() {
    // Reading the list does not clear it: a test with several calls looks at the last entry. The
    // target is checked here so that no test has to do it.
    std::vector<json> out;
    for (const auto& sent : sink_.events()) {
      EXPECT_EQ(sent.target, EventTarget::all) << sent.name;
      out.push_back({{"name", sent.name}, {"payload", json::parse(sent.json_text)}});
    }
    return out;
  }

  // Must stay above `services_`, which is built from its path. Members are destroyed in reverse
  // order, so the double goes before its directory does.
  vornw::testkit::TempDir dir_;
  vornw::testkit::ServicesDouble services_{dir_.path() / "services", json::object()};
  std::shared_ptr<GameUpdateState> state_ = std::make_shared<GameUpdateState>();
  std::shared_ptr<GameUpdateSettings> settings_ = std::make_shared<GameUpdateSettings>();
  vornw::testkit::RecordingEventSink sink_;
  std::size_t journal_seen_ = 0;
};

}  // namespace

TEST(GameUpdateXml, IntegerValues) {
  // The lowest value is written as `-2147483647 - 1` because C++ applies the minus sign to a
  // literal that is already too large for int. The entries around it test both sides of the 32-bit
  // limit.
  const std::pair<const char*, int> cases[] = {{"+12", 12},         {"-3", -3}, {"12a", 0},         {"", 0},
                                               {"99999999999", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
                                               {"2147483648", 0},   {" 1", 0},  {"+", 0}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_inner_version(text), value) << text;
}

TEST(GameUpdateXml, ValuesRawAtAnyDepthLastWins) {
  // Four elements bear the wanted name but two count: one sits in a comment and one has `value` in
  // lower case. The unquoted `x=y` must not keep the scan from the `Value` after it. Both matches
  // come back in order; letting the last one win is the callers' work.
  auto values = read_xml_values(
      R"(<?xml version="1.0"?><!-- <InnerVersion Value="9"/> --><A><B><InnerVersion value="7"/>)"
      R"(<InnerVersion Value="1"/><C><InnerVersion x=y Value='3&amp;4'>text</InnerVersion></C></B></A>)",
      {"InnerVersion"});
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(*values, (std::vector<std::pair<std::string, std::string>>{{"InnerVersion", "1"}, {"InnerVersion", "3&amp;4"}}));
  // Each text breaks one rule: `B` still open when `A` closes, `A` never closed, a tag without
  // `>`, and an end tag with the wrong name.
  for (const char* bad : {"<A><B></A>", "<A>", "<A", "<A></B>"})
    EXPECT_TRUE(read_xml_values(bad, {"A"}).error().starts_with("XML解析错误: ")) << bad;
}

TEST_F(GameUpdateCheck, DirectFileFirstMirrorOfThePair) {
  local_version(5, "1.0.5");
  mirrors({{"mirror3", {{"UpdateCfg.xml", cfg(6, "1.0.6", "<TelecomURL Value=\"http://t1\"/><TelecomURL Value=\"http://t2\"/>"
                                                          "<NetcomURL Value=\"http://n1\"/>")}}}});
  auto reply = call("game_update_check", {{"request", {{"game_id", "82"}}}});
  ASSERT_TRUE(reply.first) << reply.second;
  auto result = json::parse(reply.second);
  // Only mirror 3 has the file. Without a source the pair is mirrors 1 and 3, so mirror 1 is asked
  // first and mirror 2 not at all.
  EXPECT_EQ(asked(), (std::vector<std::string>{"1/UpdateCfg.xml", "3/UpdateCfg.xml"}));
  EXPECT_EQ(result["version"], (json{{"local_version", "1.0.5"}, {"local_inner_version", 5}, {"server_version", "1.0.6"},
                                     {"server_inner_version", 6}, {"needs_update", true}}));
  // Of the two telecom addresses the first is used, and the fallback is mirror 1 although mirror 3
  // answered.
  EXPECT_EQ(result["server"], (json{{"telecom_url", "http://t1"}, {"netcom_url", "http://n1"},
                                    {"fallback_url", services_.http_url("/mirror1")}, {"active_source", "auto"}}));
  EXPECT_EQ(result["reason"], "发现新版本 1.0.6，点击更新后启动游戏");
  EXPECT_EQ(result["manifest"]["package_id"], "82-v6");
  EXPECT_EQ(result["manifest"]["download_url"], "http://t1/Platform/Client/");
  EXPECT_EQ(result["manifest"]["kind"], "delta");
  EXPECT_EQ(result["manifest"]["release_notes"], json::array({"版本更新"}));
  // Compared as text because a parsed object sorts its keys and would hide the order in which the
  // reply's fields are written.
  EXPECT_EQ(reply.second.find(R"({"game_id":"82","version":{)"), 0u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // Both sides have sorted keys, so field order plays no part here, but an additional or absent
  // field would show.
  EXPECT_EQ(sent[0]["payload"].dump(),
            json({{"game_id", "82"}, {"server", result["server"]}, {"state", "update_available"}, {"version", result["version"]}})
                .dump());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "temp" / "82" / "UpdateCfg.xml"));
}

TEST_F(GameUpdateCheck, NumberedFiles) {
  struct Case {
    const char* name;
    int local;
    json section;
    std::string source;
    std::vector<std::string> asked;
    std::string outcome;  // server version, or the rejection
    // High enough that only the case which sets its own limit reaches it.
    std::uint32_t limit = 1000;
  };
  // The lists of requests carry the point. Each begins with the plain file on both mirrors of the
  // pair, then walks up from the local number to the first missing file. File 5 alone does not
  // satisfy a mirror, so the next one is tried. From local 0 the walk begins with the plain name,
  // which is missing again, so `UpdateCfg_1.xml` on mirror 4 is never asked for. With the limit at
  // 3, file 8 exists but is not requested.
  const std::vector<Case> cases = {
      {"5 and 6 on the first mirror", 5,
       {{"mirror1", {{"UpdateCfg_5.xml", cfg(5, "five")}, {"UpdateCfg_6.xml", cfg(6, "six")}}}}, "auto",
       {"1/UpdateCfg.xml", "3/UpdateCfg.xml", "1/UpdateCfg_5.xml", "1/UpdateCfg_6.xml", "1/UpdateCfg_7.xml"}, "six"},
      {"only 5 anywhere", 5,
       {{"mirror1", {{"UpdateCfg_5.xml", cfg(5, "five")}}}, {"mirror3", {{"UpdateCfg_5.xml", cfg(5, "five")}}}}, "auto",
       {"1/UpdateCfg.xml", "3/UpdateCfg.xml", "1/UpdateCfg_5.xml", "1/UpdateCfg_6.xml", "3/UpdateCfg_5.xml",
        "3/UpdateCfg_6.xml"},
       "检查更新失败: 所有下载方式都失败"},
      {"inner version 0 starts with the plain name", 0, {{"mirror4", {{"UpdateCfg_1.xml", cfg(1, "one")}}}}, "netcom",
       {"3/UpdateCfg.xml", "4/UpdateCfg.xml", "3/UpdateCfg.xml", "4/UpdateCfg.xml"}, "检查更新失败: 所有下载方式都失败"},
      // A mirror with more numbered files than the bound: the walk stops at the bound.
      {"the bound ends the walk", 5,
       {{"mirror1", {{"UpdateCfg_5.xml", cfg(5, "five")}, {"UpdateCfg_6.xml", cfg(6, "six")},
                     {"UpdateCfg_7.xml", cfg(7, "seven")}, {"UpdateCfg_8.xml", cfg(8, "eight")}}}},
       "auto", {"1/UpdateCfg.xml", "3/UpdateCfg.xml", "1/UpdateCfg_5.xml", "1/UpdateCfg_6.xml", "1/UpdateCfg_7.xml"},
       "seven", 3},
  };
  // The cases share one fixture, so limit, local file and mirrors are set anew each round, and
  // `asked()` returns this round's requests only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_->numbered_limit = c.limit;
    local_version(c.local);
    mirrors(c.section);
    auto reply = call("game_update_check", {{"request", {{"game_id", "82"}, {"source_override", c.source}}}});
    EXPECT_EQ(asked(), c.asked);
    // An outcome that begins this way is the whole rejection text, expected as a JSON string; any
    // other is the server version.
    if (c.outcome.starts_with("检查")) {
      EXPECT_EQ(reply, (std::pair<bool, std::string>{false, json(c.outcome).dump()}));
    } else {
      ASSERT_TRUE(reply.first) << reply.second;
      EXPECT_EQ(json::parse(reply.second)["version"]["server_version"], c.outcome);
    }
  }
}

TEST_F(GameUpdateCheck, NoUpdateNoManifestAndCancel) {
  // Game 83 has no local file and so counts as number 0. Mirror 3 also offers 0, which is not
  // greater, so there is no update although the texts "0.0.0" and "9.9" differ. Mirror 4's number
  // 9 would be an update, so the result also shows that the search ended at mirror 3.
  mirrors({{"mirror3", {{"UpdateCfg.xml", cfg(0, "9.9")}}}, {"mirror4", {{"UpdateCfg.xml", cfg(9, "x")}}}});
  auto reply = call("game_update_check", {{"request", {{"game_id", "83"}, {"source_override", "netcom"}}}});
  ASSERT_TRUE(reply.first) << reply.second;
  auto result = json::parse(reply.second);
  EXPECT_FALSE(result.contains("manifest"));
  EXPECT_EQ(result["reason"], "已是最新版本");
  EXPECT_EQ(result["version"]["local_version"], "0.0.0");
  EXPECT_EQ(result["server"]["fallback_url"], services_.http_url("/mirror3"));
  EXPECT_EQ(result["server"]["active_source"], "netcom");
  EXPECT_EQ(result["server"]["telecom_url"], "");
  EXPECT_EQ(events().back()["payload"]["state"], "no_update");

  // Cancelling a game that was never checked succeeds and reports idle, but must not leave an
  // entry in the map.
  EXPECT_EQ(call("game_update_cancel", {{"request", {{"game_id", "nobody"}}}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(events().back()["payload"], (json{{"game_id", "nobody"}, {"state", "idle"}}));
  EXPECT_FALSE(state_->with_data([](GameUpdateMap& m) { return m.contains("nobody"); }).value());

  EXPECT_EQ(call("game_update_check", {{"request", {{"game_id", "../82"}}}}),
            (std::pair<bool, std::string>{false, "\"游戏 ID 不能用作目录名: ../82\""}));
  EXPECT_EQ(call("game_update_check", {{"request", {{"game_id", "82"}, {"source_override", "cdn"}}}}).first, false);
  // Has to come after the other uses of the state, since both commands fail from here on. The
  // check still downloads and parses its file and fails only when it stores the outcome.
  state_->break_lock_for_testing();
  EXPECT_EQ(call("game_update_cancel", {{"request", {{"game_id", "83"}}}}).second, "\"GameUpdate 状态锁已损坏。\"");
  EXPECT_EQ(call("game_update_check", {{"request", {{"game_id", "83"}, {"source_override", "netcom"}}}}).second,
            "\"GameUpdate 状态锁已损坏。\"");
}

TEST_F(GameUpdateCheck, DownloadErrors) {
  mirrors(json::object());
  const auto target = dir_.path() / "dl" / "UpdateCfg.xml";
  // The double has no files in this scenario, so the address is answered with a 404, and the error
  // carries the status line without its "HTTP/" part.
  EXPECT_EQ(download_update_file(services_.http_url("/mirror1/Platform/Client/Config/UpdateCfg.xml"), target, 5s).error(),
            "HTTP错误: 404 Not Found");
  // Nothing is expected to listen on this port, so the connection fails before any status line and
  // the message is the download error, not the reading error.
  EXPECT_TRUE(download_update_file("http://127.0.0.1:1/x", target, 5s).error().starts_with("下载失败: "));
  // Neither failure may leave a file behind; its absence then serves as the unreadable
  // configuration on the next line.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(parse_update_config(target).error().starts_with("读取配置文件失败: "));
}

// What the thread `tid` of this process is doing: the number of the system
// call it is blocked in, or -1 while it runs (or is gone).
long blocked_in_syscall(pid_t tid) {
  // For a blocked thread the line starts with the system call's number. For a running one it holds
  // the word "running", which does not parse as a number and so gives -1.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// While one user holds the state, another waits: the second one's edit starts
// only once the first has let go. The second user is seen either inside (no
// lock held it back) or asleep on the lock's futex, whatever the machine's
// load, so the test fails without the lock every time.
TEST(GameUpdateState, ASecondUserWaitsForTheFirst) {
  GameUpdateState state;
  std::atomic<bool> holding{false}, release{false}, second_inside{false};
  std::atomic<pid_t> second_tid{0};
  std::thread first([&] {
    (void)state.with_data([&](GameUpdateState::Map& m) {
      // Set inside the callback, so the second thread starts only when the state is certainly
      // held.
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The edit comes after the wait, so a second user let in too early would not find it.
      m["82"].update_available = true;
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([&] {
    // The kernel's own thread id, which is what `/proc/self/task` lists; `std::thread::id` would
    // not do. Until it is set, 0 means that the thread has not got this far.
    second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)state.with_data([&](GameUpdateState::Map& m) {
      second_inside = true;
      EXPECT_TRUE(m["82"].update_available);  // the first one's edit is complete
    });
  });
  while (second_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Bounds the polling: if the second thread neither gets in nor sleeps on a futex, the test fails
  // after 30 seconds instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!second_inside && blocked_in_syscall(second_tid) != SYS_futex &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Checked while the first user still holds the state; after the release the second may enter at
  // any moment.
  EXPECT_FALSE(second_inside);
  EXPECT_EQ(blocked_in_syscall(second_tid), SYS_futex) << "the second user neither waits on the lock nor got in";
  // Must come before the joins: the first thread loops until this is set and the second waits for
  // the first, so joining earlier would never return.
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(second_inside);
}
