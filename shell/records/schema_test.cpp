// Every record's fields, in order, with kind, presence and the omit-or-null
// rule, and every enumeration's texts, listed against the records' tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/launch_records.h"
#include "shell/records/remote_config.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_manifest.h"
#include "shell/records/runtime_records.h"
#include "shell/records/telemetry_files.h"

namespace vornw {
namespace {

using Lines = std::vector<std::string>;

// Copies an enumeration's name table into Lines, so that one EXPECT_EQ can compare it with a
// literal list. The caller has to spell E out, as in texts<TrayMenuAction>(), because there is no
// argument to deduce it from, and a type without EnumInfo names does not compile. The result keeps
// the table's order and length, so a text that is added, dropped or moved makes the comparison
// fail.
template <class E>
Lines texts() {
  // std::begin and std::end accept a plain array as well as a container. The range constructor
  // builds a std::string from each element, so the table may hold any type a std::string can be
  // constructed from.
  return Lines(std::begin(EnumInfo<E>::names), std::end(EnumInfo<E>::names));
}

// An expected line reads name:kind:presence, and an optional field adds a fourth part for the case
// where it holds no value. With omit the key is left out of the written JSON, with null the key is
// written with the value null. Both rules occur in this table: RuntimeProcessState leaves out an
// empty pid, while LegacyInstallGetResult writes an empty install_path as null. A reader of the
// JSON can tell these apart, so changing the rule changes the format even when name and kind stay
// the same.
TEST(Schema, ReplyAndEventRecords) {
  struct Case {
    // Serves the failure message alone. It is typed by hand beside the template argument, so a
    // copied row needs the record's name changed in both places.
    const char* name;
    // Filled by record_schema<T>() while the array is being built, with one line for each field in
    // table order. CatalogServerSelection, for example, gives three lines, and the middle one is
    // server:CatalogServer:required.
    Lines actual;
    // Written out by hand and not derived from the table. A changed field therefore fails the test
    // until this list is changed too, which makes a change of the JSON format a deliberate step.
    Lines expected;
  };
  // A field that holds another record or an enumeration shows that type's name as its kind, and a
  // list shows its element type in angle brackets. The fields of the nested type do not appear in
  // the outer list, so it needs a row of its own: CatalogPage names list<CatalogGameSummary>, and
  // the row after it lists the nine fields of CatalogGameSummary. A new record is compared here
  // only once a row has been added for it.
  const Case cases[] = {
      {"RuntimeProcessState", record_schema<RuntimeProcessState>(),
       {"game_id:text:required", "status:text:required", "server_id:text:optional:omit",
        "launch_mode:text:optional:omit", "runtime_channel:text:optional:omit", "pid:u32:optional:omit",
        "started_at:text:optional:omit", "last_heartbeat_at:text:optional:omit",
        "update_progress_rate:f64:optional:omit", "update_position:u64:optional:omit",
        "update_total:u64:optional:omit", "update_phase:RuntimeUpdatePhase:optional:omit",
        "update_message:text:optional:omit", "update_remaining_seconds:u64:optional:omit",
        "update_speed_bytes_per_sec:u64:optional:omit", "tandem_state:i32:optional:omit",
        "tandem_ready:bool:optional:omit", "tandem_progress_rate:f64:optional:omit",
        "tandem_progress_position:u64:optional:omit", "tandem_progress_total:u64:optional:omit",
        "tandem_remaining_seconds:u64:optional:omit", "tandem_speed_bytes_per_sec:u64:optional:omit",
        "tandem_message:text:optional:omit", "exit_code:i32:optional:omit", "error:ErrorDetail:optional:omit"}},
      {"LaunchGameResult", record_schema<LaunchGameResult>(),
       {"accepted:bool:required", "process:RuntimeProcessState:required"}},
      {"GameUpdateCheckResult", record_schema<GameUpdateCheckResult>(),
       {"game_id:text:required", "version:GameVersionComparison:required", "server:GameUpdateSources:required",
        "update_available:bool:required", "manifest:GamePackageManifest:optional:omit", "reason:text:required",
        "checked_at:text:required"}},
      {"GameVersionComparison", record_schema<GameVersionComparison>(),
       {"local_version:text:required", "local_inner_version:i32:required", "server_version:text:required",
        "server_inner_version:i32:required", "needs_update:bool:required"}},
      {"GameUpdateSources", record_schema<GameUpdateSources>(),
       {"telecom_url:text:required", "netcom_url:text:required", "fallback_url:text:required",
        "active_source:GameUpdateCheckSource:required"}},
      {"GamePackageManifest", record_schema<GamePackageManifest>(),
       {"package_id:text:required", "game_id:text:required", "version:text:required",
        "channel:GamePackageChannel:required", "kind:GamePackageKind:required", "download_size_bytes:u64:required",
        "download_url:text:required", "sha256:text:required", "mandatory:bool:required",
        "files:list<GamePackageFile>:required", "release_notes:list<text>:required", "published_at:text:required"}},
      {"GamePackageFile", record_schema<GamePackageFile>(),
       {"file_name:text:required", "relative_path:text:required", "md5:text:required", "size_bytes:u64:required",
        "need_unzip:bool:required", "unzip_path:text:optional:omit"}},
      {"DeliveryTask", record_schema<DeliveryTask>(),
       {"task_id:text:required", "game_id:text:required", "task_type:DeliveryTaskType:required",
        "status:DeliveryTaskStatus:required", "progress_rate:f64:required", "downloaded_bytes:u64:optional:omit",
        "total_bytes:u64:optional:omit", "speed_bytes_per_sec:u64:optional:omit",
        "worker_segments:u32:optional:omit", "resumable:bool:optional:omit",
        "throttle_bytes_per_sec:u64:optional:omit", "pipeline_stage:DeliveryPipelineStage:optional:omit",
        "verify_state:DeliveryVerifyState:optional:omit", "verified_file_count:u32:optional:omit",
        "total_file_count:u32:optional:omit", "install_path:text:optional:omit",
        "target_version:text:optional:omit", "package_kind:DeliveryPackageKind:optional:omit",
        "retry_count:u32:required", "error:ErrorDetail:optional:omit"}},
      {"ErrorDetail", record_schema<ErrorDetail>(),
       {"code:u16:required", "name:text:required", "message:text:required", "retryable:bool:required",
        "details:json:optional:omit"}},
      {"DeliveryTaskActionResult", record_schema<DeliveryTaskActionResult>(),
       {"task_id:text:required", "accepted:bool:required", "status:DeliveryTaskStatus:required"}},
      {"CatalogPage", record_schema<CatalogPage>(),
       {"items:list<CatalogGameSummary>:required", "total:u32:required", "page:u32:required",
        "page_size:u32:required", "next_cursor:text:optional:omit"}},
      {"CatalogGameSummary", record_schema<CatalogGameSummary>(),
       {"game_id:text:required", "name:text:required", "subtitle:text:optional:omit", "icon_url:text:optional:omit",
        "install_state:text:required", "installed_version:text:optional:omit",
        "manifest_version:text:optional:omit", "latest_version:text:optional:omit", "recommended:bool:required"}},
      {"CatalogGameDetail", record_schema<CatalogGameDetail>(),
       {"game:CatalogGameSummary:required", "description:text:optional:omit",
        "news_entries:list<CatalogNewsEntry>:optional:omit", "download_state:DeliveryTask:optional:omit",
        "manifest:CatalogManifest:optional:omit", "version_state:CatalogVersionState:optional:omit",
        "update_strategy:CatalogUpdateStrategy:optional:omit", "server_policy:CatalogServerPolicy:optional:omit",
        "launch_policy:CatalogLaunchPolicy:optional:omit"}},
      {"CatalogNewsEntry", record_schema<CatalogNewsEntry>(),
       {"entry_id:text:required", "entry_type:text:required", "title:text:required", "image_url:text:optional:omit",
        "target_type:text:required", "target_value:text:required", "placement:text:required",
        "priority:u32:required", "display_rule:CatalogDisplayRule:optional:omit"}},
      {"CatalogDisplayRule", record_schema<CatalogDisplayRule>(),
       {"once_per_session:bool:required", "start_at:text:optional:omit", "end_at:text:optional:omit",
        "gray_bucket:list<text>:optional:omit"}},
      {"CatalogManifest", record_schema<CatalogManifest>(),
       {"manifest_id:text:required", "game_id:text:required", "channel:text:required", "version:text:required",
        "package_kind:DeliveryPackageKind:required", "package_size_bytes:u64:required", "updated_at:text:required"}},
      {"CatalogVersionState", record_schema<CatalogVersionState>(),
       {"installed_version:text:optional:omit", "manifest_version:text:required", "comparison:text:required",
        "needs_update:bool:required"}},
      {"CatalogUpdateStrategy", record_schema<CatalogUpdateStrategy>(),
       {"channel:text:required", "allow_delta:bool:required", "force_update:bool:required",
        "auto_download:bool:required", "fallback_to_full_package:bool:required"}},
      {"CatalogServerPolicy", record_schema<CatalogServerPolicy>(),
       {"selection_required:bool:required", "allow_last_server_auto_pick:bool:required",
        "default_server_id:text:optional:omit"}},
      {"CatalogLaunchPolicy", record_schema<CatalogLaunchPolicy>(),
       {"launch_mode:text:optional:omit", "runtime_channel:text:optional:omit"}},
      {"CatalogServer", record_schema<CatalogServer>(),
       {"server_id:text:required", "server_name:text:required", "region_code:text:optional:omit",
        "server_type:u32:optional:omit", "exec_ext:text:optional:omit", "server_index:u32:optional:omit",
        "server_guid:text:optional:omit", "host:text:optional:omit", "port:text:optional:omit",
        "ping_host:text:optional:omit", "delay_ms:u32:optional:omit", "recommended:bool:required"}},
      {"CatalogServerSelection", record_schema<CatalogServerSelection>(),
       {"game_id:text:required", "server:CatalogServer:required", "selected_at:text:required"}},
      {"LegacyInstallGetResult", record_schema<LegacyInstallGetResult>(),
       {"game_id:text:required", "install_path:text:optional:null", "available:bool:required",
        "persisted:bool:required", "redownload_delete_folders:list<text>:required"}},
      {"LegacyInstallSetResult", record_schema<LegacyInstallSetResult>(),
       {"game_id:text:required", "install_path:text:required", "applied:bool:required"}},
      {"LegacyInstallScanResult", record_schema<LegacyInstallScanResult>(),
       {"game_id:text:required", "selected_install_path:text:optional:null",
        "candidates:list<LegacyInstallCandidate>:required"}},
      {"LegacyInstallCandidate", record_schema<LegacyInstallCandidate>(),
       {"path:text:required", "source:text:required", "has_client_exe:bool:required",
        "has_launcher_exe:bool:required", "has_server_list_ini:bool:required", "signature_valid:bool:required",
        "signature_status:text:optional:null", "signature_error:text:optional:null",
        "signature_cache_hit:bool:required", "signature_subject:text:optional:null",
        "signature_publisher_matched:bool:required", "client_signature_date:text:optional:null",
        "available:bool:required"}},
      {"LegacyPickDirectoryResult", record_schema<LegacyPickDirectoryResult>(), {"selected_path:text:optional:null"}},
      {"LegacyClearAndRedownloadResult", record_schema<LegacyClearAndRedownloadResult>(),
       {"cleared:bool:required", "install_path:text:optional:null", "deleted_folder:text:optional:null"}},
      {"LegacyRestoreStatus", record_schema<LegacyRestoreStatus>(),
       {"status:text:required", "launcher_path:text:required", "installer_path:text:optional:null",
        "install_root:text:required"}},
      {"LegacyRestoreProgress", record_schema<LegacyRestoreProgress>(),
       {"status:text:required", "message:text:required", "progress_rate:f64:required",
        "downloaded_bytes:u64:optional:null", "total_bytes:u64:optional:null", "launcher_path:text:optional:null",
        "installer_path:text:optional:null"}},
      {"DiagnosticLogEntry", record_schema<DiagnosticLogEntry>(),
       {"log_id:text:required", "level:DiagnosticLogLevel:required", "category:text:required",
        "message:text:required", "created_at:text:required", "details:json:optional:omit"}},
      {"DiagnosticLogFileInfo", record_schema<DiagnosticLogFileInfo>(),
       {"directory_path:text:required", "current_file_path:text:required"}},
      {"SdkPebbleStatus", record_schema<SdkPebbleStatus>(),
       {"available:bool:required", "initialized:bool:required", "port:u16:required", "dll_path:text:optional:null",
        "error:text:optional:null"}},
      {"TelemetryInitResult", record_schema<TelemetryInitResult>(),
       {"accepted:bool:required", "session_id:text:required", "device_id:text:required"}},
      {"TelemetryLoginResult", record_schema<TelemetryLoginResult>(),
       {"accepted:bool:required", "account_id:text:required"}},
      {"TelemetryTrackResult", record_schema<TelemetryTrackResult>(),
       {"accepted:bool:required", "event_id:text:required", "queued:bool:required"}},
      {"TelemetryPropertiesResult", record_schema<TelemetryPropertiesResult>(),
       {"accepted:bool:required", "property_count:u32:required"}},
      {"TelemetryFlushResult", record_schema<TelemetryFlushResult>(),
       {"accepted:bool:required", "flushed_count:u32:required", "pending_count:u32:required"}},
  };
  // Vector equality covers the number of lines, their order and their exact text, so two swapped
  // fields fail just as a renamed one does. EXPECT_EQ lets the loop go on after a mismatch, so one
  // run reports each record that differs.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Arguments that come into the shell. Their optional fields use the null rule, and none uses omit.
// Two rows hold a default instead: install_path of LegacyClearAndRedownloadRequest and payload of
// Request. A default field may be missing from the JSON without an error, although its presence
// part does not say optional.
TEST(Schema, ArgumentRecords) {
  // Local to this test, so the same struct name in the other tests does not clash. The rows fill
  // the members by position, so a member inserted between these would shift the initialisers of
  // each row.
  struct Case {
    const char* name;
    Lines actual;
    // Four rows pass one_game, which is copied into this member, and the others build their list
    // from the braces in the row.
    Lines expected;
  };
  // The four requests that use this list carry nothing but the game's id. If one of them gains a
  // field, give its row a list of its own, because an edit here would change what the other three
  // are compared with.
  const Lines one_game = {"game_id:text:required"};
  // The rule belongs to the record and not to the field's name. launch_mode is optional:null in
  // LaunchGameRequest but optional:omit in RuntimeProcessState, and server_id is required in
  // SelectServerRequest but optional in LaunchGameRequest. An optional bool such as
  // recommended_only has three states, so a value that was not given stays distinct from false.
  const Case cases[] = {
      {"GetProcessStateRequest", record_schema<GetProcessStateRequest>(), one_game},
      {"CancelUpdateRequest", record_schema<CancelUpdateRequest>(), one_game},
      {"GetGameDetailRequest", record_schema<GetGameDetailRequest>(), one_game},
      {"ListServersRequest", record_schema<ListServersRequest>(), one_game},
      {"PrepareGameUpdateRequest", record_schema<PrepareGameUpdateRequest>(),
       {"game_id:text:required", "account_id:text:optional:null", "reason:text:optional:null"}},
      {"CheckUpdateRequest", record_schema<CheckUpdateRequest>(),
       {"game_id:text:required", "source_override:GameUpdateCheckSource:optional:null"}},
      {"LegacyInstallSetRequest", record_schema<LegacyInstallSetRequest>(),
       {"game_id:text:required", "install_path:text:required"}},
      {"LegacyClearAndRedownloadRequest", record_schema<LegacyClearAndRedownloadRequest>(),
       {"install_path:text:default:null"}},
      {"ListGamesRequest", record_schema<ListGamesRequest>(),
       {"keyword:text:optional:null", "recommended_only:bool:optional:null", "page:u32:required",
        "page_size:u32:required", "next_cursor:text:optional:null"}},
      {"SelectServerRequest", record_schema<SelectServerRequest>(),
       {"game_id:text:required", "server_id:text:required"}},
      {"DeliveryTaskCreateRequest", record_schema<DeliveryTaskCreateRequest>(),
       {"game_id:text:required", "task_type:DeliveryTaskType:required", "install_path:text:optional:null",
        "download_path:text:optional:null", "source_policy:text:optional:null", "idempotency_key:text:required"}},
      {"TaskByIdRequest", record_schema<TaskByIdRequest>(), {"task_id:text:required"}},
      {"ListTasksRequest", record_schema<ListTasksRequest>(),
       {"game_id:text:optional:null", "statuses:list<DeliveryTaskStatus>:optional:null"}},
      {"WriteDiagnosticLogRequest", record_schema<WriteDiagnosticLogRequest>(),
       {"level:DiagnosticLogLevel:optional:null", "category:text:required", "message:text:required",
        "details:json:optional:null"}},
      {"Request", record_schema<Request>(), {"operation:text:required", "payload:json:default"}},
      {"SdkPebbleConfig", record_schema<SdkPebbleConfig>(), {"app_key:text:required"}},
      {"SdkPebblePayRequest", record_schema<SdkPebblePayRequest>(),
       {"goods_name:text:required", "money:i32:required", "server:text:required", "mark:text:optional:null"}},
      {"TelemetryInitRequest", record_schema<TelemetryInitRequest>(),
       {"app_id:text:required", "channel:text:required", "client_version:text:required",
        "platform:text:optional:null", "os_version:text:optional:null", "device_id:text:optional:null",
        "session_id:text:optional:null", "network_type:text:optional:null"}},
      {"TelemetryLoginRequest", record_schema<TelemetryLoginRequest>(), {"account_id:text:required"}},
      {"TelemetryTrackRequest", record_schema<TelemetryTrackRequest>(),
       {"event:text:required", "category:text:optional:null", "result:TelemetryResult:optional:null",
        "properties:json:optional:null", "created_at:text:optional:null"}},
      {"TelemetrySetSuperPropertiesRequest", record_schema<TelemetrySetSuperPropertiesRequest>(),
       {"properties:json:required"}},
      {"TelemetrySetAccountPropertiesRequest", record_schema<TelemetrySetAccountPropertiesRequest>(),
       {"properties:json:required"}},
      {"TelemetryFlushRequest", record_schema<TelemetryFlushRequest>(), {"reason:text:optional:null"}},
      {"LaunchGameRequest", record_schema<LaunchGameRequest>(),
       {"game_id:text:required", "server_id:text:optional:null", "account_id:text:required",
        "launch_mode:text:optional:null", "legacy:LegacyLaunchContext:optional:null",
        "track_context:LaunchTrackContext:optional:null"}},
      {"LegacyLaunchContext", record_schema<LegacyLaunchContext>(),
       {"server_index:u32:optional:null", "server_guid:text:optional:null", "server_name:text:optional:null",
        "server_type:u32:optional:null", "exec_ext:text:optional:null", "host:text:optional:null",
        "port:text:optional:null", "param_format:text:optional:null", "token:text:optional:null",
        "netbar:text:optional:null", "source_type:text:optional:null"}},
      {"LaunchTrackContext", record_schema<LaunchTrackContext>(),
       {"entry_from:text:optional:null", "campaign_id:text:optional:null", "scene:text:optional:null",
        "stage_game_id:text:optional:null", "game_name:text:optional:null", "server_id:text:optional:null",
        "server_name:text:optional:null"}},
  };
  // The name matters most for the rows that share one_game: their expected lists are identical, so
  // the printed lists alone would not tell which of the four records failed.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Files that are kept on disk or fetched, so a changed name or kind also decides whether a file
// written earlier can still be read. The order counts for reading as well, because these records
// can be given as JSON arrays whose elements are assigned by position: the fifth element of a
// TelemetryQueuedEvent is its result. Names are the JSON keys letter for letter, which is why
// backgroundUrl and restoreInstallerUrl keep their capitals.
TEST(Schema, StoredAndFetchedFiles) {
  struct Case {
    const char* name;
    Lines actual;
    // A plain default ends the line, as in message:text:default, whereas
    // LegacyClearAndRedownloadRequest has default:null. The texts are compared exactly, so the
    // extra part counts as a difference.
    Lines expected;
  };
  // The kinds map and json are not interchangeable. A map such as super_properties must be a JSON
  // object, and null or an array is refused, while a json field such as report_body takes null and
  // arrays too. The kind of result also differs between records: it is plain text in
  // TelemetryQueuedEvent but the enumeration TelemetryResult in TelemetryTrackRequest, so the
  // queue file's table does not limit it to the enumeration's three texts.
  const Case cases[] = {
      {"TelemetryQueueFile", record_schema<TelemetryQueueFile>(),
       {"pending_events:list<TelemetryQueuedEvent>:required"}},
      {"TelemetryQueuedEvent", record_schema<TelemetryQueuedEvent>(),
       {"event_id:text:required", "event:text:required", "category:text:required", "created_at:text:required",
        "result:text:optional:null", "properties:json:required", "report_url:text:required",
        "report_body:json:required"}},
      {"TelemetryUserCacheFile", record_schema<TelemetryUserCacheFile>(), {"session:TelemetrySession:required"}},
      {"TelemetrySession", record_schema<TelemetrySession>(),
       {"app_id:text:optional:null", "channel:text:optional:null", "client_version:text:optional:null",
        "platform:text:optional:null", "os_version:text:optional:null", "network_type:text:optional:null",
        "session_id:text:optional:null", "device_id:text:optional:null", "account_id:text:optional:null",
        "super_properties:map:required", "account_properties:map:required", "data_up_token:text:optional:null"}},
      {"RemoteBackgroundConfig", record_schema<RemoteBackgroundConfig>(), {"backgroundUrl:text:required"}},
      {"RestoreRemoteConfig", record_schema<RestoreRemoteConfig>(), {"restoreInstallerUrl:text:optional:null"}},
      {"BackgroundCacheMetadata", record_schema<BackgroundCacheMetadata>(),
       {"source_url:text:required", "content_type:text:required", "file_name:text:required",
        "cached_at_unix_secs:u64:required"}},
      {"RuntimeManifest", record_schema<RuntimeManifest>(),
       {"enabled:bool:required", "minimum_runtime_version:text:default", "platform:RuntimePlatform:required",
        "policy:RuntimePolicy:required", "artifact:RuntimeArtifact:optional:null", "message:text:default"}},
      {"RuntimePlatform", record_schema<RuntimePlatform>(), {"supported:bool:required"}},
      {"RuntimePolicy", record_schema<RuntimePolicy>(),
       {"download_on_missing:bool:required", "min_windows_build:u32:default"}},
      {"RuntimeArtifact", record_schema<RuntimeArtifact>(),
       {"architecture:text:required", "channel:text:required", "version:text:required", "url:text:required",
        "sha256:text:required", "size_bytes:u64:required", "available:bool:required"}},
  };
  // A change inside a nested record shows up in that record's own row. A new field in
  // RuntimePolicy, for instance, fails the RuntimePolicy row and leaves the RuntimeManifest row
  // passing, since that one names just the type.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Compares each name table whole, so a reordered table fails even when it holds the same texts.
// The tests after the lists tie the texts to the enumerators' numbers and try the conversion in
// both directions.
TEST(Schema, Enumerations) {
  // The parentheses around Lines{...} are needed. The preprocessor splits macro arguments at
  // commas that stand inside braces, so without them EXPECT_EQ would be handed too many arguments.
  EXPECT_EQ(texts<RuntimeUpdatePhase>(), (Lines{"downloading", "installing", "finalizing", "completed"}));
  // GamePackageManifest uses this enumeration for its kind. Its middle text is delta, where
  // DeliveryPackageKind has patch, so the texts of the two cannot be exchanged.
  EXPECT_EQ(texts<GamePackageKind>(), (Lines{"full", "delta", "repair"}));
  // Limits the channel of GamePackageManifest to three texts. CatalogManifest and
  // CatalogUpdateStrategy also have a channel, but there its kind is plain text.
  EXPECT_EQ(texts<GamePackageChannel>(), (Lines{"stable", "gray", "beta"}));
  // Used in both directions: CheckUpdateRequest takes it as an optional source_override, and
  // GameUpdateSources reports it as the required active_source.
  EXPECT_EQ(texts<GameUpdateCheckSource>(), (Lines{"auto", "telecom", "netcom"}));
  // The three texts also occur among those of DeliveryPipelineStage, but at other positions:
  // update is number 1 here and number 3 there. Convert between the two by name and not by number.
  EXPECT_EQ(texts<DeliveryTaskType>(), (Lines{"download", "update", "repair"}));
  // Eight texts, numbered from 0 for queued to 7 for cancelled. A status inserted before the end
  // would renumber the ones after it, and the check of Cancelled below would then fail.
  EXPECT_EQ(texts<DeliveryTaskStatus>(), (Lines{"queued", "preparing", "downloading", "paused", "installing",
                                                "completed", "failed", "cancelled"}));
  // The package kind of DeliveryTask and CatalogManifest. GamePackageManifest takes its kind from
  // GamePackageKind instead.
  EXPECT_EQ(texts<DeliveryPackageKind>(), (Lines{"full", "patch", "repair"}));
  // Shares the text failed with DeliveryTaskStatus, where it is number 6 and not 3. The
  // enumeration has to be known before a text can be turned into a value.
  EXPECT_EQ(texts<DeliveryVerifyState>(), (Lines{"pending", "verifying", "passed", "failed"}));
  // An optional field of DeliveryTask, left out when it is empty, so a task can be reported
  // without a stage.
  EXPECT_EQ(texts<DeliveryPipelineStage>(), (Lines{"download", "verify", "install", "update", "repair"}));
  // DiagnosticLogEntry requires a level, while WriteDiagnosticLogRequest may come without one.
  EXPECT_EQ(texts<DiagnosticLogLevel>(), (Lines{"info", "warning", "error"}));
  // Note the underscore in no_update: texts of several words are joined that way here and in
  // TrayMenuAction.
  EXPECT_EQ(texts<TelemetryResult>(), (Lines{"success", "failed", "no_update"}));
  // None of the records listed in this file has a field of this kind, so this comparison is the
  // one place here where its texts are held fixed.
  EXPECT_EQ(texts<TrayMenuAction>(), (Lines{"show_main_window", "quit_application"}));
  // The numbering inside the shell follows the declaration order.
  EXPECT_EQ(int(DeliveryTaskStatus::Cancelled), 7);
  // From value to text: Error is the third enumerator and gives the third name, so a table out of
  // step with the enumerators would show here.
  EXPECT_EQ(enum_text(DiagnosticLogLevel::Error), "error");
  // From text to value. The result is an optional, and comparing it with a plain enumerator fails
  // both for an empty result and for a different status.
  EXPECT_EQ(enum_from_text<DeliveryTaskStatus>("paused"), DeliveryTaskStatus::Paused);
  // A text that is not in the table gives an empty optional and no fallback value, so the caller
  // has to handle the unknown case. The word accepted is a field name in DeliveryTaskActionResult
  // but not one of the eight statuses.
  EXPECT_EQ(enum_from_text<DeliveryTaskStatus>("accepted"), std::nullopt);
}

}  // namespace
}  // namespace vornw
