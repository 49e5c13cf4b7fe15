// The game launch end to end: runtime_launch_game through the dispatcher, the
// launch chain with the updater double (testkit/launcher) and the game client
// double (testkit/ardent) as real processes, with shrunk intervals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "platform/process.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_launch/commands.h"
#include "shell/game_launch/launch_chain.h"
#include "shell/game_launch/launch_command.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/install_dir_resolver.h"
#include "shell/game_runtime/process_probe.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "testkit/support/game_runtime/signed_programs_for_testing.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "shell/signature_probe/game_program.h"
#include "platform/secret_settings.h"
#include "testkit/events/recording_event_sink.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = runtime_testing;
using nlohmann::json;
using namespace std::chrono_literals;

// The program a client double's start line names, without the mark of a
// removed name.
fs::path running_image(const json& start) {
  std::string exe = start["exe"].get<std::string>();
  // The suffix is ten characters long, a space and "(deleted)", which Linux adds to the executable
  // link of a process whose file has been unlinked. "/g/Ardent.exe (deleted)" becomes
  // "/g/Ardent.exe"; a name without the suffix is returned as it is.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

// The buffer has room for the longest digest OpenSSL knows, so only the first length bytes count:
// 32 for SHA-256, which gives 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return vornw::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Each test gets its own sandbox, game folder and runtime state. The doubles are separate
// processes, so tests steer them through scenario files and learn what they did from journal
// files. What the shell did is read from the stored record, the published events and the log.
class LaunchFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The publish interval is longer than the poll interval, so a test can tell a record published
    // per interval from one published per probe. The bounds in WaitsForBothUpdatersBeforeTheStart
    // are worked out from these two values.
    RuntimeTimings t = rt::fast_timings();
    t.updater_wait_poll = 50ms;
    t.updater_wait_publish = 160ms;
    // These switches are set through free functions and outlive a fixture, so both are put back
    // before anything here can depend on them.
    set_update_cache_broken_for_testing(false);
    set_process_list_error_for_testing(std::nullopt);
    fs::create_directories(game_ / "Config");
    // All three programs are signed here, so a test that wants a refusal has to replace one of
    // them itself.
    publisher_.sign(VORNW_LAUNCHER_DOUBLE, game_ / "launcher.exe");
    publisher_.sign(VORNW_ARDENT_DOUBLE, game_ / "Ardent.exe");
    publisher_.sign(VORNW_ARDENT_DOUBLE, game_ / "Ardent_alt.exe");
    // Each variable names a file in the sandbox root called after the variable itself, which is
    // how the scenario writers and journal readers find the same files. They are set before any
    // launch because a child process gets its environment when it starts.
    for (const char* name : {"VORNW_LAUNCHER_SCENARIO", "VORNW_LAUNCHER_JOURNAL", "VORNW_ARDENT_SCENARIO",
                             "VORNW_ARDENT_JOURNAL"}) {
      ::setenv(name, (sandbox_.root() / (std::string(name) + ".json")).c_str(), 1);
    }
    // The app is given the same state object the test holds, so record() sees what the launch
    // chain stores. The shrunk timings and the test publisher's probe go in the same way, in place
    // of values meant for real use.
    framework::Builder builder;
    builder.manage(state_);
    builder.manage(game_delivery_state_new());
    builder.manage(t);
    builder.manage(publisher_.probe());
    app_ = *builder.build_headless_for_testing();
    add_game_launch_commands(commands_, resolver_);
  }
  // The order matters: clients are killed first, then the record is given time to end, then the
  // updaters time to leave. The environment and the saved update success are cleared only after
  // that, when nothing from this test should still be using them.
  void TearDown() override {
    // Clients still running (started, never ended) are stopped.
    std::set<int> running;
    // A start line adds the pid and any other line for that pid removes it, so what is left are
    // the clients whose last journal line is their start.
    for (const auto& line : ardent_journal()) {
      const int pid = line["pid"].get<int>();
      if (line.value("event", "") == "start") running.insert(pid); else running.erase(pid);
    }
    for (const int pid : running) ::kill(pid, SIGKILL);
    // This has to come before the waits below. They count an unreadable process list as "still
    // running", so a forced error left in place would use up the full five seconds.
    set_process_list_error_for_testing(std::nullopt);
    wait_until([this] { return settled(); }, 5s);
    wait_until([] { return !process_running("launcher.exe").value_or(true) &&
                           !process_running("launcher.old.exe").value_or(true); }, 5s);
    (void)forget_update_success("82");
    for (const char* name : {"VORNW_LAUNCHER_SCENARIO", "VORNW_LAUNCHER_JOURNAL", "VORNW_ARDENT_SCENARIO",
                             "VORNW_ARDENT_JOURNAL"}) {
      ::unsetenv(name);
    }
  }

  void launcher_scenario(const json& s) { write_env_file("VORNW_LAUNCHER_SCENARIO", s.dump()); }
  void ardent_scenario(const json& s) { write_env_file("VORNW_ARDENT_SCENARIO", s.dump()); }
  void write_env_file(const char* name, const std::string& text) { sandbox_.write(std::string(name) + ".json", text); }

  // Journals hold one JSON value per line. Tests rely on a double that never ran giving an empty
  // list here; a line that is not whole JSON makes parse throw.
  static std::vector<json> lines(const fs::path& path) {
    std::vector<json> out;
    std::istringstream in(rt::LoggedSandbox::read(path));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // An empty event name selects every line. Otherwise only lines whose "event" equals it are kept,
  // in the order they were written.
  std::vector<json> ardent_journal(const std::string& event = "") const {
    std::vector<json> out;
    for (auto& l : lines(sandbox_.root() / "VORNW_ARDENT_JOURNAL.json"))
      if (event.empty() || l.value("event", "") == event) out.push_back(l);
    return out;
  }

  // The condition is tried before the first sleep and once more after the deadline, so it runs at
  // least once even with a zero limit, and a change during the last 10 ms sleep still counts. The
  // steady clock keeps the limit unaffected by changes to the system time.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // A failed read gives a blank record instead of an error. Code that must tell the two apart, as
  // settled() does, has to call runtime_process_get itself.
  RuntimeProcessState record() { return runtime_process_get(*state_, {"82"}).value_or(RuntimeProcessState{}); }
  // The record has ended and its last change has been published.
  bool ended_and_published() {
    // Waiting for the record alone is not enough for a test that goes on to compare events_: the
    // final status may be stored while its event is still to come. The last published status must
    // therefore match the stored one.
    if (!settled()) return false;
    const auto statuses = events_.statuses();
    return !statuses.empty() && statuses.back() == record().status;
  }
  bool settled() {
    if (!runtime_process_get(*state_, {"82"})) return true;  // a broken lock: nothing more is stored
    // These three are the states in which no launch is under way; "checking_update", "launching"
    // and "running" all keep the waits going.
    const auto s = record().status;
    return s == "idle" || s == "crashed" || s == "exited";
  }

  // Sends the request through the dispatcher as the main window would and turns the asynchronous
  // answer into a return value: the success flag and the reply text.
  std::pair<bool, std::string> call(const LaunchGameRequest& request) {
    // The promise is shared with the responder, so an answer that arrives after the 20 second
    // timeout below still has a live object to write to.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    framework::Responder responder([promise](bool ok, std::string text) { promise->set_value({ok, text}); },
                                   "Command was dropped");
    framework::Invocation inv{"runtime_launch_game", framework::Payload{json{{"request", to_json_value(request)}}},
                              app_.caller_for_testing("main", "vornw://localhost/index.html", true), responder};
    EXPECT_TRUE(commands_.invoke(std::move(inv)));
    // Taking the future after the invoke is fine even if the command has already answered, since
    // the promise keeps the value until it is asked for.
    auto future = promise->get_future();
    if (future.wait_for(20s) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }
  static LaunchGameRequest request(std::optional<LegacyLaunchContext> legacy = std::nullopt) {
    return rt::launch_request(std::move(legacy));
  }
  // The token and the guid show up again in the client's arguments, as "tok-secret" and
  // "PARAM3=g", which is what CachedSuccessStartsTheClientWithItsArguments compares.
  static LegacyLaunchContext with_token() {
    LegacyLaunchContext ctx;
    ctx.token = "tok-secret";
    ctx.server_index = 7;
    ctx.server_guid = "g";
    return ctx;
  }
  // Builds the job for tests that call run_launch_chain directly. The folder and program are
  // filled in by hand, so neither the command nor the folder resolution takes part. With the
  // default, the chain goes to the client without an update check.
  LaunchJob job(bool skip_update_check = true) {
    return LaunchJob{request(with_token()), game_, game_ / "Ardent.exe", skip_update_check};
  }
  // Tests that skip the command must call this before each run of the chain, because the record it
  // would work on is otherwise absent or left over from the previous run. It also takes a record
  // that ended as crashed or exited back to "launching".
  void store_first_record() {
    RuntimeProcessState first;
    first.game_id = "82";
    first.status = "launching";
    ASSERT_TRUE(store_runtime_state(*state_, first));
  }
  // The details of the last log line with this message.
  json details_of(const std::string& category, const std::string& message) {
    // Later matches overwrite earlier ones, so after several launches this is the newest. If
    // nothing matched, the value stays null and the test fails with the message it was looking
    // for.
    json found;
    for (const auto& e : sandbox_.entries(category))
      if (e.value("message", "") == message) found = e["details"];
    EXPECT_FALSE(found.is_null()) << message;
    return found;
  }
  json ready_line() { return details_of("runtime.version_check", "游戏版本准备完成，准备启动游戏。"); }
  std::vector<std::string> update_messages() {
    std::vector<std::string> out;
    // A payload without a message adds an empty string, so positions here line up with those in
    // events_.payloads().
    for (const auto& p : events_.payloads()) out.push_back(p.value("update_message", ""));
    return out;
  }

  // The sandbox is declared first because the publisher and the game folder take their paths from
  // it while they are being constructed. Members are destroyed in reverse order, so it also
  // outlives them.
  rt::LoggedSandbox sandbox_;
  rt::TestPublisher publisher_{sandbox_.root() / "pki"};
  rt::RuntimeEvents events_;
  fs::path game_ = sandbox_.root() / "game";
  std::shared_ptr<LegacyRuntimeState> state_ = std::make_shared<LegacyRuntimeState>();
  framework::App app_;
  framework::Dispatcher commands_;
  // This resolver answers with the game folder whatever it is asked and checks no signature. Tests
  // about resolution and its cache use the shell's own resolver through LaunchChecks.
  InstallDirResolver resolver_{[this](const SignatureProbeSettings&) -> std::optional<fs::path> { return game_; },
                               unresolved_install_dir().not_found};
};

