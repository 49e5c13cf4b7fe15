#pragma once
// Signed reports to the service's event path "auth/report", queued events sent
// again, the property merge, the resend pass over the pending queue, and the
// session summary and mask that the log records use.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/telemetry_files.h"
#include "shell/telemetry/telemetry_store.h"

namespace vornw::shell {

inline constexpr const char* kNoTokenText = "telemetry 尚未获得上报 token。";

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits (the sign rule).
std::string telemetry_md5_hex(std::string_view input);

// The body {account_id, client_time, event_name, properties, sign, zone_offset}
// (sign: MD5 of the event name and the signing key; zone_offset always 8) and
// the URL: the base URL followed by "auth/report"; the key, the base URL and
// the client time's offset are the settings'.
TelemetryReport build_signed_report(const TelemetrySettings& settings, const TelemetrySession& session,
                                    std::string_view event_name, nlohmann::json properties);

// Posts the report with the session's upload token and checks the reply.
// Errors: "telemetry 尚未获得上报 token。" (nothing posted), the texts of
// post_json_with_curl and parse_server_response.
Status send_signed_report(const TelemetrySession& session, const TelemetryReport& report);

// The URL a queued event is sent to: its stored URL when that lies inside the
// configured base URL (same scheme, host, port and path prefix), else the base
// URL followed by "auth/report", so a stored address never receives the token.
std::string queued_report_url(const TelemetrySettings& settings, std::string_view stored_url);

// Sends a copy of the stored body again (a string `properties.device_id`
// normalised, or replaced by the session's device id; the sign unchanged).
Status send_queued_event(const TelemetrySettings& settings, const TelemetrySession& session,
                         const TelemetryQueuedEvent& event);

// The session's summary for log records; never the token itself.
nlohmann::json telemetry_session_summary(const TelemetrySession& session);

// Trimmed; empty stays empty, up to 8 characters become "***", longer texts
// keep their first and last 4 characters around "***".
std::string mask_sensitive_text(std::string_view text);

// Inserts the entries of an object value (replacing equal keys) and gives their
// number; any other value changes nothing and gives 0.
std::uint32_t merge_properties(nlohmann::json::object_t& map, const nlohmann::json& value);

// Tries every queued event once, front to back, and keeps those that still
// fail in their order. An empty queue is not rewritten. Gives (flushed, pending).
// Errors: those of loading and saving the queue.
Result<std::pair<std::uint32_t, std::uint32_t>> resend_pending_events(const TelemetrySettings& settings,
                                                                     const TelemetrySession& session);

}  // namespace vornw::shell
