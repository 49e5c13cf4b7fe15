// The game client's arguments built from the legacy launch context, and the
// context's log summary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/records/launch_records.h"

namespace vornw {
namespace {

using Args = std::vector<std::string>;

LegacyLaunchContext with_token(std::uint32_t index) {
  LegacyLaunchContext c;
  c.token = "tok";
  c.server_index = index;
  return c;
}

TEST(LaunchArguments, FillTakesPlaceholdersFromTheTemplateOnly) {
  EXPECT_EQ(fill_param_format("%s-%s-%s", {"a%s", "b"}), "a%s-b-%s");
  EXPECT_EQ(fill_param_format("%s", {"x", "y"}), "x");
  EXPECT_EQ(fill_param_format("%d %%s", {"v"}), "%d %v");
}

TEST(LaunchArguments, TemplateAndVornLoginForms) {
  // Token, index 4, nothing else: the default template and the three tails.
  EXPECT_EQ(legacy_launch_arguments(with_token(4), std::nullopt),
            (Args{"LauncherShellExecuteGame", "HOST=30", "PARAM1=tok", "SERVER=4", "EXECBY=VORNNET", "NETBAR=",
                  "WORLDGUID=-1"}));

  // No arguments without a context, a token or an index.
  EXPECT_EQ(legacy_launch_arguments(std::nullopt, std::nullopt), Args{});
  LegacyLaunchContext no_index = with_token(4);
  no_index.server_index.reset();
  EXPECT_EQ(legacy_launch_arguments(no_index, std::nullopt), Args{});
  LegacyLaunchContext empty_token = with_token(4);
  empty_token.token = "";
  EXPECT_EQ(legacy_launch_arguments(empty_token, std::nullopt), Args{});

  LegacyLaunchContext vorn = with_token(2);
  vorn.source_type = "VornLogin";
  vorn.server_guid = "g-1";
  vorn.netbar = "0";
  EXPECT_EQ(legacy_launch_arguments(vorn, 5000), (Args{"tok", "PARAM3=g-1", "NETBAR=0"}));
  vorn.source_type = "vornlogin";  // compared exactly: the template form
  EXPECT_EQ(legacy_launch_arguments(vorn, 5000).front(), "LauncherShellExecuteGame");

  // A template that already starts with the word (any ASCII case) is not given it twice;
  // host "VornLogin" drops EXECBY; left-over placeholders stay, left-over values are dropped.
  LegacyLaunchContext own = with_token(1);
  own.param_format = "launchershellexecutegame %s|%s %s %s";
  own.host = "VornLogin";
  own.server_guid = "g";
  EXPECT_EQ(legacy_launch_arguments(own, std::nullopt),
            (Args{"launchershellexecutegame", "VornLogin|tok", "1", "%s", "NETBAR=", "WORLDGUID=g"}));
  own.param_format = "A=%s";
  EXPECT_EQ(legacy_launch_arguments(own, std::nullopt),
            (Args{"LauncherShellExecuteGame", "A=VornLogin", "NETBAR=", "WORLDGUID=g"}));

  // A value holding "%s" is not filled in itself.
  LegacyLaunchContext tricky = with_token(7);
  tricky.token = "%s";
  EXPECT_EQ(legacy_launch_arguments(tricky, std::nullopt),
            (Args{"LauncherShellExecuteGame", "HOST=30", "PARAM1=%s", "SERVER=7", "EXECBY=VORNNET", "NETBAR=",
                  "WORLDGUID=-1"}));
}

TEST(LaunchArguments, HostThirtySixTakesPortThenGuid) {
  struct Case {
    const char* source_type;
    std::optional<std::string> port;
    std::optional<std::uint16_t> partner_port;
    const char* third;
  };
  const Case cases[] = {
      {"Pebble", "11", 84, "84"},
      {"Pebble", "11", 0, "11"},  // no SDK port open: the request's port
      {"Pebble", std::nullopt, 0, "0"},
      {"Pebble", "11", std::nullopt, "11"},
      {"Other", "11", 84, "11"},
      {"Other", std::nullopt, 84, "0"},
      {"pebble", "11", 84, "11"},  // the source type is compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source_type) + " " + c.third);
    LegacyLaunchContext ctx = with_token(3);
    ctx.host = "36";
    ctx.source_type = c.source_type;
    ctx.port = c.port;
    ctx.server_guid = "g-7";
    ctx.param_format = "HOST=%s PARAM1=%s PORT=%s GUID=%s";
    EXPECT_EQ(legacy_launch_arguments(ctx, c.partner_port),
              (Args{"LauncherShellExecuteGame", "HOST=36", "PARAM1=tok", std::string("PORT=") + c.third, "GUID=g-7",
                    "NETBAR=", "WORLDGUID=g-7"}));  // no EXECBY for host 36
  }
  // Three placeholders drop the guid: the index is not among the four values.
  LegacyLaunchContext three = with_token(3);
  three.host = "36";
  three.server_guid = "g-7";
  EXPECT_EQ(legacy_launch_arguments(three, std::nullopt),
            (Args{"LauncherShellExecuteGame", "HOST=36", "PARAM1=tok", "SERVER=0", "NETBAR=", "WORLDGUID=g-7"}));
  // "Pebble" always comes with the word first, even when the template has it.
  LegacyLaunchContext pebble = with_token(3);
  pebble.source_type = "Pebble";
  pebble.param_format = "LauncherShellExecuteGame %s";
  EXPECT_EQ(legacy_launch_arguments(pebble, std::nullopt),
            (Args{"LauncherShellExecuteGame", "LauncherShellExecuteGame", "30", "EXECBY=VORNNET", "NETBAR=",
                  "WORLDGUID=-1"}));
}

TEST(LaunchArguments, OnlyPebbleItselfPutsTheWordFirstTwice) {
  for (const char* source_type : {"pebble", "PEBBLE", "Pebble "}) {
    SCOPED_TRACE(source_type);
    LegacyLaunchContext ctx = with_token(3);
    ctx.source_type = source_type;
    ctx.param_format = "LauncherShellExecuteGame %s";
    EXPECT_EQ(legacy_launch_arguments(ctx, std::nullopt),
              (Args{"LauncherShellExecuteGame", "30", "EXECBY=VORNNET", "NETBAR=", "WORLDGUID=-1"}));
  }
}

TEST(LaunchArguments, TemplateWordsSplitAtEveryWhiteSpace) {
  struct Case {
    const char* format;
    Args words;
  };
  const Case cases[] = {
      {"HOST=%s\tPARAM1=%s\nSERVER=%s", {"HOST=30", "PARAM1=tok", "SERVER=3"}},
      {"  HOST=%s \r\n PARAM1=%s\t\tSERVER=%s\n", {"HOST=30", "PARAM1=tok", "SERVER=3"}},
      {"launchershellexecutegame\tHOST=%s", {"launchershellexecutegame", "HOST=30"}},
      {"HOST=%s\u3000PARAM1=%s\u00a0SERVER=%s", {"HOST=30", "PARAM1=tok", "SERVER=3"}},
      {"HOST=%s\u2028PARAM1=%s\u200bSERVER=%s", {"HOST=30", "PARAM1=tok\u200bSERVER=3"}},  // U+200B is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    LegacyLaunchContext ctx = with_token(3);
    ctx.token = "tok";
    ctx.param_format = c.format;
    Args expected = c.words;
    if (expected.front() != "launchershellexecutegame") expected.insert(expected.begin(), "LauncherShellExecuteGame");
    expected.insert(expected.end(), {"EXECBY=VORNNET", "NETBAR=", "WORLDGUID=-1"});
    EXPECT_EQ(legacy_launch_arguments(ctx, std::nullopt), expected);
  }
}

TEST(LaunchArguments, SummaryNeverShowsTheToken) {
  EXPECT_TRUE(legacy_launch_context_summary(std::nullopt).is_null());
  LegacyLaunchContext ctx = with_token(4);
  ctx.token = "secret-ticket";
  ctx.port = "0";
  EXPECT_EQ(write_json_value(legacy_launch_context_summary(ctx)),
            R"({"exec_ext":null,"has_token":true,"host":null,"port":"0","server_guid":null,"server_index":4,)"
            R"("server_name":null,"source_type":null})");
  ctx.token = "";
  EXPECT_EQ(legacy_launch_context_summary(ctx)["has_token"], false);
}

}  // namespace
}  // namespace vornw
