/*
 * Keeps one process record for each game id in a map behind a lock, and announces changes to the
 * log and the front end. Changing and announcing are separate steps: edit_runtime_state returns a
 * copy, which publish_runtime_state can take without holding the lock. A broken lock comes back as
 * an error, except from edit_runtime_state, where it looks like a missing record.
 */
#include "shell/game_runtime/runtime_state.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/monotonic_clock.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/records/served_game.h"

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace {

#ifdef VORNW_TESTING
using EventObserver = std::function<void(std::string_view, const nlohmann::json&)>;
TestSeam<EventObserver> event_observer_seam;
#endif

// The time the last "updating" record was logged.
Guarded<std::optional<MonotonicTime>>& throttle_stamp() {
  // Never deleted, so threads that still publish while the program exits find it intact.
  static auto* stamp = new Guarded<std::optional<MonotonicTime>>("runtime publish throttle broken");
  return *stamp;
}

// One stamp serves all games. With 3000 ms, a record logged at 0 silences one at 2000 without
// moving the stamp, and one at 3000 is logged again. A broken lock means no log.
bool log_updating_now(std::chrono::milliseconds interval) {
  auto decided = throttle_stamp().with_data([&](std::optional<MonotonicTime>& stamp) {
    const MonotonicTime now = monotonic_now();
    if (stamp && now - *stamp < interval) return false;
    stamp = now;
    return true;
  });
  return decided.value_or(false);
}

// The one place the runtime event leaves for the front end.
void send_runtime_event(EventSink* sink, const RuntimeProcessState& record) {
#ifdef VORNW_TESTING
  if (auto observer = event_observer_seam.get(); observer && *observer)
    (*observer)(events::runtime_process_state_changed.name, to_json_value(record));
#endif
  if (sink) (void)emit(*sink, events::runtime_process_state_changed, record);
}

}  // namespace

// A clock set before 1970 gives "0" instead of a negative number.
std::string now_unix_millis() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(vornw::now().time_since_epoch()).count();
  return millis < 0 ? "0" : std::to_string(millis);
}

bool has_active_status(const RuntimeProcessState& record) {
  return record.status == "running" || record.status == "updating" || record.status == "launching" ||
         record.status == "checking_update";
}

// The companion counts by itself: an idle record with tandem_state 1 or 3 is still active.
bool is_active_record(const RuntimeProcessState& record) {
  return has_active_status(record) || (record.tandem_state && (*record.tandem_state == 1 || *record.tandem_state == 3));
}

Status store_runtime_state(LegacyRuntimeState& state, const RuntimeProcessState& record) {
  return state.with_data([&](RuntimeStateMap& map) { map[record.game_id] = record; });
}

// The copy is taken in the same locked step as the edit, so no other change can slip in between.
std::optional<RuntimeProcessState> edit_runtime_state(LegacyRuntimeState& state, std::string_view game_id,
                                                      const std::function<void(RuntimeProcessState&)>& edit) {
  auto copy = state.with_data([&](RuntimeStateMap& map) -> std::optional<RuntimeProcessState> {
    auto it = map.find(std::string(game_id));
    if (it == map.end()) return std::nullopt;
    edit(it->second);
    return it->second;
  });
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

void publish_runtime_state(const RuntimeContext& context, const RuntimeProcessState& record) {
  try {
    const auto level = record.status == "crashed" ? DiagnosticLogLevel::Error : DiagnosticLogLevel::Info;
    // The throttle is asked only for "updating", so other statuses are logged at once and leave
    // its stamp alone. The event goes out even when the log is skipped.
    const bool log = record.status != "updating" || log_updating_now(context.timings.updating_log_interval);
    if (log) write_log(level, "runtime.process", "游戏运行状态发生变化。", to_json_value(record));
    send_runtime_event(context.events.get(), record);
  } catch (...) {
    // Publishing never fails its caller.
  }
}

// An empty optional allows the launch; a record is the one that blocks it.
Result<std::optional<RuntimeProcessState>> check_launch_allowed(LegacyRuntimeState& state,
                                                                std::string_view game_id) {
  return state.with_data([&](RuntimeStateMap& map) -> std::optional<RuntimeProcessState> {
    auto it = map.find(std::string(game_id));
    if (it == map.end() || !is_active_record(it->second)) return std::nullopt;
    return it->second;
  });
}

ErrorDetail runtime_error_detail(std::uint16_t code, std::string name, std::string message) {
  return ErrorDetail{code, std::move(name), std::move(message), true, nlohmann::json{{"game_id", kServedGameId}}};
}

// The idle record for an unknown game is made for the answer only and not stored.
Result<RuntimeProcessState> runtime_process_get(LegacyRuntimeState& state, const GetProcessStateRequest& request) {
  return state.with_data([&](RuntimeStateMap& map) {
    auto it = map.find(request.game_id);
    if (it != map.end()) return it->second;
    RuntimeProcessState fresh;
    fresh.game_id = request.game_id;
    fresh.status = "idle";
    fresh.runtime_channel = kRuntimeChannel;
    return fresh;
  });
}

#ifdef VORNW_TESTING
void set_runtime_event_observer_for_testing(std::function<void(std::string_view, const nlohmann::json&)> observer) {
  if (observer) {
    event_observer_seam.set_for_testing(std::move(observer));
  } else {
    event_observer_seam.reset_for_testing();
  }
}

void reset_publish_throttle_for_testing() {
  (void)throttle_stamp().with_data([](std::optional<MonotonicTime>& stamp) { stamp.reset(); });
}
#endif

}  // namespace vornw::shell