// A program named like the updater but lying outside the game folder (a copy
// of sleep) is none of the game's: the launch does not wait for it.
TEST_F(LaunchFlow, AnUpdaterNameOutsideTheGameFolderDoesNotHoldTheLaunch) {
  const fs::path stranger = sandbox_.root() / "elsewhere" / "launcher.exe";
  fs::create_directories(stranger.parent_path());
  fs::copy_file("/bin/sleep", stranger);
  platform::ProcessOptions options;
  options.program = stranger;
  options.args = {"60"};
  options.capture_output = false;
  auto sleeper = platform::start_process(options);
  ASSERT_TRUE(sleeper);
  // The sleeper must be visible in the process list before the launch begins, or the test could
  // pass just because the probe ran too early. An unreadable list counts as "not seen" here, the
  // opposite of the choice in TearDown.
  ASSERT_TRUE(wait_until([] { return process_running("launcher.exe").value_or(false); }, 5s));
  ardent_scenario({{"run_ms", 50}, {"exit", 0}});
  store_first_record();
  // The chain runs on its own thread so the test can give up after 10 seconds. If the chain did
  // wait for the sleeper, killing it then lets the join finish well before its 60 seconds are
  // over.
  std::thread chain([this] { run_launch_chain(app_, state_, job(true)); });
  const bool ended = wait_until([this] { return record().status == "exited"; }, 10s);
  (*sleeper)->kill();
  (*sleeper)->wait();
  chain.join();
  EXPECT_TRUE(ended) << record().status;
  // The waiting messages all begin with this word and a space, so the prefix covers both the one
  // naming two updaters and the one naming a single updater.
  for (const auto& m : update_messages()) EXPECT_FALSE(m.starts_with("等待 ")) << m;
  EXPECT_EQ(ardent_journal("start").size(), 1u);
}

