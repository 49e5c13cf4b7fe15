// The version check, the hot update and the background update against the
// real updater double (testkit/launcher), with shrunk limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "shell/game_runtime/background_update.h"
#include "shell/signature_probe/game_program.h"
#include "testkit/support/command_set/answer_for_testing.h"
#include "shell/game_runtime/install_dir_resolver.h"
#include "shell/game_runtime/hot_update.h"
#include "shell/game_runtime/process_probe.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "testkit/support/game_runtime/signed_programs_for_testing.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/game_runtime/version_check.h"

using namespace vornw::shell;
using namespace std::chrono_literals;
namespace rt = vornw::shell::runtime_testing;
namespace fs = std::filesystem;
using nlohmann::json;
using vornw::RuntimeProcessState;
using vornw::PrepareGameUpdateRequest;

namespace {

// Each test gets its own sandbox with a signed updater double in the game folder. The double finds
// scenario.json and journal.jsonl through the environment, acts out the first and appends what it
// did to the second. So a test writes the scenario first, then runs the real code, then checks the
// answer, the stored record and the journal.
class RuntimeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both switches are set through free functions, not through the fixture, so one that an
    // earlier test left on would reach this test too.
    set_update_cache_broken_for_testing(false);
    set_bridge_slot_broken_for_testing(false);
    game_ = sandbox_.root() / "game";
    fs::create_directories(game_ / "Config");
    // Signed by the test publisher, since the code under test starts an updater only after the
    // publisher check has passed.
    publisher_.sign(VORNW_LAUNCHER_DOUBLE, game_ / "launcher.exe");
    ::setenv("VORNW_LAUNCHER_SCENARIO", (sandbox_.root() / "scenario.json").c_str(), 1);
    ::setenv("VORNW_LAUNCHER_JOURNAL", (sandbox_.root() / "journal.jsonl").c_str(), 1);
  }
  void TearDown() override {
    // A double told to hang does not end by itself, so it is killed by the pid it wrote to the
    // journal.
    for (const auto& line : journal())
      if (line.value("event", "") == "hang") ::kill(line["pid"].get<int>(), SIGKILL);
    ::unsetenv("VORNW_LAUNCHER_SCENARIO");
    ::unsetenv("VORNW_LAUNCHER_JOURNAL");
    // process_running looks at the whole system by name, so a leftover double would be counted by
    // the next test. A list that cannot be read counts as still running and the wait goes on.
    wait_until([] { return !process_running("launcher.exe").value_or(true); }, 5s);
  }
  void scenario(const json& s) { sandbox_.write("scenario.json", s.dump()); }
  std::vector<json> journal() const {
    std::vector<json> out;
    std::istringstream in(vornw::testing::Sandbox::read(sandbox_.root() / "journal.jsonl"));
    // json::parse throws on a line that is not complete JSON, so the journal has to be read when
    // no double is halfway through a line.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Keeps the order of the journal, so index 0 is the earliest event of that name since the
  // journal began, not the latest run's.
  std::vector<json> journal(const std::string& event) const {
    std::vector<json> out;
    for (auto& l : journal())
      if (l.value("event", "") == event) out.push_back(l);
    return out;
  }
  // Polls every 20 ms on the steady clock, so a change of the system time does not stretch or cut
  // the limit.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return done();
  }
  // An unknown game reads as idle rather than as an error, so the dereference has a value unless
  // the state's lock is broken. Do not call this after break_lock_for_testing.
  RuntimeProcessState record() { return *runtime_process_get(*state_, {"82"}); }
  // True as well before anything was stored, because a missing record reads as idle. It tells the
  // end of an update only once the start has stored checking_update.
  bool settled() {
    const auto s = record().status;
    return s == "idle" || s == "crashed" || s == "exited";
  }

  // The order of these members matters: the publisher puts its keys under the sandbox's root, and
  // the context takes its probe settings from the publisher.
  rt::LoggedSandbox sandbox_;
  rt::TestPublisher publisher_{sandbox_.root() / "pki"};
  rt::RuntimeEvents events_;
  // Held by shared_ptr because a background update is handed the state and may still work on it
  // after the call that started it has returned.
  std::shared_ptr<LegacyRuntimeState> state_ = std::make_shared<LegacyRuntimeState>();
  RuntimeContext runtime_ = rt::test_context(rt::fast_timings(), publisher_.probe());
  fs::path game_;
};

