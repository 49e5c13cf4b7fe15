#pragma once
// Test matchers for a run's failure: by its kind, and by its kind with its
// text, never by the text alone.
//
//   EXPECT_THAT(ran.error(), IsFailure(FailureKind::Final, "下载失败，curl 退出码 23"));
//   EXPECT_THAT(ran.error(), IsCancelled());
#include <gmock/gmock.h>

#include <string>

#include "shell/game_delivery/run_failure.h"

namespace vornw::shell {

// A failure of `kind` whose text matches `text` (a text or a string matcher).
inline auto IsFailure(FailureKind kind, ::testing::Matcher<const std::string&> text) {
  return ::testing::AllOf(::testing::Field("kind", &RunFailure::kind, kind),
                          ::testing::Field("text", &RunFailure::text, text));
}

// A failure of `kind`, whatever its text.
inline auto IsFailure(FailureKind kind) { return ::testing::Field("kind", &RunFailure::kind, kind); }

// The run stopped on its cancel flag: kind Cancelled, "任务已暂停或取消。".
inline auto IsCancelled() { return IsFailure(FailureKind::Cancelled, std::string(kTaskCancelledText)); }

}  // namespace vornw::shell
