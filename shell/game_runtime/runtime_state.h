#pragma once
// The game runtime's shared state (state object 2): each game's runtime
// record behind one lock that turns broken after a failed holder, and the few
// operations through which every part of the runtime stores, reads and
// announces records.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/breakable_lock.h"
#include "base/json_describe.h"
#include "base/result.h"
#include "shell/game_runtime/runtime_context.h"
#include "shell/records/argument_records.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

inline constexpr const char* kRuntimeStateBrokenText = "Runtime 状态锁已损坏。";
inline constexpr const char* kRuntimeChannel = "legacy-shell";

using RuntimeStateMap = std::map<std::string, RuntimeProcessState>;  // by game id

// with_data runs f(map) under the lock; a broken lock gives "Runtime 状态锁已损坏。".
class LegacyRuntimeState : public Guarded<RuntimeStateMap> {
 public:
  using Map = RuntimeStateMap;
  LegacyRuntimeState() : Guarded(kRuntimeStateBrokenText) {}
};

// The wall clock as decimal milliseconds since 1970 ("0" before 1970).
std::string now_unix_millis();

// Is the record active: status running, updating, launching or
// checking_update, or tandem_state 1 or 3 whatever the status.
bool is_active_record(const RuntimeProcessState& record);
// The background update's own test: the status alone.
bool has_active_status(const RuntimeProcessState& record);

// Inserts or replaces the record under its game id. Error: the lock's text.
Status store_runtime_state(LegacyRuntimeState& state, const RuntimeProcessState& record);

// Changes the game's record under the lock and gives a copy of it; none when
// the game has no record or the lock is broken (the change is skipped).
std::optional<RuntimeProcessState> edit_runtime_state(LegacyRuntimeState& state, std::string_view game_id,
                                                      const std::function<void(RuntimeProcessState&)>& edit);

// Logs the record (an "updating" one at most once per interval of the
// context's timings) and sends runtime:process_state_changed through the
// context's events. Never fails; call it without holding the lock.
void publish_runtime_state(const RuntimeContext& context, const RuntimeProcessState& record);

// None when a launch may go on, a copy of the game's active record, or the
// lock's text.
Result<std::optional<RuntimeProcessState>> check_launch_allowed(LegacyRuntimeState& state,
                                                                std::string_view game_id);

// The error of a failed runtime step: retryable, details {"game_id": "82"}.
ErrorDetail runtime_error_detail(std::uint16_t code, std::string name, std::string message);

// Body of runtime_process_get: the game's record, or the unstored default
// {"game_id", "status": "idle", "runtime_channel": "legacy-shell"}.
// Error: "Runtime 状态锁已损坏。".
Result<RuntimeProcessState> runtime_process_get(LegacyRuntimeState& state, const GetProcessStateRequest& request);

#ifdef VORNW_TESTING
// Sees every event the runtime emits (name, payload) before it goes out,
// whatever sink it goes to; for tests of the code above that hold only the
// application.
void set_runtime_event_observer_for_testing(std::function<void(std::string_view, const nlohmann::json&)> observer);
// Empties the "updating" log stamp (a fresh process); for tests.
void reset_publish_throttle_for_testing();
#endif

}  // namespace vornw::shell
