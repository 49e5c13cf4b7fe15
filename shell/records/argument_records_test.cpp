// The argument records of the commands, read from call payloads as the
// command set reads them. A row gives the payload and either the record read
// (shown in its written form, which also proves that it round-trips) or the
// exact error text the front end sees.
#include <string>

#include <gtest/gtest.h>

#include "shell/records/argument_records.h"
#include "shell/records/launch_records.h"

namespace vornw {
namespace {

using nlohmann::json;

using Reader = std::string (*)(const char* command, const char* key, const json& payload);

// Reads a required argument and turns either outcome into one string, so a row needs a single
// expected text. A record comes back through write_json, which shows what reading made of the
// input: an optional field left out of an object appears as null, and an unknown key is gone.
// Since absent and null optionals are written alike, a row cannot tell those two apart.
template <class T>
std::string read_required(const char* command, const char* key, const json& payload) {
  auto r = read_argument<T>(command, key, payload);
  return r ? write_json(*r) : r.error();
}

// The optional reader has three outcomes, and the order of the tests matters: first the error,
// then whether there is a record, then the record itself. An absent or null argument gives <no
// record>, which differs from the JSON object a record is written as, so it is not confused with a
// record whose fields are null.
template <class T>
std::string read_optional(const char* command, const char* key, const json& payload) {
  auto r = read_optional_argument<T>(command, key, payload);
  if (!r) return r.error();
  // The first star opens the result, the second the optional inside it.
  return *r ? write_json(**r) : "<no record>";
}

// One table row. The reader is a plain function pointer, so instances for different record types
// can stand in the same array. Nothing derives the record type from the command name, so the row
// itself must pair the two correctly.
struct Row {
  Reader reader;
  const char* command;
  // The argument's name in the payload: requestData for legacy_sdk_call, config for
  // sdk_pebble_login, and request in the other rows.
  const char* key;
  const char* payload;
  const char* expected;
};

// Runs the rows in order and goes on after a mismatch, as EXPECT_EQ does not end the function.
// Pointer and count let tables of different lengths share it. A payload must be well-formed JSON
// even in an error row: json::parse throws otherwise, and the remaining rows would not run.
void check(const Row* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    // The command and payload are printed because a failure has the same source line for all rows.
    EXPECT_EQ(r.reader(r.command, r.key, json::parse(r.payload)), r.expected) << r.command << " " << r.payload;
  }
}

// Builds the expected error by joining adjacent string literals, so both arguments have to be
// literals; a const char* variable would not compile. The argument name is fixed to request, which
// is why the rows for requestData and config write out their text in full.
#define ERR(command, text) "invalid args `request` for command `" command "`: " text

// Fixes the basic rules of the two input forms. In an object, fields are found by name, unknown
// keys are skipped, an absent optional becomes null, and an absent required field is reported by
// name. In an array, fields go by position and the length has to match: ["82"] is refused for
// PrepareGameUpdateRequest although its other two fields are optional, and ["82",null,"r"] is
// accepted. Too few elements are reported with the struct name and its full count, too many with
// the length found and no struct name.
TEST(ArgumentRecords, GameUpdateCatalogAndInstall) {
  // An empty install_path is a valid string here, while null is a type error and not a missing
  // field. For {} the first required field in declaration order is reported, game_id before
  // install_path. An enum value can be a string or an object with that name as its key and null as
  // its value, so {"telecom":null} is written back as "telecom"; the spelling is case-sensitive.
  // LegacyClearAndRedownloadRequest takes {} and [] because its field has a default, yet the
  // request key itself must be there.
  const Row rows[] = {
      {read_required<GetProcessStateRequest>, "runtime_process_get", "request",
       R"({"request":{"game_id":"82","x":1,"y":{"z":[]}}})", R"({"game_id":"82"})"},
      {read_required<CancelUpdateRequest>, "game_update_cancel", "request", R"({"request":[]})",
       ERR("game_update_cancel", "invalid length 0, expected struct CancelUpdateRequest with 1 element")},
      {read_required<GetGameDetailRequest>, "catalog_games_detail", "request", R"({"request":[1]})",
       ERR("catalog_games_detail", "invalid type: integer `1`, expected a string")},
      {read_required<ListServersRequest>, "catalog_servers_list", "request", R"({"request":["82","x"]})",
       ERR("catalog_servers_list", "invalid length 2, expected fewer elements in array")},
      {read_required<PrepareGameUpdateRequest>, "runtime_prepare_update", "request", R"({"request":{"reason":"r"}})",
       ERR("runtime_prepare_update", "missing field `game_id`")},
      {read_required<PrepareGameUpdateRequest>, "runtime_prepare_update", "request",
       R"({"request":["82",null,"r"]})", R"({"game_id":"82","account_id":null,"reason":"r"})"},
      {read_required<PrepareGameUpdateRequest>, "runtime_prepare_update", "request", R"({"request":["82"]})",
       ERR("runtime_prepare_update", "invalid length 1, expected struct PrepareGameUpdateRequest with 3 elements")},
      {read_required<CheckUpdateRequest>, "game_update_check", "request",
       R"({"request":{"game_id":"82","source_override":null}})", R"({"game_id":"82","source_override":null})"},
      {read_required<CheckUpdateRequest>, "game_update_check", "request",
       R"({"request":{"game_id":"82","source_override":{"telecom":null}}})",
       R"({"game_id":"82","source_override":"telecom"})"},
      {read_required<CheckUpdateRequest>, "game_update_check", "request", R"({"request":["82"]})",
       ERR("game_update_check", "invalid length 1, expected struct CheckUpdateRequest with 2 elements")},
      {read_required<CheckUpdateRequest>, "game_update_check", "request",
       R"({"request":{"game_id":"82","source_override":"Netcom"}})",
       ERR("game_update_check", "unknown variant `Netcom`, expected one of `auto`, `telecom`, `netcom`")},
      {read_required<LegacyInstallSetRequest>, "legacy_install_set", "request",
       R"({"request":{"game_id":"82","install_path":""}})", R"({"game_id":"82","install_path":""})"},
      {read_required<LegacyInstallSetRequest>, "legacy_install_set", "request", R"({"request":{}})",
       ERR("legacy_install_set", "missing field `game_id`")},
      {read_required<LegacyInstallSetRequest>, "legacy_install_set", "request", R"({"request":{"game_id":"82"}})",
       ERR("legacy_install_set", "missing field `install_path`")},
      {read_required<LegacyInstallSetRequest>, "legacy_install_set", "request",
       R"({"request":{"game_id":"82","install_path":null}})",
       ERR("legacy_install_set", "invalid type: null, expected a string")},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request", R"({"request":{}})",
       R"({"install_path":null})"},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request", R"({"request":[]})",
       R"({"install_path":null})"},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request",
       R"({"request":{"install_path":null}})", R"({"install_path":null})"},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request",
       R"({"request":["/g"]})", R"({"install_path":"/g"})"},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request",
       R"({"request":["/g","/h"]})",
       ERR("legacy_clear_and_redownload", "invalid length 2, expected fewer elements in array")},
      {read_required<LegacyClearAndRedownloadRequest>, "legacy_clear_and_redownload", "request", R"({})",
       ERR("legacy_clear_and_redownload", "command legacy_clear_and_redownload missing required key request")},
      {read_required<SelectServerRequest>, "catalog_servers_select", "request", R"({"request":{"server_id":"s"}})",
       ERR("catalog_servers_select", "missing field `game_id`")},
      {read_required<SelectServerRequest>, "catalog_servers_select", "request", R"({"request":{"game_id":"82"}})",
       ERR("catalog_servers_select", "missing field `server_id`")},
      {read_required<SelectServerRequest>, "catalog_servers_select", "request", R"({"request":["82"]})",
       ERR("catalog_servers_select", "invalid length 1, expected struct SelectServerRequest with 2 elements")},
  };
  // std::size takes the count from the array type, so added rows are run without a number to
  // update.
  check(rows, std::size(rows));
}