// One scenario step in which the double reports a version pair. The game defaults to 82; another
// id makes an answer the check has to pass over.
json version(const char* local, const char* server, int game = 82) {
  return {{"version", {{"game", game}, {"local", local}, {"server", server}}}};
}

}  // namespace

// Runs the check once for each scenario and compares the answer, then reads the journal of all the
// runs together.
TEST_F(RuntimeFlow, VersionCheckOutcomes) {
  struct Case {
    const char* name;
    json run;
    std::optional<std::pair<std::string, std::string>> answer;  // none: no answer
    bool differ;
  };
  // differ is not plain inequality: local "1.2.3" against server "0" or an empty server counts as
  // no difference, while "1.2.3" against "1.2.4" does. In the padded case the answer for 10011 is
  // skipped and the blanks round " 1.2.3 " are cut off. In the child case the answer comes 150 ms
  // later from a child, so an ended updater is not yet a final "no answer".
  const std::vector<Case> cases = {
      {"posted 5029", {{"steps", {{{"post", 5029}}}}}, std::pair{"legacy-local", "legacy-local"}, false},
      {"posted 2033 to the main window", {{"steps", {{{"post", 2033}, {"to", "main"}}}}},
       std::pair{"legacy-local", "legacy-local"}, false},
      {"game 10011 first, then blank-padded versions", {{"steps", {version("9", "9", 10011), version(" 1.2.3 ", "1.2.4")}}},
       std::pair{"1.2.3", "1.2.4"}, true},
      {"server 0", {{"steps", {version("1.2.3", "0")}}}, std::pair{"1.2.3", "0"}, false},
      {"empty server", {{"steps", {version("1.2.3", "")}}}, std::pair{"1.2.3", ""}, false},
      {"exit at once", json::object(), std::nullopt, false},
      {"answer from a child after the exit",
       {{"steps", {{{"child", {{"delay_ms", 150}, {"steps", {version("1", "2")}}}}}}}}, std::pair{"1", "2"}, true},
      {"hang", {{"end", {{"hang", true}}}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"checkversion", c.run}});
    // Timed because the outcome alone cannot tell the two silent cases apart: both the hang and
    // the exit at once give NoVersionAnswer.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.answer) {
      const auto* answer = std::get_if<GameVersion>(&outcome);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->game_id, "82");
      // value_or makes an absent version and an empty one look the same here, which the empty
      // server case relies on.
      EXPECT_EQ(answer->local_version.value_or(""), c.answer->first);
      EXPECT_EQ(answer->server_version.value_or(""), c.answer->second);
      EXPECT_EQ(versions_differ(*answer), c.differ);
    } else {
      EXPECT_TRUE(std::holds_alternative<NoVersionAnswer>(outcome));
    }
    if (std::string(c.name) == "hang") {
      // A silent updater that still runs has to be given its time, so a check that gave up early
      // would fail here.
      EXPECT_GE(took, 1500ms);
    }
    if (std::string(c.name) == "exit at once") {
      // With the updater gone, the check must not sit out the full answer limit.
      EXPECT_LT(took, 1500ms);
    }
  }
  const auto starts = journal("start");
  // One start for each case, so the child that answers in one of them adds no start event of its
  // own.
  ASSERT_EQ(starts.size(), cases.size());
  // The arguments and the working directory name the game folder, although the image that runs is
  // a checked copy kept elsewhere.
  EXPECT_EQ(starts[0]["argv"], (json::array({(game_ / "launcher.exe").string(), "-checkversion"})));
  EXPECT_EQ(starts[0]["cwd"], game_.string());
  const auto keys = journal("callback_keys");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0]["class"], "VORN_PLATFORM_CORE");
  EXPECT_EQ(keys[0]["title"], "Vorn.Platform.Core");
  EXPECT_EQ(keys[0]["last_call"], "PLATFORM");
  // The double notes what each send to the callback window returned; 1 for all of them means that
  // every message was taken.
  for (const auto& send : journal("send")) EXPECT_EQ(send["result"], 1) << send;
  EXPECT_EQ(sandbox_.messages("runtime.version_check").front(), "已写入旧版 launcher 回调窗口配置。");
}

