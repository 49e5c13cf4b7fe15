// The task commands through the dispatcher, and the worker with a run put in
// place of the pipeline, so retries and back-offs run without the network.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_commands.h"
#include "testkit/support/game_delivery/delivery_test_support.h"

using namespace vornw;
using namespace vornw::shell;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sends requests through a real dispatcher to the state and settings of DeliveryWorld, while
// fake_runs replaces what a worker runs. Commands answer on the test's side, workers go on in
// detached threads, so tests wait for counts, events or log lines before they check results.
class DeliveryCommands : public vornw::testing::DeliveryWorld {
 protected:
  void SetUp() override {
    DeliveryWorld::SetUp();
    framework::Builder builder;
    builder.manage(settings_);
    builder.manage(probe_settings_);
    builder.manage(path_settings_);
    builder.manage(state_);
    // The commands hand the engine these services: its events reach the recording sink.
    builder.manage(std::make_shared<DeliveryServices>(services_));
    // The app serves the dispatcher's calls: `call` takes its caller from it, and the objects
    // managed above are the test's own, so a test can inspect what a command changed.
    app_ = *builder.build_headless_for_testing();
    ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (box_.root() / "games" / "ArdentHero").c_str(), 1);
    ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", (box_.root() / "downloads").c_str(), 1);
    // Points both folders into the test's own directory, the same values as the environment
    // variables above.
    path_settings_->install_dir_variable = (box_.root() / "games" / "ArdentHero").string();
    path_settings_->download_dir_variable = (box_.root() / "downloads").string();
    // Short enough that all four back-offs, 30 units, take about 300 ms; tests that need a longer
    // wait raise it.
    settings_->retry_backoff_unit = 10ms;
    add_game_delivery_commands(commands_);
  }
  void TearDown() override {
    // Detached workers end on their flags.
    (void)state_->with_data([](shell::GameDeliveryData& d) {
      // A detached worker cannot be joined; the flag makes it leave at its next check.
      for (auto& [id, entry] : d.tasks) entry.cancel_flag->store(true);
    });
    // Gives a run in progress time to return before the fixture members its body captured are
    // destroyed.
    std::this_thread::sleep_for(100ms);
    // The replaced run is shared by the process and would otherwise carry over into the next test.
    set_delivery_run_for_testing(nullptr);
    ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
    ::unsetenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR");
    DeliveryWorld::TearDown();
  }

  // Sends one command and waits for its answer: the flag tells whether it was accepted, the JSON
  // is the reply or the rejection.
  std::pair<bool, json> call(const std::string& name, json payload) {
    // Shared with the responder, which may still hold it after a timeout has made this method
    // return.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    framework::Responder responder([promise](bool ok, std::string text) { promise->set_value({ok, text}); },
                                   "Command was dropped");
    framework::Invocation inv{name, framework::Payload{std::move(payload)},
                              app_.caller_for_testing("main", "vornw://localhost/index.html", true), responder};
    EXPECT_TRUE(commands_.invoke(std::move(inv)));
    auto future = promise->get_future();
    // Turns an answer that never comes into a failed expectation instead of a test that hangs.
    if (future.wait_for(10s) != std::future_status::ready) return {false, "<no answer>"};
    auto [ok, text] = future.get();
    if (!ok) {
      // Parsed without exceptions: text that is not JSON gives a discarded value, and the raw text
      // is then returned as a JSON string.
      auto parsed = json::parse(text, nullptr, false);  // a rejection's text is a JSON string
      return {false, parsed.is_discarded() ? json(text) : parsed};
    }
    return {true, json::parse(text)};
  }
  // For commands expected to succeed. A rejection marks the test as failed but does not end it,
  // and the reply is still returned.
  json ok(const std::string& name, json payload) {
    auto [good, reply] = call(name, std::move(payload));
    EXPECT_TRUE(good) << name << ": " << reply.dump();
    return reply;
  }
  // Game "82" is the one the commands serve. Without a policy the field is left out of the request
  // altogether, not sent as null.
  static json create_request(const std::string& key, std::optional<std::string> policy = std::nullopt) {
    json r = {{"game_id", "82"}, {"task_type", "download"}, {"idempotency_key", key}};
    if (policy) r["source_policy"] = *policy;
    return {{"request", r}};
  }
  static json by_id(const std::string& id) { return {{"request", {{"task_id", id}}}}; }

  // Every run is recorded; each answers with what `next_result` gives.
  void fake_runs(std::function<Status(std::string_view, const CancelFlag&)> body) {
    set_delivery_run_for_testing([this, body](const DeliveryServices&, GameDeliveryState&, std::string_view id,
                                              const CancelFlag& flag) {
      {
        std::lock_guard guard(runs_mutex_);
        // Counted before the body runs, so a test can wait for `runs() == 1` while that run is
        // still blocked inside its body.
        ++runs_;
      }
      runs_cv_.notify_all();
      return body(id, flag);
    });
  }
  int runs() {
    std::lock_guard guard(runs_mutex_);
    return runs_;
  }
  // Polls every 5 ms, because the awaited changes are made on worker threads. False means the
  // limit passed first, so callers assert on the result.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<vornw::testing::SeenEvent> events_named(std::string_view name) {
    std::vector<vornw::testing::SeenEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Writes the files that make a folder pass as an installed client; they also count towards the
  // task's file counts.
  void put_client(const fs::path& folder) {
    box_.write(folder / "Ardent.exe", "game");
    box_.write(folder / "launcher.exe", "updater");
    box_.write(folder / "Config" / "serverlist.ini", "[servers]\n");
  }

  framework::App app_;
  framework::Dispatcher commands_;
  // Guards `runs_`, which worker threads raise while the test thread reads it.
  std::mutex runs_mutex_;
  std::condition_variable runs_cv_;
  int runs_ = 0;
};

