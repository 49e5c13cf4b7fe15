#pragma once
// The shell telemetry's shared state (state object 4): the current session
// and the queue of reports waiting to be sent again, behind one lock that
// turns broken after a failed holder.
#include <cstdint>
#include <deque>
#include <memory>

#include "base/breakable_lock.h"
#include "shell/records/telemetry_files.h"

namespace vornw::shell {

inline constexpr const char* kTelemetryStateBrokenText = "获取 telemetry 状态锁失败。";

struct TelemetryData {
  TelemetrySession session;                  // every optional field absent at start
  std::deque<TelemetryQueuedEvent> pending;  // oldest first
  std::uint64_t event_counter = 0;
  std::uint64_t flushed_count = 0;
};

// with_data runs f(data) under the lock; a broken lock gives "获取 telemetry 状态锁失败。".
class TelemetryState : public Guarded<TelemetryData> {
 public:
  TelemetryState() : Guarded(kTelemetryStateBrokenText) {}
};

// A state with an empty session, an empty queue and the counters at zero.
std::shared_ptr<TelemetryState> telemetry_state_new();

}  // namespace vornw::shell