TEST_F(RuntimeFlow, VersionCheckRefusals) {
  // Holding a bridge takes the single slot that the version check needs for its own callback
  // window.
  auto bridge = start_launcher_bridge(runtime_.timings);
  ASSERT_TRUE(bridge);
  auto busy = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
  ASSERT_TRUE(std::holds_alternative<VersionCheckError>(busy));
  EXPECT_EQ(std::get<VersionCheckError>(busy).text, "旧版 launcher 回调桥接正在使用中。");
  // Gives the slot back; otherwise the second half would get the busy error again and not reach
  // the missing updater.
  stop_launcher_bridge(std::move(*bridge));
  // The busy refusal comes before any updater is started.
  EXPECT_TRUE(journal().empty());

  // Removed so that its absence at the end shows that the refused check did not create it.
  fs::remove(sandbox_.program_data() / "Vorn.net" / "Vornnet.db");
  fs::remove(game_ / "launcher.exe");
  auto missing = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
  ASSERT_TRUE(std::holds_alternative<VersionCheckError>(missing));
  EXPECT_EQ(std::get<VersionCheckError>(missing).text, "未找到版本检查器 " + (game_ / "launcher.exe").string());
  EXPECT_FALSE(fs::exists(sandbox_.program_data() / "Vorn.net" / "Vornnet.db"));
}

TEST_F(RuntimeFlow, UpdaterLeftRunningIsReapedAndTheOldOneLingers) {
  // The main updater posts 5029 and stays 300 ms longer, while the old one it spawned stays 600
  // ms. The check can therefore return with an answer while both still run.
  scenario({{"checkversion", {{"steps", {{{"spawn_old", {{"linger_ms", 600}}}}, {{"post", 5029}}}},
                              {"end", {{"linger_ms", 300}}}}}});
  auto outcome = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
  EXPECT_TRUE(std::holds_alternative<GameVersion>(outcome));
  EXPECT_TRUE(process_running("launcher.exe").value());  // left running
  // The upper-case name matches the lower-case process, as the image name is compared without
  // regard to ASCII case.
  EXPECT_TRUE(process_running("LAUNCHER.OLD.EXE").value());
  // Once it ends nobody waits for it, and still no zombie is left for the probe.
  EXPECT_TRUE(wait_until([] { return !process_running("launcher.exe").value(); }, 3s));
  // The old updater is not a direct child of this process, yet it too must vanish from the list.
  EXPECT_TRUE(wait_until([] { return !process_running("launcher.old.exe").value(); }, 3s));
  set_process_list_error_for_testing(EACCES);
  EXPECT_EQ(process_running("launcher.exe").error(), "执行 tasklist 失败: " + vornw::sys_error_text(EACCES));
  // Put back before TearDown, which reads an unreadable list as "still running" and would wait out
  // its whole 5 seconds.
  set_process_list_error_for_testing(std::nullopt);
}