// An exception on the launch thread ends the record as crashed with 2503 and
// its text, so the next launch is not refused for good.
TEST_F(LaunchFlow, AnExceptionInTheChainEndsTheRecordAsCrashed) {
  // The hook ignores its argument and throws at the first point where the chain calls it. The
  // exception must end inside run_launch_chain; if it escaped, the test would fail before reaching
  // its checks.
  set_launch_chain_hook_for_testing([](std::string_view) { throw std::runtime_error("参数准备时出错"); });
  store_first_record();
  run_launch_chain(app_, state_, job(true));
  // The hook is set through a free function, so it is removed before the checks: a failing ASSERT
  // leaves the test early and would hand the throwing hook to later tests.
  set_launch_chain_hook_for_testing(nullptr);
  const auto r = record();
  EXPECT_EQ(r.status, "crashed");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 2503);
  EXPECT_EQ(r.error->name, "RUNTIME_LAUNCH_FAILED");
  EXPECT_EQ(r.error->message, "参数准备时出错");
  EXPECT_EQ(events_.statuses().back(), "crashed");
  EXPECT_TRUE(ardent_journal("start").empty());
}

// With an update success already saved, the command answers "launching" at 100 percent without
// running the updater. The test then follows the one client from its arguments, folder and
// environment to the published events.
TEST_F(LaunchFlow, CachedSuccessStartsTheClientWithItsArguments) {
  // The shell holds every secret setting; the client is given none of them.
  for (std::string_view name : platform::kSecretSettings) ::setenv(std::string(name).c_str(), "shell-secret", 1);
  sandbox_.write("program/VornLogin.ini", "[Login]\r\nTicket=t\r\n");
  ardent_scenario({{"run_ms", 100}, {"exit", 0}});
  save_update_success("82", game_, "up_to_date");
  LegacyLaunchContext ctx = with_token();
  ctx.source_type = "VornLogin";
  // This extension is what makes the launch pick Ardent_alt.exe over Ardent.exe, as the expected
  // image and first argument below show.
  ctx.exec_ext = "alt";
  auto [ok, reply] = call(request(ctx));
  ASSERT_TRUE(ok) << reply;
  const json answer = json::parse(reply);
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(answer["process"]["status"], "launching");
  EXPECT_EQ(answer["process"]["update_progress_rate"], 100.0);

  ASSERT_TRUE(wait_until([this] { return ended_and_published(); }, 10s)) << record().status;
  EXPECT_EQ(record().exit_code, 0);
  // "launching" comes twice: first for the accepted request, then again once the client has a pid.
  // The payload checks below depend on these positions: index 1 carries the pid and index 2 the
  // start time.
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"launching", "launching", "running", "exited"}));
  const auto payloads = events_.payloads();
  const auto starts = ardent_journal("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(payloads[1]["pid"], starts[0]["pid"]);
  EXPECT_FALSE(payloads[1].contains("update_message"));
  EXPECT_TRUE(payloads[2].contains("started_at"));
  // The client, run as root, runs from its checked copy in the shell's own
  // folder of the game folder's copies, under its own name.
  EXPECT_EQ(running_image(starts[0]), *checked_copies_dir_of(game_) / "Ardent_alt.exe");
  // The first argument and the working folder still name the game folder although the running
  // image is the copy, so the client sees the paths it would see if started in place.
  EXPECT_EQ(starts[0]["argv"], (json{(game_ / "Ardent_alt.exe").string(), "tok-secret", "PARAM3=g", "NETBAR="}));
  EXPECT_EQ(starts[0]["cwd"], game_.string());
  EXPECT_EQ(starts[0]["login_ini"], true);
  // Comparing the hash shows that the file reached the client byte for byte, including its CRLF
  // line ends.
  EXPECT_EQ(starts[0]["login_ini_sha256"], sha256_hex("[Login]\r\nTicket=t\r\n"));
  for (std::string_view name : platform::kSecretSettings) {
    EXPECT_EQ(std::ranges::count(starts[0]["env_settings"], json(name)), 0) << name;
    ::unsetenv(std::string(name).c_str());
  }

  // The version is null because no version check ran. The request did not ask to skip the check;
  // the saved success is what turned skip_update_check to true.
  EXPECT_EQ(ready_line(), (json{{"game_id", "82"}, {"needs_update", false}, {"skip_update_check", true},
                                         {"version", nullptr}}));
  // No updater ran: no waiting lines.
  EXPECT_TRUE(sandbox_.messages("runtime.launch").size() == 1u);
}

