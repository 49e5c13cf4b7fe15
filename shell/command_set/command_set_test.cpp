/*
 * Holds the command set to fixed expectations: modes, argument order, reply types, catalogued
 * records, grants and permission sets. The first group of checks describes all declarations and
 * compares the resulting data, without running any command. The export tests compare those
 * declarations with the bodies in a dispatcher, in both directions. The remaining tests attach or
 * wrap small bodies and send events to a recording sink, to check what is passed on and what JSON
 * is written. Totals such as 47 commands and 15 events appear in several tests and have to change
 * together.
 */
#include "shell/command_set/command_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "shell/command_set/framework_operations.h"
#include "shell/command_set/table_export.h"

using namespace vornw;
using namespace vornw::shell;

namespace {

// Returns a pointer into `catalog.records`, or null when no record has the name. Describing more
// declarations into the catalog may move its elements, so look records up after the catalog has
// been filled.
const RecordInfoEntry* record_named(const RecordCatalog& catalog, std::string_view name) {
  for (const auto& r : catalog.records)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

TEST(CommandSet, ModesAndBlockingTextsFollowTheCommandSet) {
  RecordCatalog catalog;
  const auto commands = declared_commands(catalog);
  std::set<std::string> names;
  std::map<std::string, std::string> prefixes;
  std::vector<std::string> async;
  for (const auto& c : commands) {
    names.insert(c.name);
    // Everything but plain counts here, so the blocking commands are included: 6 async and 4
    // blocking make the 10 expected below.
    if (c.mode != CommandMode::plain) async.push_back(c.name);
    if (c.mode == CommandMode::blocking) prefixes[c.name] = c.failure_prefix;
  }
  // The set drops repeated names, so this counts 47 distinct names and not just 47 entries.
  EXPECT_EQ(names.size(), 47u);
  EXPECT_EQ(async.size(), 10u);
  // Comparing complete maps also catches a fifth blocking command or one that lost its mode.
  EXPECT_EQ(prefixes, (std::map<std::string, std::string>{{"legacy_install_get", "读取安装目录任务失败: "},
                                                          {"legacy_install_set", "设置安装目录任务失败: "},
                                                          {"legacy_install_scan", "扫描历史安装目录任务失败: "},
                                                          {"legacy_pick_install_directory", "目录选择任务失败: "}}));
}

TEST(CommandSet, ArgumentsAreListedInTheOrderTheyAreTaken) {
  struct Case {
    std::string command;
    std::vector<std::string> arguments;  // from:key:kind[:optional]
  };
  // Each string spells one argument as the loop below joins it. The application handle has an
  // empty kind, which leaves the trailing colon in `app:app:`, and an optional JSON value gains
  // `:optional`. The samples cover commands with and without a handle, a renamed state, a window
  // and an empty list.
  const std::vector<Case> cases{
      {"runtime_process_get", {"state:state:LegacyRuntimeState", "json:request:GetProcessStateRequest"}},
      {"delivery_task_cancel", {"app:app:", "state:state:GameDeliveryState", "json:request:TaskByIdRequest"}},
      {"legacy_launcher_open_or_restore", {"app:app:", "state:deliveryState:GameDeliveryState"}},
      {"legacy_pick_install_directory", {"app:app:", "window:window:"}},
      {"legacy_install_scan", {"app:app:", "json:deepScan:bool:optional"}},
      {"telemetry_flush", {"app:app:", "state:state:TelemetryState", "json:request:TelemetryFlushRequest:optional"}},
      {"sns_login_open_window",
       {"app:app:", "json:label:text", "json:url:text", "json:title:text", "json:width:f64", "json:height:f64"}},
      {"sdk_pebble_status", {}},
  };
  RecordCatalog catalog;
  const auto commands = declared_commands(catalog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& info) { return info.name == c.command; });
    // Stops the test before `it` is dereferenced. The trace set just above names the command in
    // question.
    ASSERT_NE(it, commands.end());
    std::vector<std::string> got;
    for (const auto& a : it->arguments) got.push_back(a.from + ":" + a.key + ":" + a.kind + (a.optional ? ":optional" : ""));
    EXPECT_EQ(got, c.arguments);
  }
}