// The reading order decides which of two errors is seen: with page set to "x" and recommended_only
// to 1, the boolean error wins because the paging fields come after the other two. The array form
// is refused outright, so [null,null,1,20,null] fails as a sequence even though it holds five
// values in field order. page and page_size are required; the 0 they start with in the struct does
// not stand in for a missing key.
TEST(ArgumentRecords, ListGamesReadsItsPagingGroupSecond) {
  // The numeric rows separate two kinds of failure. A string or a floating-point number is an
  // invalid type, even 1.0, which has a whole value. An integer outside the range is an invalid
  // value, as with -1. The largest u32, 4294967295, is accepted, and so is a page_size of 0, so
  // code that needs a positive size has to check it after reading.
  const Row rows[] = {
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":{"keyword":"a"}})",
       ERR("catalog_games_list", "missing field `page`")},
      {read_required<ListGamesRequest>, "catalog_games_list", "request",
       R"({"request":{"page":1,"page_size":20}})",
       R"({"keyword":null,"recommended_only":null,"page":1,"page_size":20,"next_cursor":null})"},
      {read_required<ListGamesRequest>, "catalog_games_list", "request",
       R"({"request":{"page":4294967295,"page_size":0,"next_cursor":"c","recommended_only":true,"x":1}})",
       R"({"keyword":null,"recommended_only":true,"page":4294967295,"page_size":0,"next_cursor":"c"})"},
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":{"page":"1","page_size":20}})",
       ERR("catalog_games_list", "invalid type: string \"1\", expected u32")},
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":{"page":-1,"page_size":20}})",
       ERR("catalog_games_list", "invalid value: integer `-1`, expected u32")},
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":[null,null,1,20,null]})",
       ERR("catalog_games_list", "invalid type: sequence, expected struct ListGamesRequest")},
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":{"page":1}})",
       ERR("catalog_games_list", "missing field `page_size`")},
      // A wrong `page` comes before a missing `page_size`.
      {read_required<ListGamesRequest>, "catalog_games_list", "request", R"({"request":{"page":1.0}})",
       ERR("catalog_games_list", "invalid type: floating point `1.0`, expected u32")},
      // The first pass reports `recommended_only` although `page` comes before it in key order.
      {read_required<ListGamesRequest>, "catalog_games_list", "request",
       R"({"request":{"page":"x","recommended_only":1}})",
       ERR("catalog_games_list", "invalid type: integer `1`, expected a boolean")},
      {read_required<ListGamesRequest>, "catalog_games_list", "request",
       R"({"request":{"keyword":2,"page":"x"}})", ERR("catalog_games_list", "invalid type: integer `2`, expected a string")},
  };
  check(rows, std::size(rows));
  // From JSON text the paging group is read the same way.
  auto text = read_json_text<ListGamesRequest>(R"({"page_size":5,"keyword":"k","page":2})");
  // ASSERT, because the lines below open the result and it must hold a record.
  ASSERT_TRUE(text) << text.error();
  // In the text the paging fields stand on both sides of keyword, so the values must be matched by
  // name and not by place.
  EXPECT_EQ(text->page, 2u);
  EXPECT_EQ(text->page_size, 5u);
}

