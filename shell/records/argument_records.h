#pragma once
// The argument records of the commands: game update, catalog, install and
// delivery; diagnostics, accounts and telemetry. They are only read, in the
// object form or the array form (ListGamesRequest: object form only).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/records/delivery_records.h"
#include "shell/records/record.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw {

// The argument of runtime_process_get.
struct GetProcessStateRequest {
  std::string game_id{};
};
VORNW_RECORD(GetProcessStateRequest, field("game_id", &R::game_id));

// The argument of game_update_cancel.
struct CancelUpdateRequest {
  std::string game_id{};
};
VORNW_RECORD(CancelUpdateRequest, field("game_id", &R::game_id));

// The argument of catalog_games_detail.
struct GetGameDetailRequest {
  std::string game_id{};
};
VORNW_RECORD(GetGameDetailRequest, field("game_id", &R::game_id));

// The argument of catalog_servers_list.
struct ListServersRequest {
  std::string game_id{};
};
VORNW_RECORD(ListServersRequest, field("game_id", &R::game_id));

// The argument of runtime_prepare_update.
struct PrepareGameUpdateRequest {
  std::string game_id{};
  std::optional<std::string> account_id{};
  std::optional<std::string> reason{};
};
VORNW_RECORD(PrepareGameUpdateRequest, field("game_id", &R::game_id), field("account_id", &R::account_id),
             field("reason", &R::reason));

// The argument of game_update_check.
struct CheckUpdateRequest {
  std::string game_id{};
  std::optional<GameUpdateCheckSource> source_override{};
};
VORNW_RECORD(CheckUpdateRequest, field("game_id", &R::game_id), field("source_override", &R::source_override));

// The argument of legacy_install_set.
struct LegacyInstallSetRequest {
  std::string game_id{};
  std::string install_path{};
};
VORNW_RECORD(LegacyInstallSetRequest, field("game_id", &R::game_id), field("install_path", &R::install_path));

// The argument of legacy_clear_and_redownload: an empty object or array is a
// whole record.
struct LegacyClearAndRedownloadRequest {
  std::optional<std::string> install_path{};
};
VORNW_RECORD(LegacyClearAndRedownloadRequest, field("install_path", &R::install_path).with_default());

// The argument of catalog_games_list; `page`, `page_size` and `next_cursor`
// are its paging group, read in a second pass from the same object.
struct ListGamesRequest {
  std::optional<std::string> keyword{};
  std::optional<bool> recommended_only{};
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::optional<std::string> next_cursor{};
};
VORNW_GROUPED_RECORD(ListGamesRequest, 2, field("keyword", &R::keyword),
                     field("recommended_only", &R::recommended_only), field("page", &R::page),
                     field("page_size", &R::page_size), field("next_cursor", &R::next_cursor));

// The argument of catalog_servers_select.
struct SelectServerRequest {
  std::string game_id{};
  std::string server_id{};
};
VORNW_RECORD(SelectServerRequest, field("game_id", &R::game_id), field("server_id", &R::server_id));

// The argument of delivery_task_create.
struct DeliveryTaskCreateRequest {
  std::string game_id{};
  DeliveryTaskType task_type = DeliveryTaskType::Download;
  std::optional<std::string> install_path{};
  std::optional<std::string> download_path{};
  std::optional<std::string> source_policy{};
  std::string idempotency_key{};
};
VORNW_RECORD(DeliveryTaskCreateRequest, field("game_id", &R::game_id), field("task_type", &R::task_type),
             field("install_path", &R::install_path), field("download_path", &R::download_path),
             field("source_policy", &R::source_policy), field("idempotency_key", &R::idempotency_key));

// The argument of delivery_task_pause, _resume, _cancel and _retry.
struct TaskByIdRequest {
  std::string task_id{};
};
VORNW_RECORD(TaskByIdRequest, field("task_id", &R::task_id));

// The optional argument of delivery_task_list; an empty `statuses` list is not
// the same as no list.
struct ListTasksRequest {
  std::optional<std::string> game_id{};
  std::optional<std::vector<DeliveryTaskStatus>> statuses{};
};
VORNW_RECORD(ListTasksRequest, field("game_id", &R::game_id), field("statuses", &R::statuses));

// The argument of diagnostics_write_log.
struct WriteDiagnosticLogRequest {
  std::optional<DiagnosticLogLevel> level{};
  std::string category{};
  std::string message{};
  std::optional<nlohmann::json> details{};
};
VORNW_RECORD(WriteDiagnosticLogRequest, field("level", &R::level), field("category", &R::category),
             field("message", &R::message), field("details", &R::details));

// The argument `requestData` of legacy_sdk_call; `payload` is null when absent.
struct Request {
  std::string operation{};
  nlohmann::json payload{};
};
VORNW_RECORD(Request, field("operation", &R::operation), field("payload", &R::payload).with_default());

// The argument `config` of sdk_pebble_login.
struct SdkPebbleConfig {
  std::string app_key{};
};
VORNW_RECORD(SdkPebbleConfig, field("app_key", &R::app_key));

// The argument of sdk_pebble_pay.
struct SdkPebblePayRequest {
  std::string goods_name{};
  std::int32_t money = 0;
  std::string server{};
  std::optional<std::string> mark{};
};
VORNW_RECORD(SdkPebblePayRequest, field("goods_name", &R::goods_name), field("money", &R::money),
             field("server", &R::server), field("mark", &R::mark));

// The argument of telemetry_init.
struct TelemetryInitRequest {
  std::string app_id{};
  std::string channel{};
  std::string client_version{};
  std::optional<std::string> platform{};
  std::optional<std::string> os_version{};
  std::optional<std::string> device_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> network_type{};
};
VORNW_RECORD(TelemetryInitRequest, field("app_id", &R::app_id), field("channel", &R::channel),
             field("client_version", &R::client_version), field("platform", &R::platform),
             field("os_version", &R::os_version), field("device_id", &R::device_id),
             field("session_id", &R::session_id), field("network_type", &R::network_type));

// The argument of telemetry_login.
struct TelemetryLoginRequest {
  std::string account_id{};
};
VORNW_RECORD(TelemetryLoginRequest, field("account_id", &R::account_id));

// The argument of telemetry_track.
struct TelemetryTrackRequest {
  std::string event{};
  std::optional<std::string> category{};
  std::optional<TelemetryResult> result{};
  std::optional<nlohmann::json> properties{};
  std::optional<std::string> created_at{};
};
VORNW_RECORD(TelemetryTrackRequest, field("event", &R::event), field("category", &R::category),
             field("result", &R::result), field("properties", &R::properties),
             field("created_at", &R::created_at));

// The argument of telemetry_set_super_properties; null is a value here.
struct TelemetrySetSuperPropertiesRequest {
  nlohmann::json properties{};
};
VORNW_RECORD(TelemetrySetSuperPropertiesRequest, field("properties", &R::properties));

// The argument of telemetry_set_account_properties; null is a value here.
struct TelemetrySetAccountPropertiesRequest {
  nlohmann::json properties{};
};
VORNW_RECORD(TelemetrySetAccountPropertiesRequest, field("properties", &R::properties));

// The optional argument of telemetry_flush.
struct TelemetryFlushRequest {
  std::optional<std::string> reason{};
};
VORNW_RECORD(TelemetryFlushRequest, field("reason", &R::reason));

}  // namespace vornw