// Plays one scripted updater run for each case against run_launcher_hot_update and checks either
// the exact error text or the completed record.
TEST_F(RuntimeFlow, HotUpdateRuns) {
  struct Case {
    const char* name;
    const char* run;
    std::string error;  // empty: success
  };
  // The last two cases both exit without completion and differ in one progress message. Without
  // any signal the error says that the updater never got going; after progress it is the plain
  // exit message. The 0 秒 in the first text fits whole_seconds, which drops the fraction of a
  // limit below one second. The GBK text must come back as the UTF-8 written here.
  const std::vector<Case> cases = {
      {"the whole run", R"({"steps": [{"post": 4026},
          {"progress": {"position": 100, "total": 1000, "message": "下载中", "gbk": true}},
          {"progress": {"position": 500, "total": 1000, "form": "narrow"}},
          {"post": 4027}, {"post": 4028}, {"post": 2056}, {"post": 2057}, {"post": 2028}]})", ""},
      {"result 1", R"({"steps": [{"result": {"result": 1}}]})", ""},
      {"companion ready after the main update", R"({"steps": [{"tandem_result": {"state": 1}},
          {"result": {"result": 1}}, {"tandem_progress": {"position": 5, "total": 10}},
          {"tandem_result": {"state": 2}}]})", ""},
      {"posted 4029", R"({"steps": [{"post": 4029}]})", "收到 launcher 失败消息 WM_FILE_DOWNLOAD_ERROR"},
      {"result 0 with a GBK text", R"({"steps": [{"result": {"result": 0, "message": "磁盘空间不足", "gbk": true}}]})",
       "磁盘空间不足"},
      {"exit without completion", "{}",
       "launcher 热更启动异常：超过 0 秒未发现 launcher.exe 进程，且未收到 WM_FILELIST_DOWNLOAD_OK / "
       "WM_INSTALL_COMPLETE 等热更阶段信号。"},
      {"progress, then exit without completion", R"({"steps": [{"progress": {"position": 1, "total": 2}}]})",
       updater_exit_message(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole record, so a phase or a rate left by the case before cannot satisfy the
    // checks below.
    ASSERT_TRUE(store_runtime_state(*state_, RuntimeProcessState{.game_id = "82", .status = "updating"}));
    scenario({{"updatebyplatform", json::parse(c.run)}});
    auto result = run_launcher_hot_update(runtime_, *state_, "82", game_, true);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(record().update_phase, vornw::RuntimeUpdatePhase::Completed);
      // Completion sets the rate itself: the first case last reported 500 of 1000, which is 50,
      // and still has to end at 100.
      EXPECT_EQ(record().update_progress_rate, 100.0);
    }
    // The next case must not find this one's updater still running, because a hot update first
    // waits for such a process.
    wait_until([] { return !process_running("launcher.exe").value_or(true); }, 3s);
  }
  EXPECT_EQ(journal("start")[0]["argv"][1], "-updatebyplatform");
  for (const auto& send : journal("send")) EXPECT_EQ(send["result"], 1) << send;
}