// The struct's initial task_type of Download is no fallback for reading: leaving the field out is
// a missing field error, and null is refused as neither string nor map. source_policy is an
// optional string with no list of accepted names, unlike task_type. In the array form
// idempotency_key has the sixth place, so five elements are too few, and null has to hold the
// place of an optional path that is not given.
TEST(ArgumentRecords, DeliveryTasks) {
  // For delivery_task_list, a payload without the key and a null request both give no record, an
  // empty request object gives a record with both filters null, and an empty statuses list is kept
  // as []. List elements follow the enum rules, so "paused" and {"failed":null} can stand side by
  // side. One unknown name, such as running after a valid paused, rejects the whole argument, and
  // the message lists the accepted names. A single string is not turned into a list of one.
  const Row rows[] = {
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":{"game_id":"82","task_type":"download"}})",
       ERR("delivery_task_create", "missing field `idempotency_key`")},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":{"game_id":"82","idempotency_key":"k"}})", ERR("delivery_task_create", "missing field `task_type`")},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":{"game_id":"82","task_type":null,"idempotency_key":"k"}})",
       ERR("delivery_task_create", "invalid type: null, expected string or map")},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":{"game_id":"82","task_type":"Download","idempotency_key":"k"}})",
       ERR("delivery_task_create", "unknown variant `Download`, expected one of `download`, `update`, `repair`")},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":{"game_id":"82","task_type":"repair","source_policy":"legacy-dock","idempotency_key":"k"}})",
       R"({"game_id":"82","task_type":"repair","install_path":null,"download_path":null,)"
       R"("source_policy":"legacy-dock","idempotency_key":"k"})"},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":["82","update",null,"/d",null,"k"]})",
       R"({"game_id":"82","task_type":"update","install_path":null,"download_path":"/d","source_policy":null,)"
       R"("idempotency_key":"k"})"},
      {read_required<DeliveryTaskCreateRequest>, "delivery_task_create", "request",
       R"({"request":["82","update",null,null,null]})",
       ERR("delivery_task_create", "invalid length 5, expected struct DeliveryTaskCreateRequest with 6 elements")},
      {read_required<TaskByIdRequest>, "delivery_task_pause", "request", R"({"request":{"task_id":7}})",
       ERR("delivery_task_pause", "invalid type: integer `7`, expected a string")},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({})", "<no record>"},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":null})", "<no record>"},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":{}})",
       R"({"game_id":null,"statuses":null})"},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":{"statuses":[]}})",
       R"({"game_id":null,"statuses":[]})"},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request",
       R"({"request":{"statuses":["paused",{"failed":null}]}})", R"({"game_id":null,"statuses":["paused","failed"]})"},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request",
       R"({"request":{"statuses":["paused","running"]}})",
       ERR("delivery_task_list",
           "unknown variant `running`, expected one of `queued`, `preparing`, `downloading`, `paused`, "
           "`installing`, `completed`, `failed`, `cancelled`")},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":{"statuses":["accepted"]}})",
       ERR("delivery_task_list",
           "unknown variant `accepted`, expected one of `queued`, `preparing`, `downloading`, `paused`, "
           "`installing`, `completed`, `failed`, `cancelled`")},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":{"statuses":"paused"}})",
       ERR("delivery_task_list", "invalid type: string \"paused\", expected a sequence")},
      {read_optional<ListTasksRequest>, "delivery_task_list", "request", R"({"request":5})",
       ERR("delivery_task_list", "invalid type: integer `5`, expected struct ListTasksRequest")},
  };
  check(rows, std::size(rows));
}

