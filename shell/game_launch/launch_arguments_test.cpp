// The login file copy and the logged launch arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "shell/game_launch/launch_arguments.h"
#include "testkit/support/game_runtime/runtime_test_support.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = runtime_testing;
using nlohmann::json;

LaunchGameRequest request_with(LegacyLaunchContext legacy) {
  LaunchGameRequest r;
  r.game_id = "82";
  r.account_id = "acc";
  r.legacy = std::move(legacy);
  return r;
}

// Runs build_launch_arguments against a sandboxed log, so a test can compare the returned
// arguments with what was written about them.
class LaunchArgumentsLog : public ::testing::Test {
 protected:
  // Takes the newest entry, since a test may build arguments several times. With no entry it
  // records a failure and returns null, because back() on an empty list would be undefined.
  json last_args_details() {
    auto entries = sandbox_.entries("runtime.launch.args");
    EXPECT_FALSE(entries.empty());
    return entries.empty() ? json() : entries.back()["details"];
  }
  rt::LoggedSandbox sandbox_;
};

// Each case logs one entry and checks the token's shape before and after the prefix is removed,
// then that the token appears in the returned arguments but not in the logged ones.
TEST_F(LaunchArgumentsLog, DetailsDescribeTheTokenAndMaskIt) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string token;
    bool hex32, uid, pipes;
    std::size_t effective_length;
    bool effective_hex32;
  };
  // Exactly 32 characters (16 + 6 + 10) in mixed case, so the hex test has to accept upper case as
  // well.
  const std::string hex = "0123456789abcdefABCDEF0123456789";
  // The first two "77_" rows differ only in host: length 35 stays 35 for "30" but becomes 32, and
  // hex, for "36". An underscore at either end is no separator, so those tokens keep all 33
  // characters. The last row has the right length, 32, but its "g" is not hex.
  const Case cases[] = {
      {"hex token", std::nullopt, hex, true, false, false, 32, true},
      {"uid prefix, host 30", "30", "77_" + hex, false, true, false, 35, false},
      {"uid prefix, host 36", "36", "77_" + hex, false, true, false, 32, true},
      {"leading underscore", "36", "_" + hex, false, false, false, 33, false},
      {"trailing underscore", "36", hex + "_", false, false, false, 33, false},
      {"pipe fields", std::nullopt, "a|b|c|d|e", false, false, true, 9, false},
      {"33 hex characters", std::nullopt, hex + "0", false, false, false, 33, false},
      {"a non-hex character", std::nullopt, "g" + hex.substr(1), false, false, false, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyLaunchContext ctx;
    ctx.server_index = 5;
    ctx.host = c.host;
    ctx.token = c.token;
    const auto args = build_launch_arguments(request_with(ctx));
    const json d = last_args_details();
    EXPECT_EQ(d["game_id"], "82");
    EXPECT_TRUE(d["source_type"].is_null());
    EXPECT_EQ(d["token_length"], c.token.size());
    EXPECT_EQ(d["token_is_hex32"], c.hex32);
    EXPECT_EQ(d["token_has_uid_prefix"], c.uid);
    EXPECT_EQ(d["token_has_pipe_fields"], c.pipes);
    EXPECT_EQ(d["effective_token_length"], c.effective_length);
    EXPECT_EQ(d["effective_token_is_hex32"], c.effective_hex32);
    ASSERT_EQ(d["args"].size(), args.size());
    // Without the "VornLogin" source type the token travels behind "PARAM1=", so only that part of
    // the argument is masked.
    EXPECT_EQ(d["args"][2], "PARAM1=***");
    EXPECT_EQ(args[2], "PARAM1=" + c.token);
    const std::string line = d["command_line"];
    EXPECT_EQ(line.find(c.token), std::string::npos);
    EXPECT_NE(line.find("PARAM1=***"), std::string::npos);
    // Matches the eleven keys set by launch_arguments_details; a new key fails here until the
    // count is updated, which is the moment to check that it does not reveal the token.
    EXPECT_EQ(d.size(), 11u);
  }
  // Never the token anywhere in the log.
  for (const auto& entry : sandbox_.entries()) EXPECT_EQ(entry.dump().find(hex), std::string::npos) << entry.dump();
}

// An empty argument list must still produce a log entry, both for a context without a server index
// and for a request without any context.
TEST_F(LaunchArgumentsLog, NoArgumentsStillLogged) {
  LegacyLaunchContext no_index;
  no_index.token = "secret";
  no_index.source_type = "VornLogin";
  EXPECT_TRUE(build_launch_arguments(request_with(no_index)).empty());
  json d = last_args_details();
  EXPECT_EQ(d["source_type"], "VornLogin");
  // The token "secret" is still measured although no argument carries it.
  EXPECT_EQ(d["token_length"], 6);
  EXPECT_EQ(d["args"], json::array());
  EXPECT_EQ(d["command_line"], "");

  // With no legacy context the details fall back to an empty token, so both lengths are 0.
  LaunchGameRequest bare;
  bare.game_id = "82";
  EXPECT_TRUE(build_launch_arguments(bare).empty());
  d = last_args_details();
  EXPECT_EQ(d["token_length"], 0);
  EXPECT_EQ(d["effective_token_length"], 0);
}

