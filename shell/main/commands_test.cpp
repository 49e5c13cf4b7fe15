/*
 * Calls the shell's commands by name, as a page would, and compares the replies as JSON text. The
 * fixture pairs the full dispatcher with a headless application and a sandbox; its run() sends one
 * invocation and waits for the answer. A returned string therefore carries its own quotes in the
 * expected text, and a command with nothing to return answers null. The tests cover refused
 * arguments, exact name matching, the completeness of the table and the written form of replies
 * from several modules.
 */
#include "shell/main/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_set/table_export.h"
#include "shell/game_update/game_update_state.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/linknode/linknode.h"
#include "shell/main/navigation.h"

using namespace std::chrono_literals;
using namespace vornw;
using framework::Json;
using framework::Payload;

namespace {

// The text is the raw JSON reply, for a success and for a refusal alike; ok tells the two apart.
struct Answer {
  bool ok = false;
  std::string text;
};

// The shell's command table against a headless application: no display, no
// windows, so window commands meet "missing main window".
class CommandsTest : public ::testing::Test {
 protected:
  // The fixture's members exist before this runs, so the sandbox is already in place when the
  // application is built. embed_ is handed over as a shared pointer, which lets a test read the
  // very flag that the command sets.
  void SetUp() override {
    shell::set_debug_switch_for_testing(false);
    framework::Builder builder;
    builder.manage(std::make_shared<shell::LegacyRuntimeState>());
    builder.manage(std::make_shared<shell::GameUpdateState>());
    builder.manage(embed_);
    app_ = *builder.build_headless_for_testing();
  }
  void TearDown() override { shell::set_debug_switch_for_testing(std::nullopt); }

  // Returns nullopt only when the dispatcher does not know the name; a refusal by a known command
  // is an Answer with ok false. The promise is shared with the callback, so a reply that comes
  // after the wait has ended still finds it alive.
  std::optional<Answer> run(const std::string& name, Payload payload = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    framework::Responder responder([promise](bool ok, std::string text) { promise->set_value({ok, text}); },
                                   "Command was dropped");
    framework::Invocation inv{name, std::move(payload),
                              app_.caller_for_testing("main", "vornw://localhost/index.html", true), responder};
    if (!commands_.invoke(std::move(inv))) return std::nullopt;
    // This text is not JSON, so a command that never answers fails the comparison instead of
    // blocking the test run.
    if (future.wait_for(5s) != std::future_status::ready) return Answer{false, "<no answer>"};
    return future.get();
  }

  std::shared_ptr<shell::EmbedInteractiveState> embed_ = std::make_shared<shell::EmbedInteractiveState>();
  framework::Dispatcher commands_ = shell::shell_commands();
  framework::App app_;
  vornw::testing::Sandbox sandbox_;
};

// Wraps a JSON payload; the tests for raw bytes build their Payload from a byte vector instead.
Payload json(Json value) { return Payload{std::move(value)}; }

}  // namespace

TEST_F(CommandsTest, ArgumentsAndRejections) {
  struct Case {
    const char* name;
    Json payload;
    bool ok;
    std::string text;
  };
  // The cases go from the outside in: a missing key, a wrong type, then arguments that decode but
  // are refused by the body. Both spellings of the login profile give the same answer, since
  // without a window the profile makes no difference. The URL of two blanks counts as empty, and
  // the ftp address is refused by its scheme.
  const std::vector<Case> cases = {
      {"apply_main_window_profile", Json::object(), false,
       "\"invalid args `profile` for command `apply_main_window_profile`: command apply_main_window_profile "
       "missing required key profile\""},
      {"apply_main_window_profile", {{"profile", 5}}, false,
       "\"invalid args `profile` for command `apply_main_window_profile`: invalid type: integer `5`, expected a "
       "string\""},
      {"apply_main_window_profile", {{"profile", "login"}}, false, "\"missing main window\""},
      {"apply_main_window_profile", {{"profile", "Login"}}, false, "\"missing main window\""},
      {"shell_open_external_url", {{"url", "  "}}, false, "\"链接地址为空。\""},
      {"shell_open_external_url", {{"url", "ftp://down.vornw.com/"}}, false, "\"不支持的链接协议: ftp\""},
      {"diagnostics_write_log", {{"request", {{"category", "x"}}}}, false,
       "\"invalid args `request` for command `diagnostics_write_log`: missing field `message`\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload.dump());
    auto answer = run(c.name, json(c.payload));
    // Without this check a name missing from the table would make the next lines read an empty
    // optional.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->text, c.text);
  }
}

// The names differ from real ones by a capital letter, a trailing blank or a missing ending. They
// must not be found at all, which is why nullopt is expected and not an error reply.
TEST_F(CommandsTest, NamesAreMatchedExactly) {
  for (const char* name : {"Apply_main_window_profile", "tray_quit_application ", "shell_open_external", "Delivery_task_list"})
    EXPECT_FALSE(run(name).has_value()) << name;
}

// Comparing with an empty list, not just checking a count, makes a failure print the names that
// lack a body.
TEST(ShellCommands, EveryDeclaredCommandHasItsBody) {
  EXPECT_EQ(vornw::shell::commands_without_body(vornw::shell::shell_commands()), std::vector<std::string>{});
}

TEST_F(CommandsTest, EmbedInteractiveAcceptsAnyPayloadAndStaysSet) {
  // Three raw bytes are no JSON arguments at all, yet the command succeeds because its body takes
  // only the managed state. The second call sends an unknown key and must leave the flag set.
  auto first = run("platform_mark_embed_interactive", Payload{std::vector<std::uint8_t>{1, 2, 3}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->text, "null");
  EXPECT_TRUE(embed_->interactive.load());
  EXPECT_EQ(run("platform_mark_embed_interactive", json({{"anything", true}}))->text, "null");
  EXPECT_TRUE(embed_->interactive.load());
}

TEST_F(CommandsTest, ShellHostRepliesInTheirWrittenForms) {
  // The reply drops the "vornw-" prefix and lowers the capitals, leaving the 32 hex digits.
  auto id = run("device_id_get", json({{"candidate", "vornw-0123456789ABCDEF0123456789abcdef"}}));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->ok) << id->text;
  EXPECT_EQ(id->text, "\"0123456789abcdef0123456789abcdef\"");

  auto source = run("source_config_get", Payload{std::vector<std::uint8_t>{7}});
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->ok) << source->text;
  // ordered_json keeps the keys in the order of the text, so the comparison below checks the order
  // of the fields as well as their names.
  const auto config = nlohmann::ordered_json::parse(source->text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exists", "path", "inner_source", "ct", "co", "source_type", "app_key",
                                            "union_id", "login_type", "param_format", "custom_url",
                                            "custom_main_url", "source_name", "netbar"}));
  // Even when no source file exists the reply has its full set of keys, and inner_source still has
  // a value.
  EXPECT_EQ(config["exists"], false);
  EXPECT_EQ(config["inner_source"], "vorn");

  // The order matters: the first read must come before the mark, since the mark turns the answer
  // from true to false.
  EXPECT_EQ(run("platform_local_legacy_scan_state")->text, "{\"should_run_initial_scan\":true}");
  EXPECT_EQ(run("platform_local_mark_legacy_scan_done")->text, "null");
  EXPECT_EQ(run("platform_local_legacy_scan_state")->text, "{\"should_run_initial_scan\":false}");

  // A category of blanks becomes "platform" and an absent level becomes "info". Absent details are
  // left out of the entry, not written as null.
  auto entry = run("diagnostics_write_log", json({{"request", {{"category", "  "}, {"message", "hello"}}}}));
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->ok) << entry->text;
  const auto logged = nlohmann::ordered_json::parse(entry->text);
  EXPECT_EQ(logged["level"], "info");
  EXPECT_EQ(logged["category"], "platform");
  EXPECT_EQ(logged["message"], "hello");
  EXPECT_FALSE(logged.contains("details"));

  auto info = run("diagnostics_log_file_info");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->ok) << info->text;
  const auto files = Json::parse(info->text);
  EXPECT_EQ(files["directory_path"], (sandbox_.program() / "log").string());
}

