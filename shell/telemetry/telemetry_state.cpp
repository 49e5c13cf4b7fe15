/*
 * Loads the telemetry session into the shared state and saves it back. The user cache is read
 * before the state's lock is taken and written after it is released, so file waits on usercache.db
 * do not block other holders. On saving, the session that was replaced serves as the baseline for
 * what this shell changed.
 */
#include "shell/telemetry/telemetry_state.h"

#include "shell/legacy_paths/device_id.h"
#include "shell/telemetry/telemetry_store.h"

namespace vornw::shell {

std::shared_ptr<TelemetryState> telemetry_state_new() { return std::make_shared<TelemetryState>(); }

Result<TelemetrySession> load_user_cache(TelemetryState& state) {
  auto stored = read_user_cache();
  if (!stored) return fail(stored.error());
  return state.with_data([&](TelemetrySession& session) -> Result<TelemetrySession> {
    // Until a session_id is set, each call overwrites the whole session, and changes made only in
    // memory are lost.
    if (!session.session_id) session = stored->value_or(TelemetrySession{});
    auto id = device_id_get(session.device_id ? std::optional<std::string_view>(*session.device_id) : std::nullopt);
    if (!id) return fail(id.error());
    // An absent id also differs, so the first resolved id clears the token too.
    if (session.device_id != *id) {
      session.device_id = *id;
      session.data_up_token.reset();
    }
    return session;
  });
}

Status save_telemetry_state(TelemetryState& state, const TelemetrySession& session) {
  TelemetrySession before;
  auto stored = state.with_data([&](TelemetrySession& current) {
    // Copied under the same hold that replaces it, so no other thread's change can fall between
    // the two.
    before = current;
    current = session;
  });
  if (!stored) return fail(stored.error());
  // What this shell changed goes into the file as it is now: another shell's
  // changes meanwhile stay.
  return update_user_cache([&](TelemetrySession& on_disk) {
    if (session.device_id != before.device_id || !on_disk.device_id) on_disk.device_id = session.device_id;
    if (session.account_id != before.account_id) on_disk.account_id = session.account_id;
    if (session.app_id != before.app_id) on_disk.app_id = session.app_id;
    for (const auto& [key, value] : session.super_properties) {
      const auto was = before.super_properties.find(key);
      // With a=1, b=2 before and a=1, b=3 now, a file holding a=5 gets b=3 and keeps a=5.
      if (was == before.super_properties.end() || was->second != value) on_disk.super_properties[key] = value;
    }
    for (const auto& [key, value] : before.super_properties) {
      if (!session.super_properties.contains(key)) on_disk.super_properties.erase(key);
    }
  });
}

}  // namespace vornw::shell