// For this source type the token is the whole first argument, with no "PARAM1=" before it, so the
// mask replaces the argument entirely.
TEST_F(LaunchArgumentsLog, VornLoginTokenIsMaskedAsAWholeArgument) {
  LegacyLaunchContext ctx;
  ctx.server_index = 2;
  ctx.token = "ticket-1";
  ctx.source_type = "VornLogin";
  EXPECT_EQ(build_launch_arguments(request_with(ctx)), (std::vector<std::string>{"ticket-1", "PARAM3=-1", "NETBAR="}));
  const json d = last_args_details();
  EXPECT_EQ(d["args"], (json{"***", "PARAM3=-1", "NETBAR="}));
  EXPECT_EQ(d["command_line"], "*** PARAM3=-1 NETBAR=");
}

// Copies between two folders of one sandbox: the tests write the source under program/, and game_
// plays the install folder.
class LoginIniCopy : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(game_); }
  std::vector<std::string> messages() { return sandbox_.messages("runtime.launch.vornlogin"); }
  // Must stay declared before game_, whose initialiser calls root() on it; members are initialised
  // in declaration order.
  rt::LoggedSandbox sandbox_;
  fs::path game_ = sandbox_.root() / "game";
};

// The old target differs from the source in both content and mode (0666 against 0640), so the test
// can tell a replaced file from one that was merely overwritten and kept its bits.
TEST_F(LoginIniCopy, CopiesOnlyForVornLoginAndKeepsTheMode) {
  const fs::path source = sandbox_.write("program/VornLogin.ini", "[Login]\r\nTicket=abc\r\n");
  ::chmod(source.c_str(), 0640);
  sandbox_.write("game/VornLogin.ini", "old");
  ::chmod((game_ / "VornLogin.ini").c_str(), 0666);

  LegacyLaunchContext other;
  other.source_type = "vornlogin";  // compared exactly
  copy_login_ini(request_with(other), game_);
  // The wrong-case source type must leave the old file and the log untouched; this has to be
  // checked before the second call replaces the file.
  EXPECT_EQ(rt::LoggedSandbox::read(game_ / "VornLogin.ini"), "old");
  EXPECT_TRUE(messages().empty());

  LegacyLaunchContext vorn;
  vorn.source_type = "VornLogin";
  copy_login_ini(request_with(vorn), game_);
  EXPECT_EQ(rt::LoggedSandbox::read(game_ / "VornLogin.ini"), "[Login]\r\nTicket=abc\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((game_ / "VornLogin.ini").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving only the permission and
  // special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto entries = sandbox_.entries("runtime.launch.vornlogin");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "VornLogin.ini 已复制到游戏目录。");
  // "[Login]" and "Ticket=abc" with their CRLF endings take 9 + 12 = 21 bytes.
  EXPECT_EQ(entries[0]["details"]["bytes"], 21);
  EXPECT_EQ(entries[0]["details"]["source"], source.string());
  EXPECT_EQ(entries[0]["details"]["target"], (game_ / "VornLogin.ini").string());
}

// Written relative to the game folder held from /, as the account whose
// folder it is: a link left under the name is replaced, never followed, and
// what it pointed at stays as it was.
TEST_F(LoginIniCopy, ALinkLeftUnderTheNameChangesNothingOutside) {
  // The test depends on this account existing on the machine, and on running as root: chown to
  // another user needs that, and the outside file is expected to belong to uid 0.
  auto player = platform::account_named("vornw-window");
  ASSERT_TRUE(player) << player.error();
  sandbox_.write("program/VornLogin.ini", "[Login]\r\nTicket=t\r\n");
  const fs::path outside = sandbox_.write("outside.ini", "root's");
  ::chmod(outside.c_str(), 0600);
  // Giving the folder to the player is what makes the copy belong to that account, as the uid
  // check at the end expects.
  ASSERT_EQ(::chown(game_.c_str(), player->uid, player->gid), 0);
  fs::create_symlink(outside, game_ / "VornLogin.ini");
  LegacyLaunchContext vorn;
  vorn.source_type = "VornLogin";
  copy_login_ini(request_with(vorn), game_);
  // Content, mode and owner are all checked, since following the link could change any of them.
  EXPECT_EQ(rt::LoggedSandbox::read(outside), "root's");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // lstat looks at the name itself; stat would follow a surviving link and report the outside
  // file, hiding the failure.
  ASSERT_EQ(::lstat((game_ / "VornLogin.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, player->uid);
  EXPECT_EQ(rt::LoggedSandbox::read(game_ / "VornLogin.ini"), "[Login]\r\nTicket=t\r\n");
}

// No source is written, so reading it fails before the game folder is opened, and the function
// returns normally after one warning.
TEST_F(LoginIniCopy, MissingSourceIsAWarningOnly) {
  LegacyLaunchContext vorn;
  vorn.source_type = "VornLogin";
  copy_login_ini(request_with(vorn), game_);
  EXPECT_FALSE(fs::exists(game_ / "VornLogin.ini"));
  const auto entries = sandbox_.entries("runtime.launch.vornlogin");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "复制 VornLogin.ini 失败，继续启动游戏。");
  EXPECT_EQ(entries[0]["level"], "warning");
  // The system's text for a missing file reaches the log unchanged from the failed read.
  EXPECT_EQ(entries[0]["details"]["error"], sys_error_text(ENOENT));
}

}  // namespace
}  // namespace vornw::shell
