#pragma once
// How a step of a delivery run failed: the text the task shows, and what the
// worker should make of it. A plain text (a Status error) converts to a
// failure that another run may mend.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vornw::shell {

enum class FailureKind {
  Retry,       // another run may succeed (a cut, a refusal, a busy lock)
  BadPackage,  // the package itself is unusable: dropped, the next run fetches it anew
  Final,       // no run can mend it (a full disk, a read-only folder): the task fails at once
  Cancelled,   // the run stopped because its cancel flag was set (a pause or a cancel)
};

// The text of a run that stopped because its cancel flag was set.
inline constexpr std::string_view kTaskCancelledText = "任务已暂停或取消。";

struct RunFailure {
  RunFailure(std::string text, FailureKind kind = FailureKind::Retry) : text(std::move(text)), kind(kind) {}
  std::string text;
  FailureKind kind;

  bool is(FailureKind k) const { return kind == k; }
};
// The kind's name and the text, as a test prints a failure.
std::ostream& operator<<(std::ostream& out, const RunFailure& failure);
std::ostream& operator<<(std::ostream& out, FailureKind kind);

template <class T>
using RunResult = std::expected<T, RunFailure>;
using RunStatus = RunResult<void>;

inline std::unexpected<RunFailure> fail_as(FailureKind kind, std::string text) {
  return std::unexpected<RunFailure>(RunFailure(std::move(text), kind));
}

// kTaskCancelledText, of kind Cancelled.
inline std::unexpected<RunFailure> cancelled_failure() {
  return fail_as(FailureKind::Cancelled, std::string(kTaskCancelledText));
}

// Whether an errno value says that writing there cannot succeed by trying
// again: no space, no quota left, a read-only file system, no permission.
bool is_lasting_write_error(int err);

// The kind of a failed write with this errno value: Final when lasting, else Retry.
inline FailureKind write_failure_kind(int err) {
  return is_lasting_write_error(err) ? FailureKind::Final : FailureKind::Retry;
}

}  // namespace vornw::shell