TEST_F(DeliveryCommands, FiveFailuresGiveFourRetriesWithBackOffThenFailed) {
  // An ordinary failure, neither cancelled nor final, so the worker uses up its whole retry
  // allowance.
  fake_runs([](std::string_view, const CancelFlag&) -> Status { return fail("网络断开"); });
  const auto started = Clock::now();
  const json task = ok("delivery_task_create", create_request("k1"));
  const std::string id = task["task_id"];
  // The reply is the snapshot taken before the worker was started, so it says queued even if the
  // first run has already failed.
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["target_version"], "Ardenthero_v202609091");
  ASSERT_TRUE(wait_for([&] { return !events_named("delivery:task_failed").empty(); }));
  // 2 + 4 + 8 + 16 units of 10 ms at least.
  EXPECT_GE(Clock::now() - started, 300ms);
  // The first run and four retries.
  EXPECT_EQ(runs(), 5);

  const auto retries = log_records("delivery.task.retry");
  ASSERT_EQ(retries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(retries[i]["level"], "warning");
    EXPECT_EQ(retries[i]["details"]["attempt"], i + 1);
    // 2 << i gives 2, 4, 8 and 16, the same series as the worker's 1 << attempt for attempts 1 to
    // 4.
    EXPECT_EQ(retries[i]["details"]["backoff_secs"], 2 << i);
    EXPECT_EQ(retries[i]["details"]["max_retry"], 4);
    EXPECT_EQ(retries[i]["details"]["reason"], "网络断开");
  }
  // The create's queued event, then one per retry.
  const auto changes = events_named("delivery:task_state_changed");
  ASSERT_EQ(changes.size(), 5u);
  // The last retry's event carries its own attempt number.
  EXPECT_EQ(changes[4].payload["retry_count"], 4);
  const auto failed = events_named("delivery:task_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["status"], "failed");
  EXPECT_EQ(failed[0].payload["error"]["code"], 5101);
  EXPECT_EQ(failed[0].payload["error"]["message"], "网络断开");
}