TEST_F(RuntimeFlow, BackgroundUpdateThroughTheCommand) {
  // Local 1.0 against server 1.1 makes the background task go on from the version check to the hot
  // update.
  scenario({{"checkversion", {{"steps", {version("1.0", "1.1")}}}},
            {"updatebyplatform", {{"steps", {{{"progress", {{"position", 10}, {"total", 40}}}}, {{"post", 2028}}}}}}});
  // Stands in for the search for the install folder: the first function answers with the sandbox's
  // game folder, the second returns its path unchanged.
  const InstallDirResolver resolver{[this](const SignatureProbeSettings&) { return std::optional(game_); },
                                    [](std::string_view c) { return std::string(c); }};
  // The bodies of runtime_process_get and runtime_prepare_update with their
  // argument read as the dispatcher reads it.
  const auto call = [&](const std::string& name, json payload) -> std::pair<bool, std::string> {
    vornw::testing::CommandAnswer answer;
    if (name == "runtime_process_get") {
      answer = vornw::testing::answer_with<vornw::GetProcessStateRequest>(
          name, "request", payload, [&](const vornw::GetProcessStateRequest& r) { return runtime_process_get(*state_, r); });
    } else {
      answer = vornw::testing::answer_with<vornw::PrepareGameUpdateRequest>(
          name, "request", payload,
          [&](const vornw::PrepareGameUpdateRequest& r) { return runtime_prepare_update(runtime_, state_, r, resolver); });
    }
    return {answer.ok, answer.text};
  };
  // Nothing has been stored yet, so this is the default idle record that runtime_process_get makes
  // up.
  EXPECT_EQ(call("runtime_process_get", {{"request", {{"game_id", "82"}}}}).second,
            R"({"game_id":"82","status":"idle","runtime_channel":"legacy-shell"})");
  // The error text is itself JSON, hence the escaped quotes inside the expected string.
  EXPECT_EQ(call("runtime_prepare_update", {{"request", {{"game_id", "10011"}}}}),
            (std::pair<bool, std::string>{false, "\"暂不支持更新游戏 10011\""}));
  auto first = call("runtime_prepare_update", {{"request", {{"game_id", "82"}, {"reason", "login_home_ready"}}}});
  // The reply already says checking_update, so the record is stored before the work goes on in the
  // background.
  ASSERT_TRUE(first.first) << first.second;
  EXPECT_TRUE(first.second.starts_with(R"({"accepted":true,"process":{"game_id":"82","status":"checking_update",)"))
      << first.second;
  // The wait is sound because checking_update is already stored: an idle status now means the end,
  // not the untouched start.
  ASSERT_TRUE(wait_until([&] { return settled(); }, 10s));
  EXPECT_EQ(record().status, "idle");
  EXPECT_EQ(record().update_message, "后台游戏更新完成");
  EXPECT_EQ(record().update_total, 40u);
  // The only progress message said 10 of 40, so completion moved the position up to the total.
  EXPECT_EQ(record().update_position, 40u);
  const auto statuses = events_.statuses();
  // Only the first two statuses and the last are fixed. The lower bound leaves room for progress
  // events between them, whatever their number.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), "checking_update");
  EXPECT_EQ(statuses[1], "updating");
  EXPECT_EQ(statuses.back(), "idle");
  EXPECT_EQ(events_.payloads()[1]["update_message"], "发现客户端更新，正在后台执行 launcher 热更");

  // Within the hour: answered from the cache, nothing started.
  const auto starts = journal("start").size();
  // This request carries no reason, so the fresh success in the cache answers it. The retry reason
  // further down goes past the same entry and starts a new update.
  auto cached = call("runtime_prepare_update", {{"request", {{"game_id", "82"}}}});
  EXPECT_TRUE(cached.second.starts_with(R"({"accepted":false,"process":{"game_id":"82","status":"idle",)")) << cached.second;
  EXPECT_NE(cached.second.find("最近一小时已完成更新检查，本次无需重复检查"), std::string::npos);
  EXPECT_EQ(journal("start").size(), starts);
  EXPECT_TRUE(call("runtime_prepare_update", {{"request", {{"game_id", "82"}, {"reason", "runtime_update_failed_retry"}}}})
                  .second.starts_with(R"({"accepted":true,)"));
  // Lets the second update finish before the lock is broken under it.
  ASSERT_TRUE(wait_until([&] { return settled(); }, 10s));

  // Kept for the end, because record and settled need a working lock. Both commands must hand the
  // lock's own text to the front end.
  state_->break_lock_for_testing();
  EXPECT_EQ(call("runtime_process_get", {{"request", {{"game_id", "82"}}}}).second, "\"Runtime 状态锁已损坏。\"");
  EXPECT_EQ(call("runtime_prepare_update", {{"request", {{"game_id", "82"}}}}).second, "\"Runtime 状态锁已损坏。\"");
}