TEST(CommandSet, TheCatalogHoldsEveryRecordAnArgumentReachesWithItsRules) {
  RecordCatalog catalog;
  (void)declared_commands(catalog);
  const auto* list_games = record_named(catalog, "ListGamesRequest");
  // The fatal check is needed because the following lines dereference the pointer; the lookups
  // below follow the same pattern.
  ASSERT_NE(list_games, nullptr);
  EXPECT_FALSE(list_games->array_form) << "read from an object only";
  EXPECT_EQ(list_games->group_from, 2u);
  const auto* launch = record_named(catalog, "LaunchGameRequest");
  ASSERT_NE(launch, nullptr);
  EXPECT_TRUE(launch->array_form);
  // A record inside another record has to be catalogued as well, or the field's kind would name
  // something a reader of the catalog cannot find.
  for (const auto& f : launch->fields) {
    if (f.kind == "LegacyLaunchContext" || f.kind == "LaunchTrackContext") {
      EXPECT_NE(record_named(catalog, f.kind), nullptr) << "nested record " << f.kind;
    }
  }
  const auto* clear = record_named(catalog, "LegacyClearAndRedownloadRequest");
  ASSERT_NE(clear, nullptr);
  // `default` is a third kind of presence beside `required` and `optional`, which the log request
  // below shows.
  EXPECT_EQ(clear->fields.front().presence, "default");
  const auto* log = record_named(catalog, "WriteDiagnosticLogRequest");
  ASSERT_NE(log, nullptr);
  std::vector<std::string> fields;
  // Joined as key, kind and presence, for example `level:DiagnosticLogLevel:optional`. Comparing
  // the whole list fixes the field order too.
  for (const auto& f : log->fields) fields.push_back(f.key + ":" + f.kind + ":" + f.presence);
  EXPECT_EQ(fields, (std::vector<std::string>{"level:DiagnosticLogLevel:optional", "category:text:required",
                                              "message:text:required", "details:json:optional"}));
  EXPECT_TRUE(catalog.has_enum("DiagnosticLogLevel"));
  EXPECT_TRUE(catalog.has_enum("DeliveryTaskStatus")) << "reached through a list";
}

TEST(CommandSet, ADeclaredCommandTakesItsBodyWithTheDeclaredArguments) {
  framework::Dispatcher d;
  // The declaration has one string argument and no handle, so the body takes exactly that.
  // Attaching it registers the declared name, and no other command appears in the dispatcher.
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  EXPECT_TRUE(d.contains("shell_open_external_url"));
  EXPECT_FALSE(d.contains("device_id_get"));
}

TEST(CommandTableExport, NamesTheDeclaredCommandsWithoutABody) {
  framework::Dispatcher d;
  const auto all = commands_without_body(d);
  // With an empty dispatcher every declaration lacks a body. Attaching one below must take exactly
  // that name off the list, leaving 47 - 1 = 46.
  EXPECT_EQ(all.size(), 47u);
  EXPECT_NE(std::find(all.begin(), all.end(), "shell_open_external_url"), all.end());
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  const auto rest = commands_without_body(d);
  EXPECT_EQ(rest.size(), 46u);
  EXPECT_EQ(std::find(rest.begin(), rest.end(), "shell_open_external_url"), rest.end());
}

TEST(CommandTableExport, RefusesAGrantThatNoDeclarationKnows) {
  framework::AppConfig config;
  // The first capability is valid and mixes a command with a framework operation, `event|listen`.
  // The second misspells `source_config_get`, so the table must be refused with an error that
  // gives both the capability and the unknown grant.
  config.capabilities = {{"main-embedded", {"main"}, {"vornw://localhost"}, {"source_config_get", "event|listen"}},
                         {"typo", {"main"}, {"https://a.example"}, {"source_config_got"}}};
  auto table = command_table_json(config, framework::Dispatcher{});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "capability typo grants source_config_got, which no declaration or operation knows");
  // Removes the misspelled capability, which is the last one, so the same configuration must now
  // be accepted.
  config.capabilities.pop_back();
  table = command_table_json(config, framework::Dispatcher{});
  ASSERT_TRUE(table) << table.error();
  // Refers into `table`, so `table` must not be assigned again while `row` is in use.
  const auto& row = (*table)["access"][0];
  EXPECT_EQ(row["commands"], nlohmann::ordered_json::array({"source_config_get"}));
  // The `event|listen` grant shows up as this flag and not among the row's commands; `unlisten`
  // was not granted and stays false.
  EXPECT_EQ(row["listen"], true);
  EXPECT_EQ(row["unlisten"], false);
  // The table lists all declared commands, not just the one granted here, and `hasBody` is false
  // because the dispatcher passed in is empty.
  EXPECT_EQ((*table)["commands"].size(), 47u);
  EXPECT_EQ((*table)["commands"]["source_config_get"]["hasBody"], false);
}

