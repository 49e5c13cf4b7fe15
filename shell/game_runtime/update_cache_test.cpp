/*
 * Checks the folder key, the life of a cached success and the behaviour under a broken lock. The
 * table is shared by the whole process, so the cache tests begin by replacing it, and the one that
 * breaks the lock puts a sound table back at the end. Time comes from a manual clock, which makes
 * the edge of the freshness span exact.
 */
#include "shell/game_runtime/update_cache.h"

#include <gtest/gtest.h>

#include "base/monotonic_clock.h"
#include "testkit/support/game_runtime/runtime_test_support.h"

using namespace vornw::shell;
namespace rt = vornw::shell::runtime_testing;
using namespace std::chrono_literals;

namespace {
// The system's freshness of a success.
constexpr auto kHour = RuntimeTimings{}.update_success_freshness;
}  // namespace

TEST(UpdateCache, KeysIgnoreSeparatorsAndCase) {
  EXPECT_EQ(normalize_path_key("D:/Games/ArdentHero/"), "d:\\games\\ardenthero");
  EXPECT_EQ(normalize_path_key("/opt/Vorn/ÄRDENT英雄\\\\"), "\\opt\\vorn\\ärdent英雄");
  EXPECT_EQ(normalize_path_key("/opt/ΣΑ"), "\\opt\\σα");
  // The single byte 0xFF is not UTF-8 and becomes the three bytes of U+FFFD.
  EXPECT_EQ(normalize_path_key(std::string("/x\xff")), "\\x\xEF\xBF\xBD");
}

TEST(UpdateCache, SuccessCountsForAnHourForTheSameFolder) {
  rt::LoggedSandbox sandbox;
  vornw::ManualMonotonicClockForTesting clock;
  set_update_cache_broken_for_testing(false);
  EXPECT_FALSE(recent_update_success("82", "/opt/Game", kHour));
  save_update_success("82", "/opt/Game", "up_to_date");
  // The second save replaces the first, so the hit below must report "updated".
  save_update_success("82", "/opt/Game", "updated");
  clock.advance(59min);
  // Other case and extra slashes still give the saved key. Of the four lookups up to here only
  // this one logs, and it logs the path as the caller spelled it.
  EXPECT_TRUE(recent_update_success("82", "/OPT/GAME//", kHour));
  EXPECT_FALSE(recent_update_success("82", "/opt/Other", kHour));
  EXPECT_FALSE(recent_update_success("83", "/opt/Game", kHour));
  auto hits = sandbox.entries("runtime.version_check");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["details"]["result"], "updated");
  EXPECT_EQ(hits[0]["details"]["install_path"], "/OPT/GAME//");
  EXPECT_EQ(hits[0]["details"]["cache_age_millis"], 59 * 60 * 1000);
  // Now exactly 60 minutes old: the age must be below the limit, so this is a miss.
  clock.advance(1min);
  EXPECT_FALSE(recent_update_success("82", "/opt/Game", kHour));
  EXPECT_EQ(sandbox.entries("runtime.version_check").size(), 1u);

  // The table is keyed by game, not by folder, so saving another folder drops the success of
  // "/opt/Game".
  save_update_success("82", "/opt/Other", "up_to_date");
  EXPECT_FALSE(recent_update_success("82", "/opt/Game", kHour));
  EXPECT_TRUE(recent_update_success("82", "/opt/other", kHour));
  EXPECT_TRUE(forget_update_success("82"));
  EXPECT_FALSE(recent_update_success("82", "/opt/other", kHour));
}

TEST(UpdateCache, BrokenLockNeverFailsTheCaller) {
  rt::LoggedSandbox sandbox;
  set_update_cache_broken_for_testing(true);
  save_update_success("82", "/opt/Game", "updated");
  EXPECT_FALSE(recent_update_success("82", "/opt/Game", kHour));
  EXPECT_EQ(forget_update_success("82").error(), "更新缓存锁异常");
  // Saving and reading each leave one warning, in call order; forgetting logs nothing because its
  // error goes to the caller.
  EXPECT_EQ(sandbox.messages("runtime.version_check"),
            (std::vector<std::string>{"保存游戏更新成功结果失败。", "读取游戏更新缓存失败，本次继续检查更新。"}));
  set_update_cache_broken_for_testing(false);
}