// The game gets the shell's standard streams and no other descriptor of the
// shell: neither a plain one nor a socket pair of the kind libcurl keeps.
TEST_F(LaunchFlow, TheClientHoldsOnlyTheStandardStreams) {
  // Neither this descriptor nor the pair is opened with a close-on-exec flag, so a plain fork and
  // exec would pass them on. That is what gives the check on the client's list its meaning.
  const int leaked = ::open("/dev/null", O_RDONLY);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // If a standard stream had been closed, open could have returned 0, 1 or 2, and the limit of 2
  // below would no longer tell the leaked descriptor from a stream.
  ASSERT_GE(leaked, 3);
  ardent_scenario({{"run_ms", 100}, {"exit", 0}});
  save_update_success("82", game_, "up_to_date");
  auto [ok, reply] = call(request(with_token()));
  ASSERT_TRUE(ok) << reply;
  ASSERT_TRUE(wait_until([this] { return ended_and_published(); }, 10s)) << record().status;
  // They are closed only after the client has ended, so the shell held them open during the whole
  // launch.
  for (int fd : {leaked, pair[0], pair[1]}) ::close(fd);
  const auto starts = ardent_journal("start");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_TRUE(starts[0]["fds"].is_array());
  for (const auto& fd : starts[0]["fds"]) EXPECT_LE(fd.get<int>(), 2) << starts[0]["fds"].dump();
}