TEST_F(RuntimeFlow, OfTwoTriggersAtOnceOneStarts) {
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}, {"end", {{"linger_ms", 200}}}}}});
  // The retry reason keeps the update cache out of the decision, so only the stored record can
  // turn the second trigger away.
  const PrepareGameUpdateRequest request{"82", std::nullopt, "runtime_update_failed_retry"};
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto trigger = [&] {
    // Both threads stop at the gate until set_value, which brings the two calls as close together
    // as possible.
    gate.wait();
    return start_background_update(runtime_, state_, request, game_, false);
  };
  auto a = std::async(std::launch::async, trigger);
  auto b = std::async(std::launch::async, trigger);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Comparing the two flags for inequality means exactly one started: neither both nor none.
  EXPECT_NE(ra->started, rb->started);
  // The trigger that came second is no error; it gets the record the first one stored.
  EXPECT_EQ((ra->started ? rb : ra)->process.status, "checking_update");
  ASSERT_TRUE(wait_until([&] { return settled(); }, 10s));
  // Posting 5029 means equal versions, so the task ends after the check without a hot update.
  EXPECT_EQ(record().update_message, "后台版本检查完成，游戏已是最新版本");
}

TEST_F(RuntimeFlow, MissingUpdaterCrashesTheRecord) {
  fs::remove(game_ / "launcher.exe");
  // No reason is given here, which is why the log entry below carries a null reason.
  auto started = start_background_update(runtime_, state_, {"82", "a1", std::nullopt}, game_, true);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started);
  // Read without waiting, so this call, made with true, must have run the update to its end before
  // it returned.
  const auto r = record();
  EXPECT_EQ(r.status, "crashed");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(vornw::write_json(*r.error),
            R"({"code":2502,"name":"RUNTIME_UPDATE_FAILED","message":"未找到更新器 )" + (game_ / "launcher.exe").string() +
                R"(","retryable":true,"details":{"game_id":"82"}})");
  EXPECT_EQ(r.update_message, "后台游戏更新失败");
  const auto warnings = sandbox_.entries("runtime.update");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0]["details"]["reason"], nullptr);
  EXPECT_EQ(warnings[0]["message"], "登录后触发后台游戏更新检查。");

  // Post-install: the cache entry goes first; a running game refuses.
  save_update_success("82", game_, "updated");
  ASSERT_TRUE(store_runtime_state(*state_, RuntimeProcessState{.game_id = "82", .status = "running"}));
  EXPECT_EQ(post_install_forced_update(runtime_, state_, game_).error(), "已有游戏或更新任务运行，请结束后重试安装后的更新。");
  // The refused call has already dropped the entry saved above, so a later attempt cannot be
  // answered from the cache.
  EXPECT_FALSE(recent_update_success("82", game_, runtime_.timings.update_success_freshness));
  // The record still says running, yet the cache error is the one returned, which shows that the
  // cache is handled before the running game is looked at.
  set_update_cache_broken_for_testing(true);
  EXPECT_EQ(post_install_forced_update(runtime_, state_, game_).error(), "更新缓存锁异常");
  set_update_cache_broken_for_testing(false);
}

TEST_F(RuntimeFlow, WorkerThreadThatCannotStart) {
  // Makes the next start of a worker thread fail, after checking_update has been published but
  // before any check runs.
  fail_next_worker_thread_for_testing();
  auto started = start_background_update(runtime_, state_, {"82", std::nullopt, "runtime_update_failed_retry"}, game_, false);
  ASSERT_TRUE(started);
  // The failure is not an error of the call: it returns a value with started false and the crashed
  // record, and both statuses went out as events.
  EXPECT_FALSE(started->started);
  EXPECT_EQ(started->process.status, "crashed");
  EXPECT_EQ(started->process.error->code, 2502);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking_update", "crashed"}));
}

