/*
 * Checks the printed blueprint twice: as raw text for the heading, the indentation and the
 * unescaped UTF-8, and as parsed JSON for key order and values. Parsing uses ordered_json, which
 * keeps keys as they were written; the default json type sorts them and would hide a wrong order.
 * The expected values are spelled out here again, so changing one of them in the blueprint means
 * changing it here too.
 */
#include "shell/bootstrap/blueprint.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using namespace vornw::shell;
using Json = nlohmann::ordered_json;

namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

TEST(Blueprint, DebugSwitchOffPrintsNothing) {
  std::ostringstream out;
  log_desktop_shell_blueprint(false, out);
  EXPECT_EQ(out.str(), "");
}

TEST(Blueprint, PrintsIndentedJsonWithKeysInDeclarationOrder) {
  std::ostringstream out;
  log_desktop_shell_blueprint(true, out);
  const std::string text = out.str();
  const std::string head = "desktop shell blueprint initialized:\n";
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  ASSERT_EQ(text.rfind(head, 0), 0u);
  ASSERT_EQ(text.back(), '\n');
  // Cuts off the heading and the one closing line feed. The two assertions above make sure both
  // are there, without which the subtraction could wrap or drop a character of the JSON.
  const std::string json_text = text.substr(head.size(), text.size() - head.size() - 1);
  EXPECT_EQ(json_text.rfind("{\n  \"window\": {\n    \"label\": \"main\",\n    \"title\": \"VornW Platform Next\",", 0), 0u);
  EXPECT_NE(json_text.find("\n    \"tooltip\": \"Ardent英雄\",\n"), std::string::npos) << "UTF-8 written as it is";
  // The text must end in an unindented brace, which shows that the line feed just removed came
  // from the printing function and not from the JSON.
  EXPECT_EQ(json_text.substr(json_text.size() - 2), "\n}");

  const Json json = Json::parse(json_text);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"window", "tray", "menu", "lifecycle", "single_instance",
                                                     "commands", "initial_state"}));
  EXPECT_EQ(keys_of(json["window"]), (std::vector<std::string>{"label", "title", "route", "width", "height",
                                                               "min_width", "min_height", "visible", "resizable"}));
  EXPECT_EQ(json["window"]["width"], 1440);
  EXPECT_EQ(json["window"]["height"], 960);
  EXPECT_EQ(keys_of(json["initial_state"]),
            (std::vector<std::string>{"phase", "main_window_visible", "tray_ready", "single_instance_guarded"}));
  EXPECT_EQ(json["initial_state"]["phase"], "booting");
  EXPECT_EQ(json["initial_state"]["tray_ready"], false);

  // Equality of ordered_json objects also depends on key order, so the literals here and below
  // have to list their keys in declaration order.
  EXPECT_EQ(json["tray"]["menu_items"],
            Json::parse(R"([{"id":"show-main-window","title":"显示主窗口","action":"show_main_window"},
                           {"id":"quit-application","title":"退出","action":"quit_application"}])"));
  EXPECT_EQ(json["lifecycle"]["stages"],
            Json::parse(R"(["single_instance_check","initialize_window","bind_menu_and_tray",
                           "restore_local_state","connect_agent","fetch_remote_guards","emit_shell_ready"])"));
  EXPECT_EQ(json["menu"][1]["items"][1], Json::parse(R"({"id":"menu-about","title":"关于","route":"/settings/about"})"));
  EXPECT_EQ(json["single_instance"],
            Json::parse(R"({"enabled":true,"focus_existing_window":true,"restore_existing_window":true,"reopen_route":"/home"})"));

  std::vector<std::string> names;
  for (const auto& command : json["commands"]) {
    EXPECT_EQ(keys_of(command), (std::vector<std::string>{"name", "scope"}));
    names.push_back(command["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "auth.login.password", "auth.login.phone", "catalog.games.list", "catalog.servers.list",
                       "catalog.servers.select", "delivery.task.create", "game_update.check", "game_update.cancel",
                       "runtime.launch", "runtime.process.get", "platform.settings.basic.get", "telemetry.init",
                       "telemetry.login", "telemetry.track", "telemetry.account_properties.set",
                       "telemetry.super_properties.set", "telemetry.flush"}));
  // Index 6 counts from 0 and is game_update.check in the list above.
  EXPECT_EQ(json["commands"][6]["scope"], "game_update");
}