// The updater leaves after about 1.2 seconds and the old one it spawned after about 2. The chain
// therefore first waits for both names and then for the old one alone, and the client must not
// start before either has gone.
TEST_F(LaunchFlow, WaitsForBothUpdatersBeforeTheStart) {
  launcher_scenario({{"checkversion",
                      {{"steps", {{{"spawn_old", {{"linger_ms", 2000}}}}, {{"post", 5029}}}}, {"end", {{"linger_ms", 1200}}}}}});
  ardent_scenario({{"run_ms", 50}, {"exit", 3}});
  auto [ok, reply] = call(request(with_token()));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(json::parse(reply)["process"]["status"], "checking_update");
  ASSERT_TRUE(wait_until([this] { return ended_and_published(); }, 20s)) << record().status;
  EXPECT_EQ(record().status, "exited");
  EXPECT_EQ(record().exit_code, 3);

  const auto messages = update_messages();
  const std::string both = "等待 launcher.exe / launcher.old.exe 退出后启动游戏";
  const std::string old_only = "等待 launcher.old.exe 退出后启动游戏";
  // Gives the position of the first match, or the number of messages if there is none. The
  // ASSERT_LT checks therefore prove presence first; without them a missing message would look
  // like a late one in the order checks.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  ASSERT_LT(at("游戏已是最新版本，准备启动"), static_cast<long>(messages.size()));
  ASSERT_LT(at(both), static_cast<long>(messages.size())) << json(messages).dump();
  ASSERT_LT(at(old_only), static_cast<long>(messages.size())) << json(messages).dump();
  EXPECT_LT(at("游戏已是最新版本，准备启动"), at(both));
  EXPECT_LT(at(both), at(old_only));
  // The waiting records come at most once per publish interval: the old
  // updater lingers 2 s, so a handful, not one per 50 ms probe.
  const auto waits = std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.starts_with("等待 "); });
  // Two seconds at one record per 160 ms is 12.5 intervals, so about 13 records, and 14 leaves one
  // to spare. Publishing on every 50 ms probe would give about 40.
  EXPECT_GE(waits, 3);
  EXPECT_LE(waits, 14);
  const auto statuses = events_.statuses();
  EXPECT_EQ(statuses.front(), "checking_update");
  // Only the last three are compared, because how many records come before them depends on timing.
  EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()),
            (std::vector<std::string>{"launching", "running", "exited"}));
  EXPECT_TRUE(recent_update_success("82", game_, runtime_timings(app_).update_success_freshness));  // "up_to_date" saved
  // The wait is logged once when it starts and once when it ends, however many waiting records
  // were published in between.
  EXPECT_EQ(sandbox_.messages("runtime.launch"),
            (std::vector<std::string>{"收到启动游戏请求。", "检测到 launcher 进程仍在运行，等待退出后启动游戏。",
                                      "launcher 进程已退出，继续启动游戏。"}));
  const auto first_wait = sandbox_.entries("runtime.launch")[1]["details"];
  EXPECT_EQ(first_wait["running_processes"], (json{"launcher.exe", "launcher.old.exe"}));
  EXPECT_EQ(ardent_journal("start").size(), 1u);
  const auto final_line = ready_line();
  EXPECT_EQ(final_line["version"]["needs_update"], false);
  EXPECT_EQ(final_line["skip_update_check"], false);
}

// Two runs share one test. In the first the version step reports 1.0 against 1.1, so the update
// runs and then the client. In the second the update itself fails and the client must stay
// unstarted.
TEST_F(LaunchFlow, FoundUpdateRunsTheHotUpdateFirst) {
  launcher_scenario(
      {{"checkversion", {{"steps", {{{"version", {{"game", 82}, {"local", "1.0"}, {"server", "1.1"}}}}}}}},
       {"updatebyplatform", {{"steps", {{{"progress", {{"position", 10}, {"total", 40}}}}, {{"post", 2028}}}}}}});
  ardent_scenario({{"exit", 0}});
  store_first_record();
  run_launch_chain(app_, state_, job(false));
  EXPECT_EQ(record().status, "exited");
  const auto messages = update_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "发现客户端更新，正在启动 launcher 热更"), messages.end());
  EXPECT_TRUE(recent_update_success("82", game_, runtime_timings(app_).update_success_freshness));  // "updated" saved
  const auto final_line = ready_line();
  EXPECT_EQ(final_line["needs_update"], true);
  EXPECT_EQ(final_line["version"], (json{{"game_id", "82"}, {"local_version", "1.0"}, {"server_version", "1.1"},
                                         {"needs_update", true}}));
  EXPECT_EQ(ardent_journal("start").size(), 1u);

  // A failed hot update ends the chain before the client.
  (void)forget_update_success("82");
  // There is no "checkversion" entry this time, so no version is reported and the chain falls back
  // to running the update anyway. The exit code 5 then makes that update fail.
  launcher_scenario({{"updatebyplatform", {{"end", {{"exit", 5}}}}}});
  store_first_record();
  run_launch_chain(app_, state_, job(false));
  const RuntimeProcessState r = record();
  EXPECT_EQ(r.status, "crashed");
  EXPECT_EQ(r.update_message, "游戏更新失败");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 2502);
  EXPECT_EQ(r.error->name, "RUNTIME_UPDATE_FAILED");
  // The journal keeps growing across both runs, so one start is still the client of the first run.
  EXPECT_EQ(ardent_journal("start").size(), 1u);
  const auto wordings = update_messages();
  EXPECT_NE(std::find(wordings.begin(), wordings.end(), "未收到版本回调，正在启动 launcher 热更兜底"), wordings.end());
}