// The updater that starts is the copy whose bytes passed the publisher check
// just before: an updater not signed by the publisher, signed by another
// company, naming the publisher only in its organisational unit, or chained
// to a root nobody trusts never runs, neither for the version check nor for
// the hot update.
TEST_F(RuntimeFlow, AnUpdaterThePublisherCheckRefusesNeverRuns) {
  const auto& pki = publisher_.pki();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string refusal;
  };
  // The refusal names two separate findings, the signature's status and whether the publisher
  // matches. Another company's signature is Valid yet does not match, while the untrusted root
  // matches yet is NotTrusted. Either one alone is enough to refuse.
  const std::vector<Case> cases = {
      {"unsigned", [](const fs::path& to) { fs::copy_file(VORNW_LAUNCHER_DOUBLE, to); },
       "未通过发布者签名校验（状态 NotSigned，发布者不一致）"},
      {"another company", [&](const fs::path& to) { publisher_.sign(VORNW_LAUNCHER_DOUBLE, to, pki.other_company); },
       "未通过发布者签名校验（状态 Valid，发布者不一致）"},
      {"the publisher only in the organisational unit",
       [&](const fs::path& to) { publisher_.sign(VORNW_LAUNCHER_DOUBLE, to, pki.name_in_ou); },
       "未通过发布者签名校验（状态 Valid，发布者不一致）"},
      {"an untrusted root", [&](const fs::path& to) { publisher_.sign(VORNW_LAUNCHER_DOUBLE, to, pki.wrong_root); },
       "未通过发布者签名校验（状态 NotTrusted，发布者一致）"},
  };
  // Both runs would succeed if the updater started, so a start that slipped through would show in
  // the outcome and in the journal.
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}, {"updatebyplatform", {{"steps", {{{"post", 2028}}}}}}});
  const fs::path updater = game_ / "launcher.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file fails when its target exists, so the updater from SetUp or from the case before
    // has to go first.
    fs::remove(updater);
    c.make(updater);
    auto checked = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
    ASSERT_TRUE(std::holds_alternative<VersionCheckError>(checked));
    EXPECT_EQ(std::get<VersionCheckError>(checked).text, "启动版本检查器失败 " + updater.string() + ": " + c.refusal);
    ASSERT_TRUE(store_runtime_state(*state_, RuntimeProcessState{.game_id = "82", .status = "updating"}));
    auto updated = run_launcher_hot_update(runtime_, *state_, "82", game_, false);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "启动更新器失败 " + updater.string() + ": " + c.refusal);
  }
  EXPECT_TRUE(journal().empty());
  // Nothing is made in the game folder, and no copy is left in the folder's
  // checked copies.
  EXPECT_FALSE(fs::exists(game_ / ".checked-programs"));
  const auto copies = checked_copies_dir_of(game_);
  ASSERT_TRUE(copies);
  // is_empty throws for a missing folder, so this also requires that the copies' folder exists.
  EXPECT_TRUE(fs::is_empty(*copies));
}