TEST_F(DeliveryCommands, AFailureAfterTheInstallFailsAtOnce) {
  // The body sets the mark during the run, and the worker reads it once the run has failed; that
  // alone rules out a retry here.
  fake_runs([this](std::string_view id, const CancelFlag&) -> Status {
    (void)state_->with_data([&](GameDeliveryData& d) { d.tasks.at(std::string(id)).post_install_pending = true; });
    return fail("安装后的更新未完成");
  });
  const std::string id = ok("delivery_task_create", create_request("k1"))["task_id"];
  ASSERT_TRUE(wait_for([&] { return !events_named("delivery:task_failed").empty(); }));
  // The failed event goes out at the end of the worker's loop, so no further run can follow and
  // the count is final.
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(log_records("delivery.task.retry").empty());
  EXPECT_EQ(task(id).status, DeliveryTaskStatus::Failed);

  // A retry is queued at the update stage, with one more retry counted.
  const json retried = ok("delivery_task_retry", by_id(id));
  EXPECT_EQ(retried, (json{{"task_id", id}, {"accepted", true}, {"status", "queued"}}));
  const auto changes = events_named("delivery:task_state_changed");
  // The last state change is certain to be the retry's own: it is published before the new worker
  // starts, and that worker's run fails straight into a failed event, because the mark is still
  // set.
  EXPECT_EQ(changes.back().payload["pipeline_stage"], "update");
  EXPECT_EQ(changes.back().payload["retry_count"], 1);
}

TEST_F(DeliveryCommands, PauseDuringBackOffEndsTheWorkerWithinASlice) {
  // The first back-off is two units, 400 ms, which leaves the pause time to arrive within it.
  settings_->retry_backoff_unit = 200ms;
  fake_runs([](std::string_view, const CancelFlag&) -> Status { return fail("网络断开"); });
  const std::string id = ok("delivery_task_create", create_request("k1"))["task_id"];
  // The retry line is written after the first run has failed and before the back-off begins, so
  // the pause cannot come ahead of that run.
  ASSERT_TRUE(wait_for([&] { return !log_records("delivery.task.retry").empty(); }));
  const json paused = ok("delivery_task_pause", by_id(id));
  EXPECT_EQ(paused["status"], "paused");
  // Three times the 400 ms back-off: a worker that missed the pause would have run again by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(task(id).status, DeliveryTaskStatus::Paused);
  EXPECT_TRUE(events_named("delivery:task_failed").empty());
}

// A run that keeps writing after a pause writes nothing: the pause stays.
TEST_F(DeliveryCommands, APauseMidRunIsNeverOverwritten) {
  // Two promises fix the order: `paused` holds the run until the pause has been answered, and
  // `late_write` brings the result of its write back to the test.
  std::promise<void> paused;
  // Shared, because the body is stored in a std::function, which needs a copyable callable, and a
  // plain future cannot be copied.
  auto paused_future = paused.get_future().share();
  std::promise<Status> late_write;
  fake_runs([&, paused_future](std::string_view id, const CancelFlag& flag) -> Status {
    paused_future.wait();
    // The run passes the flag it was given, which the pause has set by now, so the write is
    // refused.
    auto wrote = mark_task_downloading(sink(), *state_, id, box_.root() / "none.temp", 10, "Ardenthero_v1",
                                       box_.root() / "install", flag);
    late_write.set_value(wrote);
    return wrote;
  });
  const std::string id = ok("delivery_task_create", create_request("k1"))["task_id"];
  // The pause is sent only once the run has begun, so that it really falls in the middle of one.
  ASSERT_TRUE(wait_for([&] { return runs() == 1; }));
  ok("delivery_task_pause", by_id(id));
  paused.set_value();
  // Blocks until the run has tried its write, so the checks below cannot come too early.
  auto wrote = late_write.get_future().get();
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "任务已暂停或取消。");
  // Leaves the worker time to handle the failed run; it finds the flag set and must not turn the
  // pause into a failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(task(id).status, DeliveryTaskStatus::Paused);
  EXPECT_TRUE(events_named("delivery:task_failed").empty());
}