// However the client ends, the record says "exited" and carries no error; just the code differs. A
// death by signal is stored as 128 plus the signal number: 128 + 9 = 137 for SIGKILL and 128 + 15
// = 143 for SIGTERM.
TEST_F(LaunchFlow, ExitCodesAndSignals) {
  struct Case {
    const char* name;
    json scenario;
    bool kill_it;
    int code;
  };
  const Case cases[] = {
      {"exit 0", {{"exit", 0}}, false, 0},
      {"exit 3", {{"exit", 3}}, false, 3},
      {"killed", {{"run_ms", -1}}, true, 137},
      {"own SIGTERM", {{"signal", 15}}, false, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ardent_scenario(c.scenario);
    store_first_record();
    // Earlier cases leave their start lines in the same journal, so this count is what identifies
    // the new client.
    const std::size_t before = ardent_journal("start").size();
    std::thread chain([this] { run_launch_chain(app_, state_, job()); });
    if (c.kill_it) {
      // Both conditions are needed. Without the new start line, the last pid would belong to a
      // client of an earlier case; without "running", the kill could land before the chain had
      // recorded the start.
      ASSERT_TRUE(wait_until([&] { return ardent_journal("start").size() > before && record().status == "running"; }, 5s));
      ::kill(ardent_journal("start").back()["pid"].get<int>(), SIGKILL);
    }
    chain.join();
    EXPECT_EQ(record().status, "exited");
    EXPECT_EQ(record().exit_code, c.code);
    EXPECT_FALSE(record().error);
  }
}

TEST_F(LaunchFlow, FailuresEndTheChain) {
  // The updater probe cannot read the process list.
  set_process_list_error_for_testing(EACCES);
  store_first_record();
  run_launch_chain(app_, state_, job());
  // The error is lifted at once so that the second half of the test gets past the updater probe
  // and fails at the client's start instead.
  set_process_list_error_for_testing(std::nullopt);
  RuntimeProcessState r = record();
  EXPECT_EQ(r.status, "crashed");
  EXPECT_EQ(r.update_message, "等待 launcher 退出失败");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 2503);
  EXPECT_EQ(r.error->name, "RUNTIME_LAUNCH_FAILED");
  EXPECT_EQ(r.error->message, "执行 tasklist 失败: " + sys_error_text(EACCES));
  EXPECT_TRUE(ardent_journal().empty());

  // The client cannot be started.
  ::chmod((game_ / "Ardent.exe").c_str(), 0644);
  // Mode 0644 leaves no execute bit at all, and Linux then refuses to run the file with EACCES
  // even for root. This keeps the expected error the same for whichever user runs the test.
  store_first_record();
  run_launch_chain(app_, state_, job());
  r = record();
  EXPECT_EQ(r.status, "crashed");
  EXPECT_EQ(r.update_message, "游戏启动失败");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 2503);
  EXPECT_EQ(r.error->message, "启动游戏失败 " + (game_ / "Ardent.exe").string() + ": " + sys_error_text(EACCES));
  EXPECT_TRUE(ardent_journal().empty());
}

TEST_F(LaunchFlow, BrokenLockLeavesTheClientRunningUnwatched) {
  ardent_scenario({{"run_ms", 300}});
  store_first_record();
  // The lock is broken after the first record is stored, so the first thing to fail is saving the
  // state of the started client. The client is left alone, the failure is logged, and no event
  // goes out because nothing was stored.
  state_->break_lock_for_testing();
  run_launch_chain(app_, state_, job());  // returns once the client started
  EXPECT_TRUE(events_.payloads().empty());
  ASSERT_TRUE(wait_until([this] { return !ardent_journal("start").empty(); }, 5s));
  // The client runs for 300 ms, so a missing exit line here shows that the chain came back without
  // waiting for it. The last check of the test then sees it end by itself.
  EXPECT_TRUE(ardent_journal("exit").empty());
  const auto errors = sandbox_.entries("runtime.process");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["message"], "保存游戏启动状态失败。");
  EXPECT_EQ(errors.back()["level"], "error");
  EXPECT_EQ(errors.back()["details"]["error"], "Runtime 状态锁已损坏。");
  EXPECT_TRUE(wait_until([this] { return !ardent_journal("exit").empty(); }, 5s));
}

// Stands in for the partner portal's side of the shell: records the partner
// SDK's log lines about the game session and, at each, whether the client is
// running in the game folder (asked of the real process list).
class PartnerRecorder final : public SdkPebbleHost {
 public:
  struct Call {
    std::string what;  // "reset" or "register"
    bool client_running;
    json details;
  };
  explicit PartnerRecorder(fs::path game) : game_(std::move(game)) {}
  SdkPebbleSettings settings() const override { return {}; }
  EventSink& events() override { return events_; }
  void log(std::string_view, std::string_view message, json details) override {
    std::string what;
    // Messages are matched in full, and any other log line leaves the name empty and is dropped.
    // If the wording of either line changes, the recorder stops seeing it and the count of two
    // calls fails.
    if (message == "Pebble SDK reset game socket session before launch.") what = "reset";
    if (message == "Pebble SDK registered the game process.") what = "register";
    if (what.empty()) return;
    // The process list is read inside the log call, so the answer belongs to that very step of the
    // launch. An unreadable list counts as running, which makes the check at the reset fail
    // instead of passing unnoticed. The lock is taken afterwards, so it is not held during the
    // scan.
    const bool running = process_running_in("Ardent.exe", game_).value_or(true);
    std::lock_guard lock(mutex_);
    calls_.push_back({what, running, std::move(details)});
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    // Hands over the calls and leaves an empty list, so each case sees only what its own launch
    // caused.
    return std::exchange(calls_, {});
  }

