/*
 * Checks read_source_config and derive_source_channel, mostly through files written into a
 * sandbox's program folder. The fixture puts the log writer and the debug switch into a known
 * state around each test. A test that looks at log entries calls log_on before it reads the
 * configuration, then log_lines, which parses the log file as one JSON value per line.
 */
#include "shell/source_config/source_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/code_page.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_paths/unprivileged_for_testing.h"
#include "shell/linknode/linknode.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Sandbox;

class SourceConfigTest : public ::testing::Test {
 protected:
  // The writer and the switch are shared by the whole test program, so each test starts with a
  // fresh writer and the switch off.
  void SetUp() override {
    reset_log_writer_for_testing();
    set_debug_switch_for_testing(false);
  }
  void TearDown() override {
    set_debug_switch_for_testing(std::nullopt);
    reset_log_writer_for_testing();
  }
  // The log lines written so far (the log switched on into the sandbox).
  std::vector<json> log_lines() {
    std::vector<json> out;
    auto file = current_log_file_path();
    // Without a log file the list is empty, and the callers' size assertions fail before an entry
    // is indexed.
    if (!file) return out;
    std::istringstream in(Sandbox::read(*file));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Must come before the configuration is read, as SetUp has switched the log off.
  void log_on() {
    ::setenv("VORNW_LOG_DIR", (box_.root() / "logs").c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  Sandbox box_;
};

// The path is filled in even when no file is there. Fields with a default text are checked one by
// one, and the loop covers those that start empty.
TEST_F(SourceConfigTest, NoFileGivesDefaults) {
  auto config = read_source_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->exists);
  EXPECT_EQ(config->path, (box_.program() / "source.cfg").string());
  EXPECT_EQ(config->inner_source, "vorn");
  EXPECT_EQ(config->ct, "platform");
  EXPECT_EQ(config->co, "893761");
  EXPECT_EQ(config->login_type, "30");
  EXPECT_EQ(config->param_format, "HOST=%s PARAM1=%s SERVER=%s");
  EXPECT_EQ(config->source_name, "VORN");
  EXPECT_EQ(config->netbar, "0");
  for (const auto* field : {&config->source_type, &config->app_key, &config->union_id, &config->custom_url,
                            &config->custom_main_url}) {
    EXPECT_EQ(*field, "");
  }

  fs::create_directories(box_.program() / "source.cfg");  // a folder in its place
  // A folder is no regular file, so it is treated as absent and never read.
  EXPECT_FALSE(read_source_config().value().exists);
}

TEST_F(SourceConfigTest, ValuesReadFromUtf8WithBomAndGbk) {
  // The file opens with a byte order mark, writes the section name in lower case and puts spaces
  // around one `=`. CO is left out and so keeps its default, and ParamFormat shows that a line is
  // split at its first `=` only.
  box_.write("program/source.cfg",
             "\xEF\xBB\xBF[source]\r\nInnerSource = inner\r\nct=net\r\nSourceType=VornLogin\r\nAppKey=k\r\n"
             "UnionId=u\r\nLoginType=\r\nParamFormat=A=%s\r\nCustomUrl=http://127.0.0.1/c\r\n"
             "CustomMainUrl=http://127.0.0.1/m\r\n");
  auto config = read_source_config().value();
  EXPECT_TRUE(config.exists);
  EXPECT_EQ(config.inner_source, "inner");
  EXPECT_EQ(config.ct, "net");
  EXPECT_EQ(config.co, "893761");
  EXPECT_EQ(config.source_type, "VornLogin");
  EXPECT_EQ(config.app_key, "k");
  EXPECT_EQ(config.union_id, "u");
  EXPECT_EQ(config.login_type, "30");  // an empty value keeps the default
  EXPECT_EQ(config.param_format, "A=%s");
  EXPECT_EQ(config.custom_url, "http://127.0.0.1/c");
  EXPECT_EQ(config.custom_main_url, "http://127.0.0.1/m");

  // Code page 936 is GBK. The bytes C7 FE are not valid UTF-8, so the text can only come out right
  // by way of the code page.
  platform::set_ansi_code_page_for_testing(936);
  box_.write("program/source.cfg", "[Source]\r\nSourceType=\xC7\xFE\xB5\xC0\r\n");  // "渠道" in GBK
  EXPECT_EQ(read_source_config().value().source_type, "渠道");
}

// Each row pairs a login type with a code to show which of them decides. In the last one "31 "
// with its trailing space matches no row, and 893761 has none either, so VORN stays.
TEST_F(SourceConfigTest, ChannelNameAndNetbar) {
  struct Case {
    const char* name;
    std::string login_type, co;
    const char* source_name;
    const char* netbar;
  };
  const Case cases[] = {
      {"defaults", "30", "893761", "VORN", "0"},
      {"net-bar login type", "31", "893761", "WB", "WB"},
      {"other net-bar login type", "32", "893762", "SL", "SL"},
      {"login type that is no net bar", "40", "893761", "PEBBLE", "0"},
      {"channel code", "30", "893762", "VORN-WEB", "0"},
      {"five-digit code", "30", "89376", "VORN", "0"},
      {"login type beats code", "41", "893762", "VORNLOGIN", "0"},
      {"login type compared whole", "31 ", "893761", "VORN", "0"},
  };
  for (const auto& c : cases) {
    SourceConfig config;
    // Set by hand because no file is read here, and without it `netbar` would be "0" in every row.
    config.exists = true;
    config.login_type = c.login_type;
    config.co = c.co;
    derive_source_channel(config);
    EXPECT_EQ(config.source_name, c.source_name) << c.name;
    EXPECT_EQ(config.netbar, c.netbar) << c.name;
  }
  SourceConfig absent;
  absent.login_type = "31";
  derive_source_channel(absent);
  EXPECT_EQ(absent.netbar, "0");  // only a file that exists names a net bar

  // The same rule by way of a file: login type 31 decides, and the five-digit code is not looked
  // at.
  box_.write("program/source.cfg", "[Source]\nLoginType=31\nCO=12345\n");
  auto config = read_source_config().value();
  EXPECT_EQ(config.source_name, "WB");
  EXPECT_EQ(config.netbar, "WB");
}

TEST_F(SourceConfigTest, InfoEntryLeavesSecretsOut) {
  log_on();
  box_.write("program/source.cfg", "[Source]\nAppKey=secret-key\nUnionId=secret-union\nCustomUrl=http://x\n");
  ASSERT_TRUE(read_source_config());
  auto lines = log_lines();
  // A plain read without a file error writes a single entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["category"], "source.config");
  EXPECT_EQ(lines[0]["message"], "source.cfg 渠道配置已解析。");
  const json& details = lines[0]["details"];
  EXPECT_EQ(details["has_app_key"], true);
  EXPECT_EQ(details["has_union_id"], true);
  EXPECT_EQ(details["has_custom_url"], true);
  EXPECT_EQ(details["has_custom_main_url"], false);
  EXPECT_EQ(details["exists"], true);
  EXPECT_EQ(details["co"], "893761");
  // Nine values and four has_ flags; a field added to the summary fails here until the count is
  // raised.
  EXPECT_EQ(details.size(), 13u);
  // Searches the whole entry as text, so a value turning up under some other field is caught too.
  EXPECT_EQ(lines[0].dump().find("secret"), std::string::npos);
}

// With mode 0000 the file can still be seen but not opened, which is the case where `exists` is
// true and the values are defaults.
TEST_F(SourceConfigTest, UnreadableFileGivesDefaultsAndWarning) {
  log_on();
  fs::path file = box_.write("program/source.cfg", "[Source]\nCO=893762\n");
  ::chmod(file.c_str(), 0000);
  // Root may read a file whatever its mode, so the call runs without privileges. The outcome comes
  // back as one string made of the exists flag and the code.
  std::string text = ::vornw::testing::run_unprivileged_for_testing([] {
    auto config = read_source_config();
    if (!config) return config.error();
    return std::string(config->exists ? "exists " : "missing ") + config->co;
  });
  // The file says 893762; the default 893761 shows that nothing of it was used.
  EXPECT_EQ(text, "exists 893761");
  auto lines = log_lines();
  // The warning comes first, then the usual info entry, because a failed read goes on to the
  // derivation.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_EQ(lines[0]["message"], "读取 source.cfg 失败，已按旧版默认渠道继续启动。");
  EXPECT_EQ(lines[0]["details"]["path"], file.string());
  EXPECT_TRUE(lines[0]["details"]["error"].get<std::string>().starts_with("读取渠道配置失败 " + file.string() + ": "));
  EXPECT_EQ(lines[1]["message"], "source.cfg 渠道配置已解析。");
}

}  // namespace
}  // namespace vornw::shell