// The catalog's and the install folder's commands reach their bodies with
// the application's settings: answers that do not depend on the machine.
TEST_F(CommandsTest, CatalogAndInstallFolderCommandsAreInTheTable) {
  // The list is empty, but the requested page 2 and size 5 come back unchanged.
  EXPECT_EQ(run("catalog_games_list", json({{"request", {{"keyword", "83"}, {"page", 2}, {"page_size", 5}}}}))->text,
            R"({"items":[],"total":0,"page":2,"page_size":5})");
  EXPECT_EQ(run("catalog_games_detail", json({{"request", {{"game_id", "83"}}}}))->text,
            "\"暂不支持读取游戏 83 的本地详情\"");
  // Here the request is a list instead of an object. Its first element is taken as the game id, as
  // the 81 in both answers shows.
  EXPECT_EQ(run("catalog_servers_list", json({{"request", {"81"}}}))->text, "\"暂不支持读取游戏 81 的旧版区服列表\"");
  EXPECT_EQ(run("catalog_servers_select", json({{"request", {"81", "S1"}}}))->text, "\"暂不支持选择游戏 81 的旧版区服\"");
  EXPECT_EQ(run("legacy_install_set", json({{"request", {{"game_id", "83"}, {"install_path", "/x"}}}}))->text,
            "\"暂不支持设置游戏 83 的安装目录\"");
  auto scan = run("legacy_install_scan", json({{"deepScan", "yes"}}));
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->ok);
  // Only the beginning is compared, so the wording of the type error may change without breaking
  // this test.
  EXPECT_TRUE(scan->text.starts_with("\"invalid args `deepScan` for command `legacy_install_scan`: ")) << scan->text;
}

TEST_F(CommandsTest, GameRuntimeCommandsAreInTheTable) {
  // Game 82 is known and reports idle before anything was started, while game 1 is refused by name
  // in the calls below.
  EXPECT_EQ(run("runtime_process_get", json({{"request", {{"game_id", "82"}}}}))->text,
            R"({"game_id":"82","status":"idle","runtime_channel":"legacy-shell"})");
  EXPECT_EQ(run("runtime_prepare_update", json({{"request", {{"game_id", "1"}}}}))->text, "\"暂不支持更新游戏 1\"");
  EXPECT_EQ(run("runtime_launch_game", json({{"request", {{"game_id", "1"}, {"account_id", "a"}}}}))->text,
            "\"暂不支持真实启动游戏 1\"");
  auto not_found = run("runtime_prepare_update", json({{"request", {{"game_id", "82"}}}}));
  ASSERT_TRUE(not_found);
  EXPECT_FALSE(not_found->ok);
  EXPECT_TRUE(not_found->text.starts_with("\"未找到 Ardent 英雄客户端，无法后台更新游戏。")) << not_found->text;
  // Cancelling when no update runs is a success, not an error.
  EXPECT_EQ(run("game_update_cancel", json({{"request", {{"game_id", "82"}}}}))->text, "null");
  // Only the presence of this command is checked; it is not run.
  EXPECT_TRUE(commands_.contains("game_update_check"));
}