 private:
  fs::path game_;
  testkit::RecordingEventSink events_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A launch through the partner portal (host "36") resets the partner SDK's
// game session before the client starts and hands it the client's pid after;
// any other host does neither. The SDK is the library double, prepared as the
// shell prepares it, on a thread in a network namespace of its own so that its
// ports are the test's.
TEST_F(LaunchFlow, OnlyAPartnerLaunchResetsThePartnerSessionAndRegistersTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private network namespace";
  fs::copy_file(fs::path(VORNW_PEBBLE_DOUBLES_DIR) / "good" / "PCPebbleSDK.dll", sandbox_.program() / "PCPebbleSDK.dll");
  testing::DoubleFiles sdk_files;
  auto partner = std::make_shared<PartnerRecorder>(game_);
  sdk_pebble_bind_host(partner);
  // Starts out as a failure, so a preparation that never ran cannot be taken for a successful one.
  Status prepared = fail("not run");
  bool private_network = false;
  // A network namespace can belong to a single thread, so the test's own thread stays in the
  // normal one. The immediate join makes it sound to capture the locals by reference and to read
  // both results afterwards.
  std::thread([&] {
    private_network = testing::enter_private_network();
    if (private_network) prepared = sdk_pebble_prepare("partner-key");
  }).join();
  if (!private_network) GTEST_SKIP() << "needs a private network namespace";
  ASSERT_TRUE(prepared) << prepared.error();
  (void)partner->take();

  struct Case {
    const char* name;
    std::optional<std::string> host;
    bool partner_launch;
  };
  const Case cases[] = {
      {"partner portal", "36", true},
      {"another host", "35", false},
      {"the platform's own login", "VornLogin", false},
      {"no host", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ardent_scenario({{"run_ms", 200}, {"exit", 0}});
    store_first_record();
    // Both journals collect lines over all the cases, so each case compares against the counts
    // taken before its launch.
    const std::size_t registered_before = sdk_files.journal("SetGameProcessId").size();
    const std::size_t started_before = ardent_journal("start").size();
    LaunchJob launch = job(true);
    // The job always carries a legacy context because it is built from with_token(), so it can be
    // dereferenced here. The host is the one thing that differs between the cases.
    launch.request.legacy->host = c.host;
    run_launch_chain(app_, state_, std::move(launch));
    ASSERT_EQ(record().status, "exited");
    const auto starts = ardent_journal("start");
    ASSERT_EQ(starts.size(), started_before + 1);
    const int pid = starts.back()["pid"].get<int>();
    const auto calls = partner->take();
    const auto registered = sdk_files.journal("SetGameProcessId");
    if (!c.partner_launch) {
      // The first call is read only when the check fails, which is exactly when the list has one.
      EXPECT_TRUE(calls.empty()) << calls.front().what;
      EXPECT_EQ(registered.size(), registered_before);
      continue;
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "reset");
    EXPECT_FALSE(calls[0].client_running);  // before the start
    EXPECT_EQ(calls[1].what, "register");
    EXPECT_TRUE(calls[1].client_running);  // after it
    EXPECT_EQ(calls[1].details["pid"], pid);
    ASSERT_EQ(registered.size(), registered_before + 1);
    // The pid given to the library must be the one the client itself wrote to its journal, not
    // that of some helper process.
    EXPECT_EQ(registered.back()["pid"], pid);
  }
}

TEST_F(LaunchFlow, TwoLaunchesAtOnceStartOneClient) {
  save_update_success("82", game_, "up_to_date");
  ardent_scenario({{"run_ms", 400}});
  std::vector<std::future<Result<LaunchGameResult>>> calls;
  std::promise<void> go;
  // Both threads block on this shared future, so a single set_value lets them go together and the
  // two requests meet as closely as possible.
  std::shared_future<void> ready = go.get_future().share();
  for (int i = 0; i < 2; ++i) {
    // The launch policy forces real threads; a deferred call would run only inside get(), one
    // after the other. Each thread takes its own copy of the shared future.
    calls.push_back(std::async(std::launch::async, [&, ready] {
      ready.wait();
      return runtime_launch_game(app_, state_, request(with_token()), resolver_);
    }));
  }
  go.set_value();
  int accepted = 0;
  for (auto& f : calls) {
    auto result = f.get();
    if (result) {
      ++accepted;
    } else {
      // Refused by the guard or by the store's own test, whatever the first launch has reached.
      EXPECT_TRUE(result.error() == "游戏正在启动，请稍候再试" || result.error() == "游戏已经在运行中，请勿重复启动")
          << result.error();
    }
  }
  // Which request wins is left open; what matters is that exactly one does, and the journal must
  // then show a single start as well.
  EXPECT_EQ(accepted, 1);
  ASSERT_TRUE(wait_until([this] { return record().status == "exited"; }, 10s)) << record().status;
  EXPECT_EQ(ardent_journal("start").size(), 1u);
}

}  // namespace
}  // namespace vornw::shell

