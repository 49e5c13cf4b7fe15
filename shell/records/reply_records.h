#pragma once
// The diagnostics records, the partner SDK status, the telemetry replies and
// their small enumerations.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/records/record.h"

namespace vornw {

enum class DiagnosticLogLevel { Info, Warning, Error };
VORNW_ENUM(DiagnosticLogLevel, "info", "warning", "error");

enum class TelemetryResult { Success, Failed, NoUpdate };
VORNW_ENUM(TelemetryResult, "success", "failed", "no_update");

enum class TrayMenuAction { ShowMainWindow, QuitApplication };
VORNW_ENUM(TrayMenuAction, "show_main_window", "quit_application");

// One record of the shell's log: a line of the daily JSON-lines file and the
// reply of diagnostics_write_log. `details` is a free JSON value (sorted keys).
struct DiagnosticLogEntry {
  std::string log_id{};
  DiagnosticLogLevel level = DiagnosticLogLevel::Info;
  std::string category{};
  std::string message{};
  std::string created_at{};
  std::optional<nlohmann::json> details{};
};
VORNW_RECORD(DiagnosticLogEntry, field("log_id", &R::log_id), field("level", &R::level),
             field("category", &R::category), field("message", &R::message), field("created_at", &R::created_at),
             field("details", &R::details).omitted());

// The reply of diagnostics_log_file_info.
struct DiagnosticLogFileInfo {
  std::string directory_path{};
  std::string current_file_path{};
};
VORNW_RECORD(DiagnosticLogFileInfo, field("directory_path", &R::directory_path),
             field("current_file_path", &R::current_file_path));

// The partner portal SDK's state.
struct SdkPebbleStatus {
  bool available = false;
  bool initialized = false;
  std::uint16_t port = 0;
  std::optional<std::string> dll_path{};
  std::optional<std::string> error{};
};
VORNW_RECORD(SdkPebbleStatus, field("available", &R::available), field("initialized", &R::initialized),
             field("port", &R::port), field("dll_path", &R::dll_path), field("error", &R::error));

struct TelemetryInitResult {
  bool accepted = false;
  std::string session_id{};
  std::string device_id{};
};
VORNW_RECORD(TelemetryInitResult, field("accepted", &R::accepted), field("session_id", &R::session_id),
             field("device_id", &R::device_id));

struct TelemetryLoginResult {
  bool accepted = false;
  std::string account_id{};
};
VORNW_RECORD(TelemetryLoginResult, field("accepted", &R::accepted), field("account_id", &R::account_id));

struct TelemetryTrackResult {
  bool accepted = false;
  std::string event_id{};
  bool queued = false;
};
VORNW_RECORD(TelemetryTrackResult, field("accepted", &R::accepted), field("event_id", &R::event_id),
             field("queued", &R::queued));

struct TelemetryPropertiesResult {
  bool accepted = false;
  std::uint32_t property_count = 0;
};
VORNW_RECORD(TelemetryPropertiesResult, field("accepted", &R::accepted), field("property_count", &R::property_count));

struct TelemetryFlushResult {
  bool accepted = false;
  std::uint32_t flushed_count = 0;
  std::uint32_t pending_count = 0;
};
VORNW_RECORD(TelemetryFlushResult, field("accepted", &R::accepted), field("flushed_count", &R::flushed_count),
             field("pending_count", &R::pending_count));

// The reply of legacy_sdk_call: what the account service answered, with the
// call's device and source values. `device_code`, `inner_source` and `netbar`
// are always there; each other key only for the operations that give it
// (keys in ascending byte order). `msg` and `profile` are the service's `MSG`
// values as they came, null included.
struct LegacySdkReply {
  std::optional<std::string> account_id{};
  std::string device_code{};
  std::string inner_source{};
  std::optional<std::string> login_result{};
  std::optional<nlohmann::json> msg{};
  std::string netbar{};
  std::optional<nlohmann::json> profile{};
  std::optional<std::string> rcode{};
  std::optional<std::string> ticket{};
  std::optional<std::string> ticket_hash{};
  std::optional<std::string> url{};
  std::optional<std::string> username{};
};
VORNW_RECORD(LegacySdkReply, field("account_id", &R::account_id).omitted(), field("device_code", &R::device_code),
             field("inner_source", &R::inner_source), field("login_result", &R::login_result).omitted(),
             field("msg", &R::msg).omitted(), field("netbar", &R::netbar), field("profile", &R::profile).omitted(),
             field("rcode", &R::rcode).omitted(), field("ticket", &R::ticket).omitted(),
             field("ticket_hash", &R::ticket_hash).omitted(), field("url", &R::url).omitted(),
             field("username", &R::username).omitted());

}  // namespace vornw
