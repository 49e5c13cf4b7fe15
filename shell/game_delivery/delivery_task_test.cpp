/*
 * Drives the task operations against an in-memory state and checks the stored task, the published
 * events, the log records and the error texts they leave behind. The fixture puts tasks straight
 * into the state, captures each delivery event through an observer and points the file log at a
 * sandbox folder, so a test can compare what was stored with what was announced. Tasks, events and
 * log records pile up within one test, which is why the expected counts are running totals or
 * taken relative to an earlier count.
 */
#include "shell/game_delivery/delivery_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "testkit/support/game_delivery/delivery_test_support.h"
#include "shell/records/record.h"

using namespace vornw;
using namespace vornw::shell;
using vornw::testing::DeliveryWorld;
namespace fs = std::filesystem;

namespace {

class DeliveryTaskTest : public DeliveryWorld {};

// The counter rises before it is used and is not split by prefix: the recovered id takes 1, the
// plain id after it takes 2. A shared counter keeps the numbers distinct even when the clock
// stands still.
TEST_F(DeliveryTaskTest, IdsOfBothFormsShareOneCounter) {
  set_clock_for_testing([] { return SystemTime(std::chrono::milliseconds(1700000000123)); });
  EXPECT_EQ(next_recovered_task_id(*state_).value(), "delivery-recovered-82-1700000000123-1");
  EXPECT_EQ(next_task_id(*state_).value(), "delivery-82-1700000000123-2");
  // Five milliseconds before 1970 is clamped to 0, so the id holds no minus sign, while the
  // counter still moves on to 3.
  set_clock_for_testing([] { return SystemTime(std::chrono::milliseconds(-5)); });
  EXPECT_EQ(next_task_id(*state_).value(), "delivery-82-0-3");
  // The fixture's TearDown does not restore the clock, so the test has to do it; otherwise later
  // tests in the process would run with the fake time.
  set_clock_for_testing(nullptr);
}

// Compares the exact text, so key order and the form 0.0 count as well. Optional fields that are
// unset must be left out rather than written as null.
TEST_F(DeliveryTaskTest, MinimalTaskIsWrittenWithItsSixRequiredKeys) {
  DeliveryTask t;
  t.task_id = "delivery-82-1-1";
  t.game_id = "82";
  EXPECT_EQ(write_json(t),
            R"({"task_id":"delivery-82-1-1","game_id":"82","task_type":"download","status":"queued",)"
            R"("progress_rate":0.0,"retry_count":0})");
}

// Each status operation raises or sets progress as its rule says.
TEST_F(DeliveryTaskTest, OperationsRaiseOrSetProgress) {
  // This file is never created, so operations that look at the disk find nothing and only the
  // progress rule decides the outcome.
  const fs::path missing = box_.root() / "nothing.temp";
  struct Case {
    const char* name;
    double before;
    std::function<Status(const std::string&)> op;
    double after;
    const char* event;
  };
  // Most stages raise progress to a floor and never lower it: resolving has the floor 2, so 0
  // becomes 2 and 50 stays 50. A completed download is the exception and sets 84 outright, even
  // from 86. A finished extraction leaves the value alone, so 97.5 stays.
  const std::vector<Case> cases = {
      {"resolving keeps 50", 50, [&](auto& id) { return mark_task_resolving(sink(), *state_, id); }, 50,
       "delivery:task_progress"},
      {"resolving raises 0 to 2", 0, [&](auto& id) { return mark_task_resolving(sink(), *state_, id); }, 2,
       "delivery:task_progress"},
      {"downloading raises to 4", 1,
       [&](auto& id) { return mark_task_downloading(sink(), *state_, id, missing, 10, "Ardenthero_v1.zip", "/g"); }, 4,
       "delivery:task_state_changed"},
      {"download complete sets 84 from 86", 86,
       [&](auto& id) { return mark_download_complete(sink(), *state_, id, 7, std::nullopt); }, 84,
       "delivery:task_progress"},
      {"verifying raises to 86", 84,
       [&](auto& id) { return mark_task_verifying(sink(), *state_, id, missing, std::nullopt); }, 86,
       "delivery:task_state_changed"},
      {"install keeps 95", 95, [&](auto& id) { return mark_task_install(sink(), *state_, id); }, 95,
       "delivery:task_state_changed"},
      {"extraction complete leaves progress", 97.5,
       [&](auto& id) { return mark_extraction_complete(sink(), *state_, id, 5, 3, "/g"); }, 97.5,
       "delivery:task_progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a task of its own, so progress left by one case cannot act as the starting
    // value of the next.
    const auto id = add_task(DeliveryTaskStatus::Preparing, c.before);
    // Events of earlier cases are still in the list; the difference proves that the operation
    // published exactly one.
    const auto seen_before = events().size();
    ASSERT_TRUE(c.op(id));
    EXPECT_EQ(task(id).progress_rate, c.after);
    ASSERT_EQ(events().size(), seen_before + 1);
    EXPECT_EQ(events().back().name, c.event);
    EXPECT_EQ(events().back().payload["task_id"], id);
  }
}

// Follows one task through several stages, so each step also shows that the values left by the
// step before are replaced.
TEST_F(DeliveryTaskTest, ByteCountsFollowTheFileOnDisk) {
  const fs::path missing = box_.root() / "nothing.temp";
  const auto id = add_task();
  ASSERT_TRUE(mark_task_downloading(sink(), *state_, id, missing, std::nullopt, "Ardenthero_v1.zip", box_.root()));
  // A download that has no partial file yet counts as 0 bytes, whereas verifying the same missing
  // file below clears the count, because the size is then unknown.
  EXPECT_EQ(task(id).downloaded_bytes, 0u);
  EXPECT_EQ(task(id).total_bytes, std::nullopt);
  EXPECT_EQ(task(id).status, DeliveryTaskStatus::Downloading);
  EXPECT_EQ(task(id).target_version, "Ardenthero_v1.zip");

  ASSERT_TRUE(mark_task_verifying(sink(), *state_, id, missing, std::nullopt));
  EXPECT_EQ(task(id).downloaded_bytes, std::nullopt);
  EXPECT_EQ(task(id).total_bytes, std::nullopt);

  // With no expected size, the five bytes on disk serve as both the downloaded and the total
  // count.
  const fs::path file = box_.write("pkg.zip", "12345");
  ASSERT_TRUE(mark_task_verifying(sink(), *state_, id, file, std::nullopt));
  EXPECT_EQ(task(id).downloaded_bytes, 5u);
  EXPECT_EQ(task(id).total_bytes, 5u);

  // The reported 9 bytes win over the 5 found on disk before: without an expected size, the total
  // falls back to the downloaded count given by the caller.
  ASSERT_TRUE(mark_download_complete(sink(), *state_, id, 9, std::nullopt));
  EXPECT_EQ(task(id).total_bytes, 9u);
  EXPECT_EQ(task(id).speed_bytes_per_sec, std::nullopt);
}

TEST_F(DeliveryTaskTest, MissingTaskAndBrokenLockGiveTheirTexts) {
  EXPECT_EQ(mark_task_install(sink(), *state_, "delivery-82-9-9").error(), "未找到任务 delivery-82-9-9。");
  EXPECT_EQ(task_context(*state_, "x").error(), "未找到任务 x。");
  // For these two operations a missing task is a success holding no snapshot, unlike the mark
  // operations, which report it as an error.
  EXPECT_EQ(fail_task(*state_, "x", "e").value(), std::nullopt);
  EXPECT_EQ(requeue_task_for_retry(*state_, "x", 1).value(), std::nullopt);
  // The task must be added before the lock breaks, since adding it needs the lock too. With the
  // entry present, the errors below can come only from the lock.
  const auto id = add_task();
  state_->break_lock_for_testing();
  EXPECT_EQ(mark_task_install(sink(), *state_, id).error(), "Delivery 状态锁已损坏。");
  EXPECT_EQ(next_task_id(*state_).error(), "Delivery 状态锁已损坏。");
  EXPECT_EQ(fail_task(*state_, id, "e").error(), "Delivery 状态锁已损坏。");
  EXPECT_EQ(check_post_install_update_done(*state_, "82").error(), "Delivery 状态锁已损坏。");
  // A failed operation has no snapshot to announce, so none of the calls above may have reached
  // the observer.
  EXPECT_TRUE(events().empty());
}

// A run that fails late must not turn a task the user paused or cancelled into a failed one. Those
// two statuses still give a snapshot, but an unchanged one without an error; a downloading task
// becomes failed.
TEST_F(DeliveryTaskTest, FailTaskLeavesPausedAndCancelledAlone) {
  for (auto status : {DeliveryTaskStatus::Paused, DeliveryTaskStatus::Cancelled, DeliveryTaskStatus::Downloading}) {
    SCOPED_TRACE(static_cast<int>(status));
    const auto id = add_task(status, 30);
    auto snapshot = fail_task(*state_, id, "下载失败，curl 退出码 22").value();
    ASSERT_TRUE(snapshot);
    if (status == DeliveryTaskStatus::Downloading) {
      EXPECT_EQ(snapshot->status, DeliveryTaskStatus::Failed);
      ASSERT_TRUE(snapshot->error);
      EXPECT_EQ(write_json(*snapshot->error),
                R"({"code":5101,"name":"DELIVERY_ARDENT_HERO_INSTALL_FAILED","message":"下载失败，curl 退出码 22",)"
                R"("retryable":true,"details":{"game_id":"82","game_name":"Ardent英雄"}})");
      // The attempt number is stored as given, not added to the old count: 0 becomes 3 at once.
      // The error of the failed run is cleared with the same change.
      auto requeued = requeue_task_for_retry(*state_, id, 3).value();
      EXPECT_EQ(requeued->status, DeliveryTaskStatus::Queued);
      EXPECT_EQ(requeued->retry_count, 3u);
      EXPECT_FALSE(requeued->error);
    } else {
      EXPECT_EQ(snapshot->status, status);
      EXPECT_FALSE(snapshot->error);
    }
  }
  // Failing and requeueing leave the announcement to their caller, so the observer has seen
  // nothing.
  EXPECT_TRUE(events().empty());
}

// Three progress events at 40.2, 40.9 and 41.0 give two log lines; a terminal
// publish drops the mark, so 41.0 is logged again afterwards; NaN is -1 once.
TEST_F(DeliveryTaskTest, ProgressIsLoggedOncePerWholePercent) {
  const auto id = add_task(DeliveryTaskStatus::Downloading);
  // Publishes an altered copy and leaves the stored task as it was. That suffices because
  // publishing works from the snapshot it is handed, not from the state.
  auto publish = [&](const EventDeclaration<DeliveryTask>& event, double progress, DeliveryTaskStatus status) {
    DeliveryTask t = task(id);
    t.progress_rate = progress;
    t.status = status;
    publish_task_state(sink(), event, t);
  };
  const auto dl = DeliveryTaskStatus::Downloading;
  publish(events::delivery_task_progress, 40.2, dl);
  publish(events::delivery_task_progress, 40.9, dl);
  publish(events::delivery_task_progress, 41.0, dl);
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(log_records("delivery.task").size(), 2u);

  // The completed snapshot adds the third record and forgets the percent, so the repeated 41.0
  // adds the fourth.
  publish(events::delivery_task_state_changed, 41.0, DeliveryTaskStatus::Completed);
  publish(events::delivery_task_progress, 41.0, dl);
  EXPECT_EQ(log_records("delivery.task").size(), 4u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first NaN is logged under the mark -1 and the second is suppressed by it. 41.5 then
  // differs from -1 and is logged as 41, which brings the total from 4 to 6.
  publish(events::delivery_task_progress, nan, dl);
  publish(events::delivery_task_progress, nan, dl);
  publish(events::delivery_task_progress, 41.5, dl);
  EXPECT_EQ(log_records("delivery.task").size(), 6u);
  EXPECT_TRUE(events().back().payload["progress_rate"].is_number());

  publish(events::delivery_task_failed, 41.5, DeliveryTaskStatus::Failed);
  const auto records = log_records("delivery.task");
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records.back()["level"], "error");
  EXPECT_EQ(records.back()["message"], "游戏安装/更新任务状态发生变化。");
  EXPECT_EQ(records.back()["details"]["event"], "delivery:task_failed");
  EXPECT_EQ(records.back()["details"]["task"]["task_id"], id);
  EXPECT_EQ(records[0]["level"], "info");
}

// The marks only limit how much progress is logged, so losing them must not cost the front end an
// event. Both events go out; the progress record is dropped because its percent cannot be checked,
// and the state change needs no check.
TEST_F(DeliveryTaskTest, BrokenMarksStillEmitButLogOnlyOtherEvents) {
  const auto id = add_task(DeliveryTaskStatus::Downloading, 10);
  set_progress_marks_broken_for_testing(true);
  publish_task_state(sink(), events::delivery_task_progress, task(id));
  publish_task_state(sink(), events::delivery_task_state_changed, task(id));
  // The switch is a free function outside the fixture, so it is turned back here before later
  // tests depend on the marks.
  set_progress_marks_broken_for_testing(false);
  EXPECT_EQ(events().size(), 2u);
  const auto records = log_records("delivery.task");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["details"]["event"], "delivery:task_state_changed");
}

// A refusal needs both an owed update and a queued or installing task. A failed or paused task
// lets the launch through although its update is still owed.
TEST_F(DeliveryTaskTest, LaunchGuardWaitsForThePostInstallUpdate) {
  struct Case {
    DeliveryTaskStatus status;
    bool pending;
    bool refused;
  };
  const Case cases[] = {
      {DeliveryTaskStatus::Installing, true, true}, {DeliveryTaskStatus::Queued, true, true},
      {DeliveryTaskStatus::Failed, true, false},    {DeliveryTaskStatus::Paused, true, false},
      {DeliveryTaskStatus::Installing, false, false},
  };
  for (const auto& c : cases) {
    // The pending bit is added to the trace because installing occurs twice in the table and the
    // status alone would not tell the two cases apart.
    SCOPED_TRACE(static_cast<int>(c.status) * 10 + c.pending);
    // A new state per case keeps the fixed key "t" free and prevents an earlier blocking task from
    // influencing the result.
    auto state = game_delivery_state_new();
    (void)state->with_data([&](GameDeliveryData& d) {
      DeliveryTaskEntry entry;
      entry.task.task_id = "t";
      entry.task.game_id = "82";
      entry.task.status = c.status;
      entry.post_install_pending = c.pending;
      d.tasks.emplace("t", entry);
    });
    auto checked = check_post_install_update_done(*state, "82");
    EXPECT_EQ(!checked, c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error(), "完整包安装后的游戏自更新尚未完成，请完成或重试更新后启动。");
    }
    // The owed update of game 82 must not hold back another game.
    EXPECT_TRUE(check_post_install_update_done(*state, "83"));
  }
}

