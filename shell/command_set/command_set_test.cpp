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
    if (c.mode != CommandMode::plain) async.push_back(c.name);
    if (c.mode == CommandMode::blocking) prefixes[c.name] = c.failure_prefix;
  }
  EXPECT_EQ(names.size(), 47u);
  EXPECT_EQ(async.size(), 10u);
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
  ASSERT_NE(list_games, nullptr);
  EXPECT_FALSE(list_games->array_form) << "read from an object only";
  EXPECT_EQ(list_games->group_from, 2u);
  const auto* launch = record_named(catalog, "LaunchGameRequest");
  ASSERT_NE(launch, nullptr);
  EXPECT_TRUE(launch->array_form);
  for (const auto& f : launch->fields) {
    if (f.kind == "LegacyLaunchContext" || f.kind == "LaunchTrackContext") {
      EXPECT_NE(record_named(catalog, f.kind), nullptr) << "nested record " << f.kind;
    }
  }
  const auto* clear = record_named(catalog, "LegacyClearAndRedownloadRequest");
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->fields.front().presence, "default");
  const auto* log = record_named(catalog, "WriteDiagnosticLogRequest");
  ASSERT_NE(log, nullptr);
  std::vector<std::string> fields;
  for (const auto& f : log->fields) fields.push_back(f.key + ":" + f.kind + ":" + f.presence);
  EXPECT_EQ(fields, (std::vector<std::string>{"level:DiagnosticLogLevel:optional", "category:text:required",
                                              "message:text:required", "details:json:optional"}));
  EXPECT_TRUE(catalog.has_enum("DiagnosticLogLevel"));
  EXPECT_TRUE(catalog.has_enum("DeliveryTaskStatus")) << "reached through a list";
}

TEST(CommandSet, ADeclaredCommandTakesItsBodyWithTheDeclaredArguments) {
  framework::Dispatcher d;
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  EXPECT_TRUE(d.contains("shell_open_external_url"));
  EXPECT_FALSE(d.contains("device_id_get"));
}

TEST(CommandTableExport, NamesTheDeclaredCommandsWithoutABody) {
  framework::Dispatcher d;
  const auto all = commands_without_body(d);
  EXPECT_EQ(all.size(), 47u);
  EXPECT_NE(std::find(all.begin(), all.end(), "shell_open_external_url"), all.end());
  attach(d, commands::shell_open_external_url(), [](const std::string&) -> Status { return {}; });
  const auto rest = commands_without_body(d);
  EXPECT_EQ(rest.size(), 46u);
  EXPECT_EQ(std::find(rest.begin(), rest.end(), "shell_open_external_url"), rest.end());
}

TEST(CommandTableExport, RefusesAGrantThatNoDeclarationKnows) {
  framework::AppConfig config;
  config.capabilities = {{"main-embedded", {"main"}, {"vornw://localhost"}, {"source_config_get", "event|listen"}},
                         {"typo", {"main"}, {"https://a.example"}, {"source_config_got"}}};
  auto table = command_table_json(config, framework::Dispatcher{});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "capability typo grants source_config_got, which no declaration or operation knows");
  config.capabilities.pop_back();
  table = command_table_json(config, framework::Dispatcher{});
  ASSERT_TRUE(table) << table.error();
  const auto& row = (*table)["access"][0];
  EXPECT_EQ(row["commands"], nlohmann::ordered_json::array({"source_config_get"}));
  EXPECT_EQ(row["listen"], true);
  EXPECT_EQ(row["unlisten"], false);
  EXPECT_EQ((*table)["commands"].size(), 47u);
  EXPECT_EQ((*table)["commands"]["source_config_get"]["hasBody"], false);
}