// A resume right after a pause: the new worker waits for the old one.
TEST_F(DeliveryCommands, OneRunOfATaskAtATime) {
  // `inside` is the number of runs in the body at this moment, `most` the highest value it has
  // reached.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  fake_runs([&](std::string_view, const CancelFlag& flag) -> Status {
    most = std::max(most.load(), ++inside);
    // Long enough for the pause and the resume to be answered while the first run is still inside.
    const auto end = Clock::now() + 400ms;
    while (Clock::now() < end) std::this_thread::sleep_for(5ms);  // ignores the flag for a while, like curl's last pass
    --inside;
    // Each worker has its own flag: the first run finds its flag set by the pause, while the
    // second gets the new one made by the resume and succeeds.
    if (flag->load()) return fail("任务已暂停或取消。");
    return {};
  });
  const std::string id = ok("delivery_task_create", create_request("k1"))["task_id"];
  ASSERT_TRUE(wait_for([&] { return runs() == 1; }));
  ok("delivery_task_pause", by_id(id));
  // The command is accepted at once; it is the new worker that waits for the run slot, not the
  // caller.
  EXPECT_EQ(ok("delivery_task_resume", by_id(id))["accepted"], true);
  ASSERT_TRUE(wait_for([&] { return runs() == 2 && inside == 0; }));
  // Two overlapping runs would have raised this to 2.
  EXPECT_EQ(most.load(), 1);
}

TEST_F(DeliveryCommands, CreateRemembersKeysAndReusesTheActiveTask) {
  // Holds the first run inside its body, so the task stays active while the other keys are tried.
  std::promise<void> release;
  auto released = release.get_future().share();
  fake_runs([released](std::string_view, const CancelFlag&) -> Status {
    released.wait();
    return fail("停止");
  });
  const json first = ok("delivery_task_create", create_request("k1"));
  const std::string id = first["task_id"];
  // From here the worker is blocked, so the number of events can only change through the requests
  // below.
  ASSERT_TRUE(wait_for([&] { return runs() == 1; }));

  // The same key: that task, nothing else.
  const auto events_before = events().size();
  EXPECT_EQ(ok("delivery_task_create", create_request("k1"))["task_id"], id);
  EXPECT_EQ(events().size(), events_before);
  EXPECT_TRUE(log_records("delivery.task.create").empty());

  // Another key while the task is queued: the same task, one reuse line.
  EXPECT_EQ(ok("delivery_task_create", create_request("k2"))["task_id"], id);
  const auto reuse = log_records("delivery.task.create");
  ASSERT_EQ(reuse.size(), 1u);
  EXPECT_EQ(reuse[0]["details"], (json{{"game_id", "82"}, {"idempotency_key", "k2"}, {"reused_task_id", id}}));
  EXPECT_EQ(events().size(), events_before);
  // Neither the repeated key nor the second key started another worker.
  EXPECT_EQ(runs(), 1);

  // Refused because of the game, although a task is active and the key is new.
  EXPECT_EQ(call("delivery_task_create", {{"request", {{"game_id", "83"}, {"task_type", "download"},
                                                        {"idempotency_key", "k3"}}}}),
            (std::pair<bool, json>{false, "暂不支持真实下载游戏 83"}));
  // Lets the held run return, so that its worker can end.
  release.set_value();
}

