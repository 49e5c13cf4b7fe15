#include "shell/telemetry/telemetry_state.h"

#include "shell/legacy_paths/device_id.h"
#include "shell/telemetry/telemetry_store.h"

namespace vornw::shell {

std::shared_ptr<TelemetryState> telemetry_state_new() { return std::make_shared<TelemetryState>(); }

Result<TelemetrySession> load_user_cache(TelemetryState& state) {
  auto stored = read_user_cache();
  if (!stored) return fail(stored.error());
  return state.with_data([&](TelemetrySession& session) -> Result<TelemetrySession> {
    if (!session.session_id) session = stored->value_or(TelemetrySession{});
    auto id = device_id_get(session.device_id ? std::optional<std::string_view>(*session.device_id) : std::nullopt);
    if (!id) return fail(id.error());
    if (session.device_id != *id) {
      session.device_id = *id;
      session.data_up_token.reset();
    }
    return session;
  });
}

Status save_telemetry_state(TelemetryState& state, const TelemetrySession& session) {
  auto stored = state.with_data([&](TelemetrySession& current) { current = session; });
  if (!stored) return fail(stored.error());
  return write_user_cache(session);
}

}  // namespace vornw::shell