TEST_F(DeliveryTaskTest, RestoredTaskIsFoundByPackageName) {
  // This task has no target version, so it would match the search for an absent name below if the
  // recovered id prefix were not required as well.
  const auto plain = add_task(DeliveryTaskStatus::Paused);
  const auto restored = next_recovered_task_id(*state_).value();
  (void)state_->with_data([&](GameDeliveryData& d) {
    DeliveryTaskEntry entry;
    entry.task.task_id = restored;
    entry.task.status = DeliveryTaskStatus::Paused;
    entry.task.target_version = "Ardenthero_v1";
    d.tasks.emplace(restored, entry);
  });
  EXPECT_EQ(find_restored_task(*state_, std::string("Ardenthero_v1")).value()->task_id, restored);
  EXPECT_FALSE(find_restored_task(*state_, std::nullopt).value());
  EXPECT_FALSE(find_restored_task(*state_, std::string("Ardenthero_v2")).value());
  (void)plain;
}

TEST_F(DeliveryTaskTest, CancelledErrorReadsTheFlag) {
  auto flag = new_cancel_flag();
  EXPECT_FALSE(cancelled_error(flag));
  flag->store(true);
  EXPECT_EQ(cancelled_error(flag), "任务已暂停或取消。");
}

// Links are neither counted nor followed; a missing folder counts 0.
TEST_F(DeliveryTaskTest, InstalledFilesAreCountedWithoutLinks) {
  // The tree holds three regular files at different depths. Counting the linked file would give 4,
  // and following the linked folder would add its two files.
  const fs::path game = box_.root() / "game";
  box_.write("game/Ardent.exe", "x");
  box_.write("game/Config/serverlist.ini", "x");
  box_.write("game/Config/deep/a.dat", "x");
  box_.write("outside/1", "x");
  box_.write("outside/2", "x");
  fs::create_directory_symlink(box_.root() / "outside", game / "linked_dir");
  fs::create_symlink(box_.root() / "outside" / "1", game / "linked_file");
  EXPECT_EQ(count_installed_files(game).value(), 3u);
  EXPECT_EQ(count_installed_files(box_.root() / "absent").value(), 0u);
  // The rule covers the starting folder too: when it is itself a link, its two files are not
  // counted.
  EXPECT_EQ(count_installed_files(game / "linked_dir").value(), 0u);
  EXPECT_EQ(known_or_file_size(std::nullopt, game / "Ardent.exe"), 1u);
  // A known size is returned as it is, so the missing file does not matter.
  EXPECT_EQ(known_or_file_size(7, game / "missing"), 7u);
  EXPECT_EQ(known_or_file_size(std::nullopt, game / "missing"), std::nullopt);
}

}  // namespace