TEST(CommandSet, EachReplyIsTheDeclaredTypeAsTheRecordLayerNamesIt) {
  // Lists every command, so the comparison at the end fails for a command left out as well as for
  // a wrong type. `void` is named `null` and a string `text`. A replacing reply leaves no trace in
  // the name: `catalog_servers_list` is simply `list<CatalogServer>`.
  const std::map<std::string, std::string> replies{
      {"legacy_sdk_call", "LegacySdkReply"},
      {"login_background_resolve", "LoginBackgroundResult"},
      {"sns_login_open_window", "null"},
      {"assist_open_window", "null"},
      {"sns_login_pipe", "null"},
      {"sns_login_msg", "null"},
      {"assist_register_pipe", "null"},
      {"sdk_pebble_login", "SdkPebbleStatus"},
      {"sdk_pebble_pay", "null"},
      {"sdk_pebble_status", "SdkPebbleStatus"},
      {"legacy_install_get", "LegacyInstallGetResult"},
      {"legacy_install_set", "LegacyInstallSetResult"},
      {"legacy_install_scan", "LegacyInstallScanResult"},
      {"legacy_pick_install_directory", "LegacyPickDirectoryResult"},
      {"legacy_clear_and_redownload", "LegacyClearAndRedownloadResult"},
      {"legacy_launcher_open_or_restore", "LegacyRestoreStatus"},
      {"catalog_games_list", "CatalogPage"},
      {"catalog_games_detail", "CatalogGameDetail"},
      {"catalog_servers_list", "list<CatalogServer>"},
      {"catalog_servers_select", "CatalogServerSelection"},
      {"runtime_launch_game", "LaunchGameResult"},
      {"runtime_prepare_update", "LaunchGameResult"},
      {"runtime_process_get", "RuntimeProcessState"},
      {"game_update_check", "GameUpdateCheckResult"},
      {"game_update_cancel", "null"},
      {"delivery_task_create", "DeliveryTask"},
      {"delivery_task_list", "list<DeliveryTask>"},
      {"delivery_task_pause", "DeliveryTaskActionResult"},
      {"delivery_task_resume", "DeliveryTaskActionResult"},
      {"delivery_task_retry", "DeliveryTaskActionResult"},
      {"delivery_task_cancel", "DeliveryTaskActionResult"},
      {"telemetry_init", "TelemetryInitResult"},
      {"telemetry_login", "TelemetryLoginResult"},
      {"telemetry_track", "TelemetryTrackResult"},
      {"telemetry_set_super_properties", "TelemetryPropertiesResult"},
      {"telemetry_set_account_properties", "TelemetryPropertiesResult"},
      {"telemetry_flush", "TelemetryFlushResult"},
      {"source_config_get", "SourceConfig"},
      {"device_id_get", "text"},
      {"diagnostics_write_log", "DiagnosticLogEntry"},
      {"diagnostics_log_file_info", "DiagnosticLogFileInfo"},
      {"platform_local_legacy_scan_state", "PlatformLocalScanState"},
      {"platform_local_mark_legacy_scan_done", "null"},
      {"platform_mark_embed_interactive", "null"},
      {"apply_main_window_profile", "null"},
      {"shell_open_external_url", "null"},
      {"tray_quit_application", "null"},
  };
  RecordCatalog catalog;
  std::map<std::string, std::string> got;
  for (const auto& c : declared_commands(catalog)) got[c.name] = c.reply;
  EXPECT_EQ(got, replies);
}

