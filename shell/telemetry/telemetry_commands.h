#pragma once
// The bodies of the six telemetry commands, given the module's settings.
// Each fetches the current session
// first (load_user_cache) and fails with its text; a failed exchange with the
// service never fails a command by itself: the report waits in data.db.
#include "base/result.h"
#include "shell/command_set/events.h"
#include "shell/records/argument_records.h"
#include "shell/records/reply_records.h"
#include "shell/telemetry/telemetry_config.h"
#include "shell/telemetry/telemetry_state.h"

namespace vornw::shell {

// Fills the session from the request, resolves the device and session ids,
// asks the service for an upload token ("sdk_init"), saves the session and
// sends the queued reports again. Errors: the session's, the device id's and
// the save's texts.
Result<TelemetryInitResult> telemetry_init(const TelemetrySettings& settings, TelemetryState& state,
                                           const TelemetryInitRequest& request);

// Reports one event with the session's fields and properties; queues it when
// it cannot be delivered. Errors: the session's and the queue's texts.
Result<TelemetryTrackResult> telemetry_track(const TelemetrySettings& settings, TelemetryState& state,
                                             const TelemetryTrackRequest& request);

// Adds public properties to the session and saves it; sends nothing.
// Errors: the session's and the save's texts.
Result<TelemetryPropertiesResult> telemetry_set_super_properties(const TelemetrySettings& settings, TelemetryState& state,
                                                                 const TelemetrySetSuperPropertiesRequest& request);

// Stores the account id and reports the login (BI_ACCOUNT_PROPERTY, oper_type 0).
// Errors: the session's, the save's and the queue's texts.
Result<TelemetryLoginResult> telemetry_login(const TelemetrySettings& settings, TelemetryState& state,
                                             const TelemetryLoginRequest& request);

// Adds account properties and reports all of them (oper_type 1 when absent).
// Errors: the session's, the save's and the queue's texts.
Result<TelemetryPropertiesResult> telemetry_set_account_properties(
    const TelemetrySettings& settings, TelemetryState& state, const TelemetrySetAccountPropertiesRequest& request);

// Sends the queued reports again and announces the outcome through the sink as
// events::telemetry_flushed. Errors: the session's, the queue's and the save's texts.
Result<TelemetryFlushResult> telemetry_flush(const TelemetrySettings& settings, EventSink& sink,
                                             TelemetryState& state,
                                             const std::optional<TelemetryFlushRequest>& request);

}  // namespace vornw::shell