TEST_F(DeliveryCommands, RedownloadPrefixAndRestoredTasks) {
  // The one new task fails its first run and then sits in a back-off of two 5 s units.
  fake_runs([](std::string_view, const CancelFlag&) -> Status { return fail("停止"); });
  settings_->retry_backoff_unit = 5000ms;  // the task stays queued while the cases run
  // A restored paused task waits for the player.
  const std::string restored = next_recovered_task_id(*state_).value();
  (void)state_->with_data([&](GameDeliveryData& d) {
    DeliveryTaskEntry entry;
    entry.task.task_id = restored;
    entry.task.game_id = "82";
    entry.task.status = DeliveryTaskStatus::Paused;
    d.tasks.emplace(restored, entry);
  });
  struct Case {
    const char* key;
    std::optional<std::string> policy;
    bool new_task;
  };
  // The redownload case comes last, because it leaves an active task behind that a later create
  // could be handed instead of the restored one.
  const Case cases[] = {
      {"a", std::string("Legacy-Redownload"), false},  // bytes compared exactly
      {"b", std::nullopt, false},
      {"c", std::string("legacy-redownload-after-clear"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const json reply = ok("delivery_task_create", create_request(c.key, c.policy));
    EXPECT_EQ(reply["task_id"] != restored, c.new_task);
    if (c.new_task) {
      EXPECT_EQ(reply["status"], "queued");
      // The earlier cases wrote reuse lines under the same event name, so the newest line is the
      // one to read.
      const auto line = log_records("delivery.task.create").back();
      EXPECT_EQ(line["message"], "重新下载：跳过已安装检测，强制创建下载任务。");
      EXPECT_EQ(line["details"]["source_policy"], "legacy-redownload-after-clear");
    }
  }
  // Handing back the restored task starts no worker; the single run belongs to the task of case
  // "c".
  ASSERT_TRUE(wait_for([&] { return runs() == 1; }));
}

TEST_F(DeliveryCommands, AnInstalledClientGivesACompletedTaskAndNoWorker) {
  // Would succeed if it were run; it is here so that a worker started by mistake shows up in the
  // count.
  fake_runs([](std::string_view, const CancelFlag&) -> Status { return {}; });
  put_client(box_.root() / "games" / "ArdentHero");
  box_.write("games/ArdentHero/Data/a.pak", "x");
  const json task = ok("delivery_task_create", create_request("k1"));
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["target_version"], "installed");
  EXPECT_EQ(task["progress_rate"], 100.0);
  // Three files from put_client and the one pak file make 4.
  EXPECT_EQ(task["verified_file_count"], 4);
  EXPECT_EQ(task["total_file_count"], 4);
  EXPECT_EQ(task["pipeline_stage"], "install");
  EXPECT_EQ(task["verify_state"], "passed");
  EXPECT_EQ(events_named("delivery:task_state_changed").size(), 1u);
  // Gives such a worker time to begin before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs(), 0);
  // Completed is not resumable, but a pause is taken.
  EXPECT_EQ(ok("delivery_task_resume", by_id(task["task_id"]))["accepted"], false);
  EXPECT_EQ(ok("delivery_task_pause", by_id(task["task_id"]))["status"], "paused");
}

TEST_F(DeliveryCommands, ListIsFilteredAndSortedByIdDescending) {
  // The ids differ in ways that separate byte order from numeric order and from the order in which
  // the tasks are added.
  const std::string plain9 = "delivery-82-1700000000000-9", plain10 = "delivery-82-1700000000000-10";
  const std::string recovered = "delivery-recovered-82-1600000000000-1";
  for (const auto& [id, status] : {std::pair{plain10, DeliveryTaskStatus::Failed},
                                   std::pair{recovered, DeliveryTaskStatus::Paused},
                                   std::pair{plain9, DeliveryTaskStatus::Completed}}) {
    (void)state_->with_data([&](GameDeliveryData& d) {
      DeliveryTaskEntry entry;
      entry.task.task_id = id;
      entry.task.game_id = "82";
      entry.task.status = status;
      d.tasks.emplace(id, entry);
    });
  }
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["task_id"]);
    return out;
  };
  // Descending by bytes: after "delivery-" the 'r' is greater than '8', so the recovered id leads,
  // and '9' is greater than '1', so the task ending in 9 precedes the one ending in 10.
  const std::vector<std::string> all{recovered, plain9, plain10};
  struct Case {
    const char* name;
    json payload;
    std::vector<std::string> expected;
  };
  // A missing, a null and an empty filter must all give the full list.
  const Case cases[] = {
      {"no argument", json::object(), all},
      {"null", {{"request", nullptr}}, all},
      {"empty statuses", {{"request", {{"statuses", json::array()}}}}, all},
      {"game 82", {{"request", {{"game_id", "82"}}}}, all},
      {"other game", {{"request", {{"game_id", "83"}}}}, {}},
      {"statuses", {{"request", {{"statuses", {"failed", "paused"}}}}}, {recovered, plain10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(ok("delivery_task_list", c.payload)), c.expected);
  }
}