// A file put over the updater in place after its check changes nothing of
// what runs: the running copy is the checked one.
TEST_F(RuntimeFlow, WhatRunsIsTheCheckedCopy) {
  // The 300 ms linger keeps the process alive for the reads under /proc below; once it has ended,
  // those paths are gone.
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}, {"end", {{"linger_ms", 300}}}}}});
  auto outcome = run_launcher_version_check(runtime_.timings, runtime_.probe, game_);
  ASSERT_TRUE(std::holds_alternative<GameVersion>(outcome));
  const auto starts = journal("start");
  ASSERT_EQ(starts.size(), 1u);
  // Written in place while it still runs: the copy does not change.
  const int pid = starts[0]["pid"].get<int>();
  {
    // The temporary stream is closed at the end of the statement, so the script is fully written
    // before the running image is looked at.
    std::ofstream(game_ / "launcher.exe", std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  }
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  // Run as root (root alone writes the folders up to /): from the copy in
  // the shell's folder of the game folder's checked copies.
  EXPECT_EQ(exe.parent_path(), checked_copies_dir_of(game_));
  // The kernel adds "(deleted)" when a running program's file has been unlinked: the copy is
  // removed while its process goes on.
  EXPECT_EQ(exe.filename(), "launcher.exe (deleted)");
  // Reading /proc/<pid>/exe gives the bytes of the image that runs, even after its file was
  // unlinked.
  EXPECT_NE(vornw::testing::Sandbox::read("/proc/" + std::to_string(pid) + "/exe").substr(0, 4), "#!/b");
  EXPECT_TRUE(wait_until([] { return !process_running("launcher.exe").value_or(true); }, 3s));

  // Swapped right after the check that precedes the start (a stand-in probe
  // that copies a script over it once it has answered): the checked copy
  // starts, the script never.
  publisher_.sign(VORNW_LAUNCHER_DOUBLE, game_ / "launcher.exe");
  auto probe = publisher_.probe();
  probe.program = vornw::testkit::write_swapping_probe(sandbox_.root(), probe.program, game_ / "launcher.exe");
  const RuntimeContext swapped = rt::test_context(rt::fast_timings(), probe);
  ASSERT_TRUE(std::holds_alternative<GameVersion>(run_launcher_version_check(swapped.timings, swapped.probe, game_)));
  // The first run and this one: the swap did not keep the checked copy from starting.
  EXPECT_EQ(journal("start").size(), 2u);
  EXPECT_FALSE(fs::exists(vornw::testkit::swapped_ran_marker(sandbox_.root())));
  EXPECT_EQ(vornw::testing::Sandbox::read(game_ / "launcher.exe").substr(0, 2), "#!");  // the swap happened
}

// One updater of a folder at a time: a hot update waits until the updater
// the version check left has ended; one that never ends fails the update
// once the wait is over, and nothing second starts.
TEST_F(RuntimeFlow, OneUpdaterOfAFolderAtATime) {
  // The first updater stays 1200 ms after its answer, so the hot update that follows at once is
  // sure to meet it.
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}, {"end", {{"linger_ms", 1200}}}}},
            {"updatebyplatform", {{"steps", {{{"post", 2028}}}}}}});
  ASSERT_TRUE(std::holds_alternative<GameVersion>(run_launcher_version_check(runtime_.timings, runtime_.probe, game_)));
  ASSERT_TRUE(store_runtime_state(*state_, RuntimeProcessState{.game_id = "82", .status = "updating"}));
  auto updated = run_launcher_hot_update(runtime_, *state_, "82", game_, false);
  ASSERT_TRUE(updated) << updated.error();
  // In the journal, the first one's end comes before the second one's start.
  std::vector<std::string> order;
  for (const auto& line : journal()) {
    const std::string event = line.value("event", "");
    if (event == "start" || event == "exit") order.push_back(event);
  }
  // Two updaters at the same time would put the second start before the first exit.
  EXPECT_EQ(order, (std::vector<std::string>{"start", "exit", "start", "exit"}));
  const auto messages = sandbox_.messages("runtime.update");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "检测到 launcher 进程仍在运行，等待退出后再启动更新。"),
            messages.end());

  // Both earlier updaters have ended, so the journal can go; from here it counts only the starts
  // of the second half.
  fs::remove(sandbox_.root() / "journal.jsonl");
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}, {"end", {{"hang", true}}}}}});
  auto timings = rt::fast_timings();
  // A full second, so that the limit named in the error text reads 1 rather than 0.
  timings.updater_update_wait_limit = 1s;
  const RuntimeContext waiting = rt::test_context(timings, publisher_.probe());
  ASSERT_TRUE(std::holds_alternative<GameVersion>(run_launcher_version_check(waiting.timings, waiting.probe, game_)));
  updated = run_launcher_hot_update(waiting, *state_, "82", game_, false);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "启动更新器失败 " + (game_ / "launcher.exe").string() +
                                 ": 游戏目录中的 launcher.exe 仍在运行（已等待 1 秒），未启动新的更新。");
  // The one start is the version check's; TearDown kills that updater, as it hangs.
  EXPECT_EQ(journal("start").size(), 1u);
}