// Sets fields with a default, optional fields and required JSON values against each other. payload
// in Request has a default, so ["roles"] is accepted with a null payload, but [] is not, and its
// message still speaks of 2 elements. reason in TelemetryFlushRequest is optional without a
// default: {} is accepted and [] is refused. For telemetry_set_super_properties a null properties
// is accepted as a value, while leaving the key out is an error. In [[1,"x"]] the outer array is
// the record and the inner one is the value of properties.
TEST(ArgumentRecords, DiagnosticsAccountsAndTelemetry) {
  // Inside a free JSON value such as details the keys are written in sorted order, so
  // {"b":1,"a":[]} returns as {"a":[],"b":1}, while the record's own fields keep their declared
  // order. AppKey and goodsName count as unknown keys, and the error then names the field that was
  // not found. money is a signed 32-bit integer: -5 is read, 2147483648 is one above the largest
  // value and is refused, and 1.0 is a type error.
  const Row rows[] = {
      {read_required<WriteDiagnosticLogRequest>, "diagnostics_write_log", "request",
       R"({"request":{"level":"warn","category":"c","message":"m"}})",
       ERR("diagnostics_write_log", "unknown variant `warn`, expected one of `info`, `warning`, `error`")},
      {read_required<WriteDiagnosticLogRequest>, "diagnostics_write_log", "request",
       R"({"request":{"category":"c","message":"m","details":null}})",
       R"({"level":null,"category":"c","message":"m","details":null})"},
      {read_required<WriteDiagnosticLogRequest>, "diagnostics_write_log", "request", R"({"request":{"level":"info"}})",
       ERR("diagnostics_write_log", "missing field `category`")},
      {read_required<WriteDiagnosticLogRequest>, "diagnostics_write_log", "request",
       R"({"request":["error","c","m",{"b":1,"a":[]}]})",
       R"({"level":"error","category":"c","message":"m","details":{"a":[],"b":1}})"},
      {read_required<WriteDiagnosticLogRequest>, "diagnostics_write_log", "request", R"({"request":["error","c","m"]})",
       ERR("diagnostics_write_log", "invalid length 3, expected struct WriteDiagnosticLogRequest with 4 elements")},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"requestData":{"operation":"roles"}})",
       R"({"operation":"roles","payload":null})"},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"requestData":["roles"]})",
       R"({"operation":"roles","payload":null})"},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"requestData":["roles",{"u":"a"}]})",
       R"({"operation":"roles","payload":{"u":"a"}})"},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"requestData":[]})",
       "invalid args `requestData` for command `legacy_sdk_call`: invalid length 0, expected struct Request with 2 "
       "elements"},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"requestData":["a",1,2]})",
       "invalid args `requestData` for command `legacy_sdk_call`: invalid length 3, expected fewer elements in array"},
      {read_required<Request>, "legacy_sdk_call", "requestData", R"({"request":{"operation":"roles"}})",
       "invalid args `requestData` for command `legacy_sdk_call`: command legacy_sdk_call missing required key "
       "requestData"},
      {read_required<SdkPebbleConfig>, "sdk_pebble_login", "config", R"({"config":{"AppKey":"k"}})",
       "invalid args `config` for command `sdk_pebble_login`: missing field `app_key`"},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request",
       R"({"request":{"goods_name":"g","money":1.0,"server":"s"}})",
       ERR("sdk_pebble_pay", "invalid type: floating point `1.0`, expected i32")},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request",
       R"({"request":{"goods_name":"g","money":2147483648,"server":"s"}})",
       ERR("sdk_pebble_pay", "invalid value: integer `2147483648`, expected i32")},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request", R"({"request":{"goods_name":"g","money":100}})",
       ERR("sdk_pebble_pay", "missing field `server`")},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request",
       R"({"request":{"goodsName":"g","money":100,"server":"s"}})", ERR("sdk_pebble_pay", "missing field `goods_name`")},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request", R"({"request":["g",-5,"s",null]})",
       R"({"goods_name":"g","money":-5,"server":"s","mark":null})"},
      {read_required<SdkPebblePayRequest>, "sdk_pebble_pay", "request", R"({"request":["g",100,"s"]})",
       ERR("sdk_pebble_pay", "invalid length 3, expected struct SdkPebblePayRequest with 4 elements")},
      {read_required<TelemetryInitRequest>, "telemetry_init", "request",
       R"({"request":{"app_id":"82","channel":"c","client_version":"0.1.0"}})",
       R"({"app_id":"82","channel":"c","client_version":"0.1.0","platform":null,"os_version":null,)"
       R"("device_id":null,"session_id":null,"network_type":null})"},
      {read_required<TelemetryInitRequest>, "telemetry_init", "request",
       R"({"request":{"app_id":"82","client_version":"0.1.0"}})", ERR("telemetry_init", "missing field `channel`")},
      {read_required<TelemetryInitRequest>, "telemetry_init", "request", R"({"request":["82","c","v"]})",
       ERR("telemetry_init", "invalid length 3, expected struct TelemetryInitRequest with 8 elements")},
      {read_required<TelemetryLoginRequest>, "telemetry_login", "request", R"({"request":[]})",
       ERR("telemetry_login", "invalid length 0, expected struct TelemetryLoginRequest with 1 element")},
      {read_required<TelemetryTrackRequest>, "telemetry_track", "request",
       R"({"request":{"event":"e","result":"no_update","properties":null}})",
       R"({"event":"e","category":null,"result":"no_update","properties":null,"created_at":null})"},
      {read_required<TelemetryTrackRequest>, "telemetry_track", "request",
       R"({"request":{"event":"e","created_at":1}})", ERR("telemetry_track", "invalid type: integer `1`, expected a string")},
      {read_required<TelemetryTrackRequest>, "telemetry_track", "request", R"({"request":["e",null,null,null]})",
       ERR("telemetry_track", "invalid length 4, expected struct TelemetryTrackRequest with 5 elements")},
      {read_required<TelemetrySetSuperPropertiesRequest>, "telemetry_set_super_properties", "request",
       R"({"request":{"properties":null}})", R"({"properties":null})"},
      {read_required<TelemetrySetSuperPropertiesRequest>, "telemetry_set_super_properties", "request",
       R"({"request":{}})", ERR("telemetry_set_super_properties", "missing field `properties`")},
      {read_required<TelemetrySetAccountPropertiesRequest>, "telemetry_set_account_properties", "request",
       R"({"request":[[1,"x"]]})", R"({"properties":[1,"x"]})"},
      {read_required<TelemetrySetAccountPropertiesRequest>, "telemetry_set_account_properties", "request",
       R"({"request":[]})",
       ERR("telemetry_set_account_properties",
           "invalid length 0, expected struct TelemetrySetAccountPropertiesRequest with 1 element")},
      {read_optional<TelemetryFlushRequest>, "telemetry_flush", "request", R"({"request":null})", "<no record>"},
      {read_optional<TelemetryFlushRequest>, "telemetry_flush", "request", R"({"request":{}})", R"({"reason":null})"},
      {read_optional<TelemetryFlushRequest>, "telemetry_flush", "request", R"({"request":[]})",
       ERR("telemetry_flush", "invalid length 0, expected struct TelemetryFlushRequest with 1 element")},
  };
  check(rows, std::size(rows));
}