TEST_F(DeliveryCommands, ActionsAnswerByStatus) {
  const std::string downloading = add_task(DeliveryTaskStatus::Downloading);
  const json resumed = ok("delivery_task_resume", by_id(downloading));
  EXPECT_EQ(resumed, (json{{"task_id", downloading}, {"accepted", false}, {"status", "downloading"}}));
  // A refused restart changes nothing, so it publishes nothing either.
  EXPECT_TRUE(events().empty());

  fake_runs([](std::string_view, const CancelFlag&) -> Status { return fail("停止"); });
  // The first back-off now lasts 10 s, so no second run disturbs the checks on the retried task.
  settings_->retry_backoff_unit = 5000ms;
  const std::string failed = add_task(DeliveryTaskStatus::Failed);
  EXPECT_EQ(ok("delivery_task_retry", by_id(failed))["accepted"], true);
  EXPECT_EQ(task(failed).retry_count, 1u);
  // Without a pending post-install update a retry starts again from the download stage.
  EXPECT_EQ(task(failed).pipeline_stage, DeliveryPipelineStage::Download);

  // The post-install update is writing: pause and cancel are refused.
  const std::string updating = add_task(DeliveryTaskStatus::Installing);
  (void)state_->with_data([&](GameDeliveryData& d) { d.tasks.at(updating).post_install_pending = true; });
  for (const char* name : {"delivery_task_pause", "delivery_task_cancel"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, by_id(updating)),
              (std::pair<bool, json>{false, "游戏自更新正在写入文件，请等待完成后再操作。"}));
  }
  // The refused pause and cancel left the status alone.
  EXPECT_EQ(task(updating).status, DeliveryTaskStatus::Installing);
  EXPECT_EQ(call("delivery_task_pause", by_id("nope")), (std::pair<bool, json>{false, "未找到任务 nope。"}));
  EXPECT_EQ(call("delivery_task_resume", by_id("nope")), (std::pair<bool, json>{false, "未找到任务 nope。"}));
}

TEST_F(DeliveryCommands, CancelActiveTasksOfTheGame) {
  // One task for each way through the filter: two that are cancelled and three that are passed
  // over for different reasons.
  const std::string queued = add_task(DeliveryTaskStatus::Queued);
  const std::string paused = add_task(DeliveryTaskStatus::Paused);
  const std::string done = add_task(DeliveryTaskStatus::Completed);
  const std::string updating = add_task(DeliveryTaskStatus::Installing);
  const std::string repair = add_task(DeliveryTaskStatus::Downloading);
  (void)state_->with_data([&](GameDeliveryData& d) {
    d.tasks.at(updating).post_install_pending = true;
    d.tasks.at(repair).task.task_type = DeliveryTaskType::Repair;
  });
  // Taken before the cancel, as a worker would hold it, to show that the cancel sets this very
  // flag and does not replace it.
  auto flag = task_context(*state_, queued).value().cancel_flag;
  // No task belongs to game 83, so the call succeeds with 0 and writes no log line.
  EXPECT_EQ(cancel_active_delivery_tasks(services_, *state_, "83", "switch").value(), 0u);
  EXPECT_TRUE(log_records("delivery.task.cancel_active").empty());
  // Only the queued and the paused task count: one of the others is completed, one is writing its
  // update and one is a repair, not a download.
  EXPECT_EQ(cancel_active_delivery_tasks(services_, *state_, "82", "install_dir_changed").value(), 2u);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(task(queued).status, DeliveryTaskStatus::Cancelled);
  EXPECT_EQ(task(paused).status, DeliveryTaskStatus::Cancelled);
  EXPECT_EQ(task(done).status, DeliveryTaskStatus::Completed);
  EXPECT_EQ(task(updating).status, DeliveryTaskStatus::Installing);
  EXPECT_EQ(task(repair).status, DeliveryTaskStatus::Downloading);
  const auto line = log_records("delivery.task.cancel_active").at(0)["details"];
  EXPECT_EQ(line["reason"], "install_dir_changed");
  EXPECT_EQ(line["task_ids"].size(), 2u);
  // One event for each cancelled task and none for those passed over.
  EXPECT_EQ(events_named("delivery:task_state_changed").size(), 2u);
}

}  // namespace