TEST(CommandSet, EveryReplyAndEventRecordIsInTheCatalogWithItsFields) {
  RecordCatalog catalog;
  const auto commands = declared_commands(catalog);
  // Commands and events describe into one catalog on purpose. `DeliveryTask` is reached from both,
  // and the check for records listed twice below relies on that overlap.
  const auto events = declared_events(catalog);
  std::vector<std::string> kinds;
  for (const auto& c : commands) kinds.push_back(c.reply);
  for (const auto& e : events) kinds.push_back(e.payload);
  // Every kind a reply or payload names, and every kind a catalogued field names.
  for (const auto& r : catalog.records)
    for (const auto& f : r.fields) kinds.push_back(f.kind);
  // Taken by value because the loop strips it. `list<DeliveryTask>` has 18 characters, so
  // `substr(5, 12)` leaves `DeliveryTask`; the `while` also unwraps a list inside a list.
  for (std::string kind : kinds) {
    while (kind.starts_with("list<")) kind = kind.substr(5, kind.size() - 6);
    // Built-in kinds have no catalog entry. The length limit lets integer kinds such as `u64`
    // through without also skipping a longer record name that happens to start with `u` or `i`.
    if (kind == "null" || kind == "text" || kind == "json" || kind == "bool" || kind == "f64" || kind == "map" ||
        (kind.size() <= 3 && (kind[0] == 'u' || kind[0] == 'i')))
      continue;
    EXPECT_TRUE(catalog.has_record(kind) || catalog.has_enum(kind)) << kind;
  }
  std::set<std::string> names;
  // `insert` reports false for a name already seen. A record shared by several commands, such as
  // `LaunchGameResult`, must still be listed once.
  for (const auto& r : catalog.records) EXPECT_TRUE(names.insert(r.name).second) << "listed twice: " << r.name;
  const auto* task = record_named(catalog, "DeliveryTask");
  ASSERT_NE(task, nullptr);
  // Fatal, because the lines below index into the fields. The positions follow the record's field
  // order, so a field inserted near the front shifts them.
  ASSERT_EQ(task->fields.size(), 20u);
  EXPECT_EQ(task->fields[3].key, "status");
  EXPECT_EQ(task->fields[3].kind, "DeliveryTaskStatus");
  EXPECT_EQ(task->fields[5].key, "downloaded_bytes");
  EXPECT_EQ(task->fields[5].kind, "u64");
  // An omitted field disappears from the JSON when it has no value. `dll_path` below is the
  // opposite case, where the key stays and holds null.
  EXPECT_TRUE(task->fields[5].omit);
  EXPECT_EQ(task->fields.back().kind, "ErrorDetail");
  const auto* pebble = record_named(catalog, "SdkPebbleStatus");
  ASSERT_NE(pebble, nullptr);
  EXPECT_EQ(pebble->fields[3].key, "dll_path");
  EXPECT_FALSE(pebble->fields[3].omit) << "written as null when not given";
  for (const char* name : {"SourceConfig", "PlatformLocalScanState", "LegacyRestoreProgress", "GamePackageFile"})
    EXPECT_NE(record_named(catalog, name), nullptr) << name;
  EXPECT_EQ(events.size(), 15u);
  // The indexes follow the list in `declared_events`: 0 is `delivery_task_progress`, 6 is
  // `tray_quit_requested`, which has no payload, and 8 is `sns_login_pipe_event`, which carries a
  // string.
  EXPECT_EQ(events[0].name, "delivery:task_progress");
  EXPECT_EQ(events[0].payload, "DeliveryTask");
  EXPECT_EQ(events[6].payload, "null");
  EXPECT_EQ(events[8].payload, "text");
  // Every reply and every payload is typed: none is a free JSON value, so the
  // front end's table names each one's fields.
  for (const auto& c : commands) EXPECT_NE(c.reply, "json") << c.name;
  for (const auto& e : events) EXPECT_NE(e.payload, "json") << e.name;
  const auto* changed = record_named(catalog, "PebbleSdkAccountChanged");
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(changed->fields[2].omit) << "`ticket` is left out after a closed change";
}