namespace vornw::shell {
namespace {

// What starts is what the publisher check passes just before the start, not
// what an earlier check, or the resolution's cached answer, once passed.
class LaunchChecks : public LaunchFlow {
 protected:
  void SetUp() override {
    LaunchFlow::SetUp();
    sandbox_.write("game/Config/serverlist.ini", "[Server]\nCount=0\n");
    ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", game_.c_str(), 1);
    // The cache may still hold an answer from before the variable was set, so it is dropped after
    // the setting and again in TearDown once the variable is gone.
    invalidate_install_dir_cache();
  }
  void TearDown() override {
    ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
    invalidate_install_dir_cache();
    LaunchFlow::TearDown();
  }
  // A launch through the command with the shell's own folder resolution.
  void launch() {
    // Success here means only that the request was accepted. A refused signature shows up later,
    // in the record, which is why the tests below expect this to succeed and then find "crashed".
    auto accepted = runtime_launch_game(app_, state_, request(with_token()), legacy_install_dir_resolver(), {});
    ASSERT_TRUE(accepted) << accepted.error();
    // A failing ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(wait_until([this] { return ended_and_published(); }, 20s)) << record().status;
  }
  std::vector<json> launcher_journal() const { return lines(sandbox_.root() / "VORNW_LAUNCHER_JOURNAL.json"); }
};

TEST_F(LaunchChecks, AnUnsignedUpdaterNeverRunsAtALaunch) {
  // The signed program is removed and the plain double put in its place, so the name and the
  // behaviour stay the same and just the signature is missing.
  fs::remove(game_ / "launcher.exe");
  fs::copy_file(VORNW_LAUNCHER_DOUBLE, game_ / "launcher.exe");
  // The scenario would let both updater runs succeed, so the failure can only come from the
  // signature check, and an updater that did run would leave journal lines.
  launcher_scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}, {"updatebyplatform", {{"steps", {{{"post", 2028}}}}}}});
  ardent_scenario({{"exit", 0}});
  ASSERT_NO_FATAL_FAILURE(launch());
  const RuntimeProcessState r = record();
  EXPECT_EQ(r.status, "crashed");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, 2502);
  EXPECT_EQ(r.error->message, "启动更新器失败 " + (game_ / "launcher.exe").string() +
                                  ": 未通过发布者签名校验（状态 NotSigned，发布者不一致）");
  EXPECT_TRUE(launcher_journal().empty());
  EXPECT_TRUE(ardent_journal().empty());
}

TEST_F(LaunchChecks, AClientSwappedAfterTheResolutionNeverRuns) {
  ardent_scenario({{"exit", 0}});
  // With this success saved, the launch skips the updater and the first refusal can only be that
  // of the client.
  save_update_success("82", game_, "up_to_date");
  // The folder resolves with its signed client; the answer is kept.
  ASSERT_EQ(legacy_install_dir_resolver().resolve(signature_probe_settings(app_)), std::optional(game_));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"replaced by an unsigned program", [](const fs::path& exe) {
         // Removing first gives the path a new file, while the second case overwrites the existing
         // one and keeps its inode. Together they cover a check tied to the path and one tied to
         // the file.
         fs::remove(exe);
         fs::copy_file(VORNW_ARDENT_DOUBLE, exe);
       }, "未通过发布者签名校验（状态 NotSigned，发布者不一致）"},
      {"written over in place by a program signed with the name in the organisational unit",
       [&](const fs::path& exe) {
         // This signature verifies, hence "Valid" in the expected text, but the publisher's name
         // sits in the organisational unit. The refusal shows that a valid signature is not enough
         // unless the name is in the expected field.
         publisher_.sign(VORNW_ARDENT_DOUBLE, sandbox_.root() / "ou.exe", publisher_.pki().name_in_ou);
         fs::copy_file(sandbox_.root() / "ou.exe", exe, fs::copy_options::overwrite_existing);
       }, "未通过发布者签名校验（状态 Valid，发布者不一致）"},
  };
  // The swaps build on each other: the second overwrites the unsigned file left by the first. The
  // second launch is accepted because the first one's record ended as crashed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.swap(game_ / "Ardent.exe");
    ASSERT_NO_FATAL_FAILURE(launch());
    const RuntimeProcessState r = record();
    EXPECT_EQ(r.status, "crashed");
    EXPECT_EQ(r.update_message, "游戏启动失败");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, 2503);
    EXPECT_EQ(r.error->message, "启动游戏失败 " + (game_ / "Ardent.exe").string() + ": " + c.refusal);
    EXPECT_TRUE(ardent_journal().empty());
  }
  (void)forget_update_success("82");
}

}  // namespace
}  // namespace vornw::shell
