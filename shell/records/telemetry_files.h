#pragma once
// The JSON forms of the shell telemetry's two store files: data.db (reports
// waiting to be sent again) and usercache.db (the stored session). The shell
// only reads these forms; it writes the files in their INI form elsewhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/record.h"

namespace vornw {

// One report waiting to be sent again.
//
// `report_url` is kept as read, but it comes from a file that something other
// than the shell may have written: a sender must never post to it unless it is
// an address of the configured telemetry service (same scheme, host and port as
// the configured endpoint); any other address is dropped, never contacted.
struct TelemetryQueuedEvent {
  std::string event_id{};
  std::string event{};
  std::string category{};
  std::string created_at{};
  std::optional<std::string> result{};
  nlohmann::json properties{};
  std::string report_url{};
  nlohmann::json report_body{};
};
VORNW_RECORD(TelemetryQueuedEvent, field("event_id", &R::event_id), field("event", &R::event),
             field("category", &R::category), field("created_at", &R::created_at), field("result", &R::result),
             field("properties", &R::properties), field("report_url", &R::report_url),
             field("report_body", &R::report_body));

// The JSON form of data.db.
struct TelemetryQueueFile {
  std::vector<TelemetryQueuedEvent> pending_events{};
};
VORNW_RECORD(TelemetryQueueFile, field("pending_events", &R::pending_events));

// The telemetry session of the shell.
struct TelemetrySession {
  std::optional<std::string> app_id{};
  std::optional<std::string> channel{};
  std::optional<std::string> client_version{};
  std::optional<std::string> platform{};
  std::optional<std::string> os_version{};
  std::optional<std::string> network_type{};
  std::optional<std::string> session_id{};
  std::optional<std::string> device_id{};
  std::optional<std::string> account_id{};
  nlohmann::json::object_t super_properties{};
  nlohmann::json::object_t account_properties{};
  std::optional<std::string> data_up_token{};
};
VORNW_RECORD(TelemetrySession, field("app_id", &R::app_id), field("channel", &R::channel),
             field("client_version", &R::client_version), field("platform", &R::platform),
             field("os_version", &R::os_version), field("network_type", &R::network_type),
             field("session_id", &R::session_id), field("device_id", &R::device_id),
             field("account_id", &R::account_id), field("super_properties", &R::super_properties),
             field("account_properties", &R::account_properties), field("data_up_token", &R::data_up_token));

// The JSON form of usercache.db.
struct TelemetryUserCacheFile {
  TelemetrySession session{};
};
VORNW_RECORD(TelemetryUserCacheFile, field("session", &R::session));

// Reads the whole text of data.db as its JSON form (object or array form).
// Error: a record or JSON reader text with " at line {} column {}"; the loader
// then reads the INI form instead. The events' `report_url` values are
// untrusted (see TelemetryQueuedEvent).
inline Result<TelemetryQueueFile> read_telemetry_queue_file(std::string_view text) {
  return read_json_text<TelemetryQueueFile>(text);
}

// Reads the whole text of usercache.db as its JSON form. Error: as above.
inline Result<TelemetryUserCacheFile> read_telemetry_user_cache_file(std::string_view text) {
  return read_json_text<TelemetryUserCacheFile>(text);
}

}  // namespace vornw