TEST(CommandSet, GrantsAndPermissionSetsComeFromTheDeclarations) {
  const auto& names = declared_command_names();
  ASSERT_EQ(names.size(), 47u);
  const auto embedded = commands_granted_to(Pages::embedded);
  // 47 commands less the three that are granted to remote pages alone, which the loop below names.
  EXPECT_EQ(embedded.size(), 44u);
  for (const char* remote_only : {"assist_register_pipe", "sns_login_msg", "sns_login_pipe"})
    EXPECT_EQ(std::find(embedded.begin(), embedded.end(), remote_only), embedded.end()) << remote_only;
  // `shell_open_external_url` is also among the 44 embedded ones, as its grant joins both page
  // kinds. That is why the four lists together hold 44 + 1 + 1 + 2 = 48 entries for 47 commands.
  EXPECT_EQ(commands_granted_to(Pages::main_remote), std::vector<std::string>{"shell_open_external_url"});
  EXPECT_EQ(commands_granted_to(Pages::assist_remote), std::vector<std::string>{"assist_register_pipe"});
  // The pipe command comes before the message command because that is the declaration order;
  // sorted by name they would be the other way round.
  EXPECT_EQ(commands_granted_to(Pages::sns_login_remote), (std::vector<std::string>{"sns_login_pipe", "sns_login_msg"}));
  std::map<std::string, int> sets_of;
  std::vector<std::string> set_names;
  for (const auto& p : declared_permissions()) {
    set_names.push_back(p.name);
    EXPECT_TRUE(p.name.starts_with("allow-")) << p.name;
    // A new key starts at zero, so the value ends as the number of sets that hold the command.
    for (const auto& c : p.commands) ++sets_of[c];
  }
  EXPECT_TRUE(std::is_sorted(set_names.begin(), set_names.end()));
  EXPECT_EQ(set_names.size(), 16u);
  EXPECT_EQ(sets_of.size(), 47u);
  // Together with the size check this shows that the sets divide the commands: each is in exactly
  // one set, with none left over.
  for (const auto& [command, count] : sets_of) EXPECT_EQ(count, 1) << command;
}

TEST(CommandTableExport, NamesTheBodiesThatNoDeclarationKnows) {
  framework::Dispatcher d;
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  EXPECT_TRUE(bodies_without_declaration(d).empty());
  // Registers a body by name alone, bypassing the declarations. This is the reverse of
  // `commands_without_body`: the dispatcher knows a name that the command set does not.
  d.add("stray_command", framework::command::plain([] {}));
  EXPECT_EQ(bodies_without_declaration(d), std::vector<std::string>{"stray_command"});
}

namespace {

// The answer of a plain command with no application argument.
std::pair<bool, std::string> call_plain(const framework::Dispatcher& d, const std::string& name,
                                        nlohmann::json args) {
  // The starting value remains if no answer arrives, so a failed comparison then shows
  // `unanswered` instead of an empty string.
  std::pair<bool, std::string> answer{false, "unanswered"};
  // The responder writes to the local `answer` by reference. That works because a plain command
  // answers before `invoke` returns; a command that answered later would write to a variable that
  // is gone.
  framework::Invocation inv{name, framework::Payload{std::move(args)}, {},
                            framework::Responder([&](bool ok, std::string text) { answer = {ok, std::move(text)}; },
                                                 "dropped")};
  d.invoke(std::move(inv));
  return answer;
}

}  // namespace

TEST(CommandSet, AReplyThatReplacesBadTextWritesAFolderNameThatIsNotUtf8) {
  // A task list must show a task whose folder name is not UTF-8; a record
  // reply written exactly refuses it.
  auto tasks = [](const std::string& path) -> Result<std::vector<DeliveryTask>> {
    // Only the id and the path are set, as the test looks at nothing but how the path is written.
    DeliveryTask task;
    task.task_id = "t1";
    task.install_path = path;
    return std::vector<DeliveryTask>{task};
  };
  const Grant grant{"allow-test"};
  framework::Dispatcher d;
  // Both commands use the same `tasks` body, which returns the bare vector. The wrapper in the
  // declared reply type is their one difference, so any difference in the answers comes from it.
  attach(d, declare<CommandMode::plain, ReplacingBadText<std::vector<DeliveryTask>>>(
                "replacing", grant, framework::command::required<std::string>("path")),
         tasks);
  attach(d, declare<CommandMode::plain, std::vector<DeliveryTask>>("exact", grant,
                                                                   framework::command::required<std::string>("path")),
         tasks);
  // The path is `C:`, a backslash and the byte 0xFF, which cannot occur in valid UTF-8.
  const nlohmann::json bad{{"path", std::string("C:\\\xff")}};
  auto replaced = call_plain(d, "replacing", bad);
  EXPECT_TRUE(replaced.first) << replaced.second;
  // In the JSON text the backslash is doubled by escaping, and the bad byte has become U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_NE(replaced.second.find("\"install_path\":\"C:\\\\\xef\xbf\xbd\""), std::string::npos) << replaced.second;
  auto exact = call_plain(d, "exact", bad);
  EXPECT_FALSE(exact.first);
  // The quotes belong to the expected text, because an error is answered as a JSON string too.
  EXPECT_EQ(exact.second, "\"path contains invalid UTF-8 characters\"");
  const nlohmann::json good{{"path", "C:\\Games"}};
  // Compares the success flag and the text. For valid UTF-8 the replacing writer must change
  // nothing.
  EXPECT_EQ(call_plain(d, "replacing", good), call_plain(d, "exact", good));
}