// Follows the same rules into nested records. legacy and track_context may be null or left out of
// an object, but once given they are read like a top-level record: in an object optional fields
// may be absent and unknown keys are skipped, while an array has to be complete. A nested error
// has the same prefix as an outer one and no path, so a port of 36 gives just the type error. The
// two forms can be mixed, as an object request may hold an array for legacy.
TEST(ArgumentRecords, LaunchRequest) {
  // The array rows depend on position: game_id, server_id, account_id, launch_mode, legacy,
  // track_context. Six elements are needed, so three and seven both fail. Nested arrays need 11
  // elements for legacy and 7 for track_context; an empty track_context array is therefore refused
  // although null in its place is accepted. server_index takes 4294967295, while 4294967296 and -1
  // are invalid values. A number is not converted to text: port is read from "0" but not from 36.
  const Row rows[] = {
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1001"}})",
       R"({"game_id":"82","server_id":null,"account_id":"1001","launch_mode":null,"legacy":null,)"
       R"("track_context":null})"},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request", R"({"request":{"game_id":"82"}})",
       ERR("runtime_launch_game", "missing field `account_id`")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request", R"({"request":{}})",
       ERR("runtime_launch_game", "missing field `game_id`")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":null}})",
       ERR("runtime_launch_game", "invalid type: null, expected a string")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","server_id":null,"legacy":{"port":"0","x":{"y":1}}}})",
       R"({"game_id":"82","server_id":null,"account_id":"1","launch_mode":null,"legacy":{"server_index":null,)"
       R"("server_guid":null,"server_name":null,"server_type":null,"exec_ext":null,"host":null,"port":"0",)"
       R"("param_format":null,"token":null,"netbar":null,"source_type":null},"track_context":null})"},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":{"port":36}}})",
       ERR("runtime_launch_game", "invalid type: integer `36`, expected a string")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":{"server_index":4294967295}}})",
       R"({"game_id":"82","server_id":null,"account_id":"1","launch_mode":null,"legacy":{"server_index":4294967295,)"
       R"("server_guid":null,"server_name":null,"server_type":null,"exec_ext":null,"host":null,"port":null,)"
       R"("param_format":null,"token":null,"netbar":null,"source_type":null},"track_context":null})"},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":{"server_index":4294967296}}})",
       ERR("runtime_launch_game", "invalid value: integer `4294967296`, expected u32")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":{"server_index":-1}}})",
       ERR("runtime_launch_game", "invalid value: integer `-1`, expected u32")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":{"server_type":1.5}}})",
       ERR("runtime_launch_game", "invalid type: floating point `1.5`, expected u32")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":"x"}})",
       ERR("runtime_launch_game", "invalid type: string \"x\", expected struct LegacyLaunchContext")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","track_context":true}})",
       ERR("runtime_launch_game", "invalid type: boolean `true`, expected struct LaunchTrackContext")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request", R"({"request":"82"})",
       ERR("runtime_launch_game", "invalid type: string \"82\", expected struct LaunchGameRequest")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":["82",null,"1001",null,null,null]})",
       R"({"game_id":"82","server_id":null,"account_id":"1001","launch_mode":null,"legacy":null,)"
       R"("track_context":null})"},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request", R"({"request":["82",null,"1001"]})",
       ERR("runtime_launch_game", "invalid length 3, expected struct LaunchGameRequest with 6 elements")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":["82",null,"1001",null,null,null,null]})",
       ERR("runtime_launch_game", "invalid length 7, expected fewer elements in array")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":["82",null,"1",null,[4,"g","n",3,"_x","36","0","%s %s","t","1","Pebble"],[]]})",
       ERR("runtime_launch_game", "invalid length 0, expected struct LaunchTrackContext with 7 elements")},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":["82",null,"1",null,[4,"g","n",3,"_x","36","0","%s %s","t","1","Pebble"],)"
       R"(["home",null,"dock","82001","Ardenthero","g","n"]]})",
       R"({"game_id":"82","server_id":null,"account_id":"1","launch_mode":null,"legacy":{"server_index":4,)"
       R"("server_guid":"g","server_name":"n","server_type":3,"exec_ext":"_x","host":"36","port":"0",)"
       R"("param_format":"%s %s","token":"t","netbar":"1","source_type":"Pebble"},"track_context":{)"
       R"("entry_from":"home","campaign_id":null,"scene":"dock","stage_game_id":"82001","game_name":"Ardenthero",)"
       R"("server_id":"g","server_name":"n"}})"},
      {read_required<LaunchGameRequest>, "runtime_launch_game", "request",
       R"({"request":{"game_id":"82","account_id":"1","legacy":[4,"g","n",3,"_x","36","0","%s","t","1"]}})",
       ERR("runtime_launch_game", "invalid length 10, expected struct LegacyLaunchContext with 11 elements")},
  };
  check(rows, std::size(rows));
}

}  // namespace
}  // namespace vornw
