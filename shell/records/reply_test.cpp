// Written and value forms of the reply and event records, and reply delivery.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/event_records.h"
#include "shell/records/reply.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw {
namespace {

using nlohmann::json;

ErrorDetail launch_error() {
  return ErrorDetail{2503, "RUNTIME_LAUNCH_FAILED", "启动失败", true, std::nullopt};
}

// The event payloads built as records write what the front end has always
// received: keys in ascending order, the update check's nested records in
// their value form, a flush without reason as null, a closed account change
// without `ticket`, and the SDK reply's keys only where an operation gives them.
TEST(EventRecords, WrittenAsTheFrontEndReceivesThem) {
  // Filled by position as telecom, netcom, fallback and active source. The first case expects
  // active_source first and telecom_url last, because the event carries the record in value form,
  // where keys are sorted.
  const GameUpdateSources sources{"http://t", "http://n", "http://f", GameUpdateCheckSource::Netcom};
  const GameVersionComparison version{"1.0.0", 10, "1.0.1", 11, true};
  // Here sdk sets only the three keys that are not optional; signed_in is a copy with three
  // optional ones added, so keys appear purely because a value was given.
  LegacySdkReply sdk;
  sdk.device_code = "d";
  sdk.inner_source = "vorn";
  sdk.netbar = "0";
  LegacySdkReply signed_in = sdk;
  // A JSON null is still a value, so the optional is engaged and msg is written as null; left
  // unset, as in sdk, the key is dropped.
  signed_in.msg = json(nullptr);
  signed_in.ticket_hash = "h";
  // Given as b then a, expected as a then b: nlohmann's default object keeps its keys sorted,
  // whatever the order of insertion.
  signed_in.profile = json{{"b", 1}, {"a", 2}};
  const std::pair<std::string, std::string> cases[] = {
      {write_json(GameUpdateStateChanged{"82", sources, GameUpdateEventState::UpdateAvailable, version}),
       R"({"game_id":"82","server":{"active_source":"netcom","fallback_url":"http://f","netcom_url":"http://n",)"
       R"("telecom_url":"http://t"},"state":"update_available","version":{"local_inner_version":10,)"
       R"("local_version":"1.0.0","needs_update":true,"server_inner_version":11,"server_version":"1.0.1"}})"},
      {write_json(GameUpdateStateChanged{"82", std::nullopt, GameUpdateEventState::Idle, std::nullopt}),
       R"({"game_id":"82","state":"idle"})"},
      {write_json(TelemetryFlushed{true, 3, 1, std::nullopt}),
       R"({"accepted":true,"flushed_count":3,"pending_count":1,"reason":null})"},
      {write_json(TelemetryFlushed{true, 0, 0, "quit"}),
       R"({"accepted":true,"flushed_count":0,"pending_count":0,"reason":"quit"})"},
      {write_json(AssistRegisterPipe{"a\"b", "p"}), R"({"account":"a\"b","password":"p"})"},
      {write_json(PebbleSdkLoginResult{false, "u|t"}), R"({"change":false,"raw":"u|t"})"},
      {write_json(PebbleSdkAccountChanged{true, "", std::nullopt}), R"({"closed":true,"raw":""})"},
      {write_json(PebbleSdkAccountChanged{false, "x", "u|1|0|2|t"}),
       R"({"closed":false,"raw":"x","ticket":"u|1|0|2|t"})"},
      {write_json(PebbleSdkPayResult{90002, 82, "支付成功", 0, 1}),
       R"({"code":90002,"gameid":82,"msg":"支付成功","result":0,"type":1})"},
      {write_json(sdk), R"({"device_code":"d","inner_source":"vorn","netbar":"0"})"},
      {write_json(signed_in),
       R"({"device_code":"d","inner_source":"vorn","msg":null,"netbar":"0","profile":{"a":2,"b":1},"ticket_hash":"h"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
  // The value form of a record and its written form agree key for key.
  EXPECT_EQ(to_json_value(signed_in).dump(), write_json(signed_in));
}

// Checks one state in both forms as it fills up: the written form follows the record's field list,
// the value form sorts, and in both an unset optional has no key.
TEST(RuntimeRecords, WrittenFormLeavesMissingValuesOut) {
  RuntimeProcessState state{.game_id = "82", .status = "idle"};
  EXPECT_EQ(write_json(state), R"({"game_id":"82","status":"idle"})");

  // False is a value and must be written; only an empty optional drops its key. Setting
  // tandem_ready before the update fields also shows that assignment order has no effect on the
  // text.
  state.tandem_ready = false;
  // JSON has no NaN. The optional is engaged, so the key stays and its value turns to null, unlike
  // an unset rate, which leaves no key.
  state.update_progress_rate = std::numeric_limits<double>::quiet_NaN();
  state.update_phase = RuntimeUpdatePhase::Finalizing;
  state.exit_code = -1;
  state.error = launch_error();
  EXPECT_EQ(write_json(state),
            R"({"game_id":"82","status":"idle","update_progress_rate":null,"update_phase":"finalizing",)"
            R"("tandem_ready":false,"exit_code":-1,)"
            R"("error":{"code":2503,"name":"RUNTIME_LAUNCH_FAILED","message":"启动失败","retryable":true}})");
  // The value form of the same state (a log line's details) sorts its keys.
  EXPECT_EQ(write_json_value(to_json_value(state)),
            R"({"error":{"code":2503,"message":"启动失败","name":"RUNTIME_LAUNCH_FAILED","retryable":true},)"
            R"("exit_code":-1,"game_id":"82","status":"idle","tandem_ready":false,"update_phase":"finalizing",)"
            R"("update_progress_rate":null})");

  LaunchGameResult launch{true, RuntimeProcessState{.game_id = "82", .status = "launching", .pid = 4242}};
  EXPECT_EQ(write_json(launch), R"({"accepted":true,"process":{"game_id":"82","status":"launching","pid":4242}})");
}

TEST(RuntimeRecords, UpdateCheckResultPlacesTheManifestBeforeReason) {
  GameUpdateCheckResult result;
  result.game_id = "82";
  // Braces assign by position: local version and inner number, server version and inner number,
  // then the flag. Nothing derives needs_update from 10 against 11; the record only carries what
  // is set.
  result.version = {"1.0.0", 10, "1.0.1", 11, true};
  result.server = {"http://t", "http://n", "http://f", GameUpdateCheckSource::Netcom};
  result.update_available = true;
  result.reason = "r";
  result.checked_at = "t";
  // The shared start of both expectations. It stops after the comma that follows update_available,
  // so either manifest or reason can come next.
  const std::string head =
      R"({"game_id":"82","version":{"local_version":"1.0.0","local_inner_version":10,"server_version":"1.0.1",)"
      R"("server_inner_version":11,"needs_update":true},"server":{"telecom_url":"http://t","netcom_url":"http://n",)"
      R"("fallback_url":"http://f","active_source":"netcom"},"update_available":true,)";
  EXPECT_EQ(write_json(result), head + R"("reason":"r","checked_at":"t"})");

  // Three fields are set and one file is added; the rest keep their defaults and are still
  // written, as empty strings, 0, false and an empty list.
  GamePackageManifest manifest;
  manifest.package_id = "p";
  manifest.channel = GamePackageChannel::Gray;
  manifest.kind = GamePackageKind::Delta;
  manifest.files.push_back({"a.zip", "x/a.zip", "m", 5, true, std::nullopt});
  result.manifest = manifest;
  EXPECT_EQ(write_json(result),
            head + R"("manifest":{"package_id":"p","game_id":"","version":"","channel":"gray","kind":"delta",)"
                   R"("download_size_bytes":0,"download_url":"","sha256":"","mandatory":false,)"
                   R"("files":[{"file_name":"a.zip","relative_path":"x/a.zip","md5":"m","size_bytes":5,)"
                   R"("need_unzip":true}],"release_notes":[],"published_at":""},"reason":"r","checked_at":"t"})");
}

TEST(DeliveryRecords, TaskForms) {
  // The integer literal lands in a floating-point member, so a whole rate is expected as 100.0.
  // Type, status and retry count come from defaults.
  DeliveryTask task{.task_id = "t1", .game_id = "82", .progress_rate = 100};
  EXPECT_EQ(write_json(task),
            R"({"task_id":"t1","game_id":"82","task_type":"download","status":"queued","progress_rate":100.0,)"
            R"("retry_count":0})");

  // Infinity, like NaN, has no JSON number, so the rate becomes null while its key stays in place.
  task.progress_rate = std::numeric_limits<double>::infinity();
  task.resumable = false;
  task.downloaded_bytes = 10;
  task.install_path = "/g";
  task.package_kind = DeliveryPackageKind::Patch;
  task.status = DeliveryTaskStatus::Failed;
  // This error has details, so a fifth key follows retryable. Its free JSON comes out with a
  // before b although the record around it keeps field order.
  task.error = ErrorDetail{5101, "DELIVERY_ARDENT_HERO_INSTALL_FAILED", "m", false, json{{"b", 1}, {"a", 2}}};
  EXPECT_EQ(write_json(task),
            R"({"task_id":"t1","game_id":"82","task_type":"download","status":"failed","progress_rate":null,)"
            R"("downloaded_bytes":10,"resumable":false,"install_path":"/g","package_kind":"patch","retry_count":0,)"
            R"("error":{"code":5101,"name":"DELIVERY_ARDENT_HERO_INSTALL_FAILED","message":"m","retryable":false,)"
            R"("details":{"a":2,"b":1}}})");
  // A log line's `task` detail lists the keys alphabetically.
  json details = {{"event", "delivery:task_failed"}, {"task", to_json_value(task)}};
  // Sorting reaches nested records too: inside task, error moves up between downloaded_bytes and
  // game_id, and inside error, details comes before message.
  EXPECT_EQ(write_json_value(details),
            R"({"event":"delivery:task_failed","task":{"downloaded_bytes":10,"error":{"code":5101,)"
            R"("details":{"a":2,"b":1},"message":"m","name":"DELIVERY_ARDENT_HERO_INSTALL_FAILED","retryable":false},)"
            R"("game_id":"82","install_path":"/g","package_kind":"patch","progress_rate":null,"resumable":false,)"
            R"("retry_count":0,"status":"failed","task_id":"t1","task_type":"download"}})");

  EXPECT_EQ(write_json(std::vector<DeliveryTask>{}), "[]");
  EXPECT_EQ(write_json(DeliveryTaskActionResult{"t1", true, DeliveryTaskStatus::Paused}),
            R"({"task_id":"t1","accepted":true,"status":"paused"})");
}

// Contrasts two treatments of a missing value: the server and game detail records drop the key,
// while the legacy records keep it with null. Moving a field from one to the other changes the
// text a caller receives.
TEST(CatalogRecords, LeftOutAgainstNull) {
  CatalogServer server{.server_id = "s1", .server_name = "一区"};
  EXPECT_EQ(write_json(server), R"({"server_id":"s1","server_name":"一区","recommended":false})");
  server.port = "8080";
  server.host = "h";
  server.region_code = "telecom";
  server.server_guid = "g";
  EXPECT_EQ(write_json(server),
            R"({"server_id":"s1","server_name":"一区","region_code":"telecom","server_guid":"g","host":"h",)"
            R"("port":"8080","recommended":false})");
  EXPECT_EQ(write_json_value(to_json_value(server)),
            R"({"host":"h","port":"8080","recommended":false,"region_code":"telecom","server_guid":"g",)"
            R"("server_id":"s1","server_name":"一区"})");

  CatalogGameDetail detail;
  detail.game = {.game_id = "82", .name = "n", .install_state = "installed"};
  // An engaged optional writes its key even with nothing set inside: launch_policy becomes an
  // empty object, server_policy shows its two false flags, and the empty news list below becomes
  // [].
  detail.launch_policy = CatalogLaunchPolicy{};
  detail.server_policy = CatalogServerPolicy{};
  detail.news_entries = std::vector<CatalogNewsEntry>{};
  EXPECT_EQ(write_json(detail),
            R"({"game":{"game_id":"82","name":"n","install_state":"installed","recommended":false},)"
            R"("news_entries":[],"server_policy":{"selection_required":false,"allow_last_server_auto_pick":false},)"
            R"("launch_policy":{}})");

  // Without news, manifest or policies only `game` is written, and no key is null.
  EXPECT_EQ(write_json(CatalogGameDetail{.game = detail.game}),
            R"({"game":{"game_id":"82","name":"n","install_state":"installed","recommended":false}})");

  // The braces stop before the last member, so redownload_delete_folders takes its default and is
  // written as an empty list; the missing path becomes null.
  EXPECT_EQ(write_json(LegacyInstallGetResult{"82", std::nullopt, false, false}),
            R"({"game_id":"82","install_path":null,"available":false,"persisted":false,"redownload_delete_folders":[]})");
  EXPECT_EQ(write_json(LegacyPickDirectoryResult{}), R"({"selected_path":null})");
  // Only path and source are given. Flags come out false and the unset signature fields keep their
  // keys with null, so a candidate has the same thirteen keys whatever was found.
  EXPECT_EQ(write_json(LegacyInstallCandidate{.path = "/g", .source = "env"}),
            R"({"path":"/g","source":"env","has_client_exe":false,"has_launcher_exe":false,)"
            R"("has_server_list_ini":false,"signature_valid":false,"signature_status":null,"signature_error":null,)"
            R"("signature_cache_hit":false,"signature_subject":null,"signature_publisher_matched":false,)"
            R"("client_signature_date":null,"available":false})");
  // A candidate's value form (a log record's detail) keeps the null keys and sorts them.
  EXPECT_EQ(write_json_value(to_json_value(LegacyInstallCandidate{.path = "/g", .source = "env", .available = true})),
            R"({"available":true,"client_signature_date":null,"has_client_exe":false,"has_launcher_exe":false,)"
            R"("has_server_list_ini":false,"path":"/g","signature_cache_hit":false,"signature_error":null,)"
            R"("signature_publisher_matched":false,"signature_status":null,"signature_subject":null,)"
            R"("signature_valid":false,"source":"env"})");
  EXPECT_EQ(write_json(LegacyRestoreStatus{std::string(LegacyRestoreStatus::kLaunched), "/l", std::nullopt, "/r"}),
            R"({"status":"launched","launcher_path":"/l","installer_path":null,"install_root":"/r"})");
  EXPECT_EQ(write_json(LegacyInstallScanResult{"82", std::nullopt, {}}),
            R"({"game_id":"82","selected_install_path":null,"candidates":[]})");
}

TEST(ReplyRecords, DiagnosticsAndPartnerStatus) {
  DiagnosticLogEntry entry{"l1", DiagnosticLogLevel::Warning, "delivery.task", "m", "2026-01-01T00:00:00Z",
                           std::nullopt};
  // The line form is the written form plus one newline. The expectation is an ordinary literal,
  // not a raw one, so its closing \n is a real newline character.
  EXPECT_EQ(write_json_line(entry),
            "{\"log_id\":\"l1\",\"level\":\"warning\",\"category\":\"delivery.task\",\"message\":\"m\","
            "\"created_at\":\"2026-01-01T00:00:00Z\"}\n");
  // Numbers keep their kind inside free JSON: 1 stays 1 and 1.0 stays 1.0, while the keys z and a
  // are sorted.
  entry.details = json{{"task", json{{"z", 1}, {"a", 1.0}}}};
  EXPECT_EQ(write_json(entry),
            R"({"log_id":"l1","level":"warning","category":"delivery.task","message":"m",)"
            R"("created_at":"2026-01-01T00:00:00Z","details":{"task":{"a":1.0,"z":1}}})");
  EXPECT_EQ(write_json(SdkPebbleStatus{}),
            R"({"available":false,"initialized":false,"port":0,"dll_path":null,"error":null})");
  EXPECT_EQ(write_json(TelemetryFlushResult{true, 3, 0}), R"({"accepted":true,"flushed_count":3,"pending_count":0})");
}

// Follows success and failure through both forms of make_reply: the plain one for Status, the
// template for a Result that holds a value.
TEST(ReplyDelivery, ValuesNullStringsAndErrors) {
  EXPECT_EQ(make_reply(Status{}).json, "null");
  EXPECT_TRUE(make_reply(Status{}).resolved);
  // device_id_get answers a bare JSON string.
  auto device = make_reply(Result<std::string>("abc\"1"));
  EXPECT_TRUE(device.resolved);
  EXPECT_EQ(device.json, R"("abc\"1")");
  // An error rejects the call with the body's text, unchanged, as a JSON string.
  auto refused = make_reply(Result<LaunchGameResult>(fail("游戏已经在运行中，请勿重复启动")));
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.json, "\"游戏已经在运行中，请勿重复启动\"");
  EXPECT_EQ(json::parse(refused.json).get<std::string>(), "游戏已经在运行中，请勿重复启动");
  auto status_error = make_reply(Status(fail("a\nb")));
  // The line break in the error becomes a backslash and the letter n, since a raw control
  // character is not allowed inside a JSON string.
  EXPECT_EQ(status_error.json, R"("a\nb")");
  auto list = make_reply(Result<std::vector<CatalogServer>>(std::vector<CatalogServer>{}));
  EXPECT_EQ(list.json, "[]");
  // A reply that a page parses: a non-finite progress never yields unparsable text.
  DeliveryTask task{.task_id = "t", .game_id = "82", .progress_rate = std::nan("")};
  auto reply = make_reply(Result<DeliveryTask>(task));
  // A bare nan in the text would make parse throw, so reaching this check already shows that the
  // whole reply is valid JSON.
  EXPECT_TRUE(json::parse(reply.json)["progress_rate"].is_null());
}

// Reads enumerations back through two entry points. Failures are compared as full messages, so the
// wording and the order of the listed variants are fixed here.
TEST(ReplyRecords, EnumeratedArgumentsOfDiagnosticsAndTelemetry) {
  // Folds the three outcomes into one string: the enumerator's text, a marker for an empty
  // optional, or the error message.
  auto read_level = [](const char* payload) {
    auto r = read_argument<WriteDiagnosticLogRequest>("diagnostics_write_log", "request", json::parse(payload));
    return r ? std::string(r->level ? enum_text(*r->level) : "<none>") : r.error();
  };
  EXPECT_EQ(read_level(R"({"request":{"level":null,"category":"c","message":"m"}})"), "<none>");
  // The map form: an object whose single key names the variant, with null as its content, reads
  // like the plain string.
  EXPECT_EQ(read_level(R"({"request":{"level":{"error":null},"category":"c","message":"m"}})"), "error");
  // Here read_argument puts the argument and command names in front; the same kind of failure
  // further down, read without them, has only the variant text.
  EXPECT_EQ(read_level(R"({"request":{"level":"debug","category":"c","message":"m"}})"),
            "invalid args `request` for command `diagnostics_write_log`: unknown variant `debug`, expected one of "
            "`info`, `warning`, `error`");
  auto read_result = [](const char* value) {
    // The value is spliced in as raw JSON, so a string has to bring its own quotes while 7 arrives
    // as a number.
    auto r = read_json_value<TelemetryTrackRequest>(json::parse(std::string(R"({"event":"e","result":)") + value + "}"));
    return r ? std::string(r->result ? enum_text(*r->result) : "<none>") : r.error();
  };
  EXPECT_EQ(read_result(R"("no_update")"), "no_update");
  EXPECT_EQ(read_result(R"("noupdate")"), "unknown variant `noupdate`, expected one of `success`, `failed`, `no_update`");
  // A wrong JSON kind gets its own message, which names map beside string because both forms are
  // accepted.
  EXPECT_EQ(read_result("7"), "invalid type: integer `7`, expected string or map");
}

}  // namespace
}  // namespace vornw
