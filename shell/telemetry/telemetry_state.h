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

class TelemetryState {
 public:
  // Runs f(data) under the lock and gives its value; a broken lock (or an
  // exception from f, which breaks it) gives "获取 telemetry 状态锁失败。".
  template <class F>
  auto with_data(F&& f) {
    return lock_.run([&] { return f(data_); });
  }

  void break_lock_for_testing() { lock_.break_for_testing(); }

 private:
  BreakableLock lock_{kTelemetryStateBrokenText};
  TelemetryData data_;
};

// A state with an empty session, an empty queue and the counters at zero.
std::shared_ptr<TelemetryState> telemetry_state_new();

}  // namespace vornw::shell