TEST(CommandSet, ABodyWithNoUseForTheApplicationHandleLeavesItOut) {
  // The declaration still takes the handle first (the table lists it); the
  // body is given the arguments after it, as the dispatcher calls it.
  const auto decl = declare<CommandMode::plain, void>("echo", Grant{"allow-test"}, framework::command::app,
                                                      framework::command::required<std::string>("text"));
  std::vector<std::string> seen;
  // This body omits the handle, so `checked_body` has to wrap it in something that accepts the
  // handle and drops it. The second body takes the full list.
  auto without = declaration_detail::checked_body(decl, [&seen](const std::string& text) -> Status {
    seen.push_back("without " + text);
    return {};
  });
  auto with = declaration_detail::checked_body(decl, [&seen](const framework::App&, const std::string& text) -> Status {
    seen.push_back("with " + text);
    return {};
  });
  // Checks at compile time that the wrapped body accepts the complete declared list as rvalues,
  // even though the lambda inside takes just the string.
  static_assert(std::is_invocable_v<decltype(without)&, framework::App&&, std::string&&>);
  EXPECT_TRUE(without(framework::App{}, std::string("a")));
  EXPECT_TRUE(with(framework::App{}, std::string("b")));
  // The recorded texts show that each body ran once and that the string was not shifted by the
  // dropped handle.
  EXPECT_EQ(seen, (std::vector<std::string>{"without a", "with b"}));
}

// Each event goes out under its declared name, to its declared windows, as the
// record writer's text of its payload.
TEST(Events, AnEventIsSentThroughItsDeclaration) {
  struct Sent {
    std::string event;
    EventTarget target;
    std::string json;
  };
  struct RecordingSink final : EventSink {
    std::vector<Sent> sent;
    Status send(std::string_view event, EventTarget target, std::string json_text) override {
      // The name arrives as a view, so it is copied into a string that outlives the call; the JSON
      // is owned by this function and can be moved.
      sent.push_back({std::string(event), target, std::move(json_text)});
      // An empty status means success, which is what the `ASSERT_TRUE` around each `emit` checks.
      return {};
    }
  } sink;
  DeliveryTask task;
  task.task_id = "t1";
  ASSERT_TRUE(emit(sink, events::delivery_task_progress, task));
  // An event declared without a payload is sent with no value and still writes valid JSON, the
  // text `null`.
  ASSERT_TRUE(emit(sink, events::tray_quit_requested));
  ASSERT_TRUE(emit(sink, events::sns_login_msg_event, std::string("hi")));
  // Fatal, so the indexes below stay in range if an event was not recorded.
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0].event, "delivery:task_progress");
  EXPECT_EQ(sink.sent[0].target, EventTarget::main_else_all);
  // Compared with the record writer's own output, so a change to the fields of `DeliveryTask` does
  // not break this test.
  EXPECT_EQ(sink.sent[0].json, write_json(task));
  EXPECT_EQ(sink.sent[1].event, "vornw:tray-quit-requested");
  EXPECT_EQ(sink.sent[1].target, EventTarget::main);
  EXPECT_EQ(sink.sent[1].json, "null");
  // A string payload is written as a JSON string, with its quotes, not as bare text.
  EXPECT_EQ(sink.sent[2].json, "\"hi\"");
}
