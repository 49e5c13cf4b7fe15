// The game socket: cutting the byte stream into messages, decoding and
// dispatching them through the real socket, and the account change that the
// game asks for, end to end with the library double.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/process_list.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/game_client.h"

namespace vornw::shell {
namespace {

using testkit::GameClient;

TEST(PebbleFramer, CutsTheStreamByBracesOutsideStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    std::vector<std::string> messages;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"two in one read", {R"({"a":1}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}, 0},
      {"split over reads", {R"({"a":)", "1", "}"}, {R"({"a":1})"}, 0},
      {"garbage first", {R"(xx]}{"a":1})"}, {R"({"a":1})"}, 0},
      {"brace in a string", {R"({"a":"}{"})"}, {R"({"a":"}{"})"}, 0},
      {"escaped quote then brace", {R"({"a":"\"}"})"}, {R"({"a":"\"}"})"}, 0},
      {"escaped backslash ends the string", {R"({"a":"\\"})"}, {R"({"a":"\\"})"}, 0},
      {"nested objects", {R"({"a":{"b":{}}})"}, {R"({"a":{"b":{}}})"}, 0},
      {"no brace at all", {"hello world"}, {}, 0},
      {"a partial object stays", {R"(zz{"a":"x)"}, {}, 7},
      {"a partial after a message", {R"({"a":1}  {"b")"}, {R"({"a":1})"}, 4},
      {"byte by byte", {"{", "\"", "}", "\"", "}"}, {R"({"}"})"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PebbleMessageFramer framer;
    std::vector<std::string> got;
    for (const auto& f : c.feeds) {
      auto fed = framer.feed(f);
      got.insert(got.end(), fed.messages.begin(), fed.messages.end());
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(framer.pending(), c.pending);
  }
}

TEST(PebbleFramer, DropsAPartialMessageOverItsLimitAndGoesOn) {
  PebbleMessageFramer framer(32);
  const std::string big = R"({"a":"{)" + std::string(64, 'x') + R"(}"})";
  std::vector<std::string> got;
  std::size_t dropped = 0;
  for (const auto& chunk : {big.substr(0, 20), big.substr(20, 30), big.substr(50) + R"({"b":1})"}) {
    auto fed = framer.feed(chunk);
    got.insert(got.end(), fed.messages.begin(), fed.messages.end());
    dropped += fed.dropped_bytes;
  }
  EXPECT_EQ(got, std::vector<std::string>{R"({"b":1})"});
  EXPECT_EQ(dropped, big.size());
  EXPECT_EQ(framer.pending(), 0u);
}

TEST(PebbleMessages, TypeAndDecoding) {
  struct Case {
    std::string text;
    std::int64_t type;
  };
  const std::vector<Case> cases = {{R"({"type":4})", 4},       {R"({"type":"1"})", 0},
                                   {R"({"type":1.5})", 0},     {R"({"type":9223372036854775808})", 0},
                                   {R"({"type":-3})", -3},     {R"({"x":1})", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(game_message_type(json::parse(c.text)), c.type);
  }
  // GBK from iconv, and bytes that are neither.
  const auto gbk = vornw::testing::run({"sh", "-c", "printf '中文' | iconv -f UTF-8 -t GBK"});
  ASSERT_EQ(gbk.exit_code, 0);
  EXPECT_EQ(decode_game_message("{\"n\":\"" + gbk.out + "\"}"), "{\"n\":\"中文\"}");
  EXPECT_EQ(decode_game_message("{\"n\":\"中文\"}"), "{\"n\":\"中文\"}");
}

class PebbleSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
    sdk_pebble_bind_host(host_);
    folder_.use();
  }

  void prepare(const json& scenario = json::object()) {
    files_.scenario(scenario);
    ASSERT_TRUE(sdk_pebble_prepare("k"));
    port_ = sdk_pebble_status().port;
  }

  // Connects a game and waits until its reader runs (the connection is the target by then).
  std::unique_ptr<GameClient> connect() {
    auto game = std::make_unique<GameClient>(port_);
    const std::string ignored = "Pebble SDK ignored an unknown game message type.";
    const std::size_t before = host_->logs(ignored).size();
    game->write(R"({"type":99})");
    EXPECT_TRUE(wait_log(ignored, before + 1));
    return game;
  }

  bool wait_log(const std::string& message, std::size_t count = 1) {
    return host_->wait([&] { return host_->logs(message).size() >= count; });
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  DoubleFiles files_;
  ProgramFolder folder_{"good"};
  std::uint16_t port_ = 0;
};

TEST_F(PebbleSocket, DispatchesEachMessageByItsType) {
  prepare();
  const auto gbk = vornw::testing::run({"sh", "-c", "printf '{\"type\":7,\"n\":\"中文\"}' | iconv -f UTF-8 -t GBK"});
  ASSERT_EQ(gbk.exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string log;
    json details;
  };
  const std::vector<Case> cases = {
      {"string type counts as 0", {R"({"type":"1","x":1})"}, "Pebble SDK ignored an unknown game message type.",
       {{"type", 0}, {"raw", R"({"type":"1","x":1})"}}},
      {"invalid JSON", {R"(junk{"type":1,})"}, "Pebble SDK received an invalid game message.",
       {{"raw", R"({"type":1,})"}}},
      {"GBK text", {gbk.out}, "Pebble SDK ignored an unknown game message type.",
       {{"type", 7}, {"raw", R"({"type":7,"n":"中文"})"}}},
      {"byte by byte", GameClient::byte_by_byte(R"({"type":9,"s":"}\"}"})"),
       "Pebble SDK ignored an unknown game message type.", {{"type", 9}, {"raw", R"({"type":9,"s":"}\"}"})"}}},
      {"real-name query without its text", {R"({"type":2001,"data":{"idcard":"110"}})"},
       "Pebble SDK received a game message.", {{"type", 2001}}},
  };
  // The real-name query goes to a closed local port, so its responder ends
  // at once; the test waits for it (a responder still running while the
  // process exits would race the exit handlers of the TLS library).
  host_->edit_settings([](SdkPebbleSettings& s) { s.realname_base_url = "http://127.0.0.1:1/pebble"; });
  GameClient game(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host_->logs(c.log).size();
    game.write(c.chunks, std::chrono::milliseconds(0));
    ASSERT_TRUE(wait_log(c.log, before + 1));
    bool found = false;
    for (const auto& line : host_->logs(c.log)) found = found || line.details == c.details;
    EXPECT_TRUE(found) << host_->all_logs_text();
  }
  EXPECT_TRUE(wait_log("Pebble SDK sent a real-name response to the game."));
}

TEST_F(PebbleSocket, AccountChangeReachesTheGameAndTheFrontEnd) {
  prepare({{"logins", {{{"text", "username=u&time=t&fcm=f&uid=9&token=x"}, {"when", "inside"}}}}});
  GameClient game(port_);
  ASSERT_TRUE(wait_log("Game connected to the Pebble SDK socket."));
  game.write(R"({"type":4})");
  ASSERT_TRUE(wait_log("Pebble SDK received a game message."));
  // The first login message only marks the game.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(files_.journal("DoPebbleLogin").empty());
  game.write(R"({"type":4})");
  const auto got = game.read(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"gameid":82,"param":"u|t|f|9|x","type":0})");
  ASSERT_TRUE(host_->wait([&] { return !host_->events("pebble-sdk-account-changed").empty(); }));
  EXPECT_EQ(host_->events("pebble-sdk-account-changed")[0].second,
            (json{{"closed", false}, {"raw", "username=u&time=t&fcm=f&uid=9&token=x"}, {"ticket", "u|t|f|9|x"}}));
  // The log lines hold neither the token nor the parameter.
  EXPECT_EQ(host_->all_logs_text().find("u|t|f|9|x"), std::string::npos);
  EXPECT_EQ(host_->all_logs_text().find("token=x"), std::string::npos);
  // The reset clears the mark: the next first message marks again.
  sdk_pebble_reset_game_session();
  game.write(R"({"type":4})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(files_.journal("DoPebbleLogin").size(), 1u);
}

TEST_F(PebbleSocket, LoginTextsAreReadKeyByKey) {
  struct Case {
    json login;
    std::string param;
  };
  const std::vector<Case> cases = {
      {{{"text", "token=x&extra=1&uid=9&fcm=f&time=t&username=u"}}, "u|t|f|9|x"},
      {{{"text", "USERNAME=u&Time=t&FCM=f&UID=9&Token=x"}}, "u|t|f|9|x"},
      {{{"text", " username = u & time=t&username=second&fcm=f&uid=9&token= x "}}, "u|t|f|9|x"},
      {{{"text", "u|t|f|9|x"}}, "||||"},
      {{{"text_hex", "757365726e616d653dff"}}, "\xEF\xBF\xBD||||"},
      {{{"text", "username=u"}, {"when", "thread"}}, "u||||"},
  };
  json logins = json::array();
  for (const auto& c : cases) logins.push_back(c.login);
  prepare({{"logins", logins}});
  auto connected = connect();
  GameClient& game = *connected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].login.dump());
    sdk_pebble_request_login(true);
    const auto got = game.read(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(json::parse(got[i])["param"], cases[i].param);
  }
}

TEST_F(PebbleSocket, FirstLoginsGoToTheFrontEndOnly) {
  prepare({{"logins", {{{"null", true}}, {{"text", "a=1"}, {"when", "twice"}}, {{"when", "never"}}}}});
  GameClient game(port_);
  ASSERT_TRUE(wait_log("Game connected to the Pebble SDK socket."));
  for (int i = 0; i < 3; ++i) sdk_pebble_request_login(false);
  ASSERT_TRUE(host_->wait([&] { return host_->events("pebble-sdk-login-result").size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto events = host_->events("pebble-sdk-login-result");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, (json{{"change", false}, {"raw", ""}}));
  EXPECT_EQ(events[1].second, (json{{"change", false}, {"raw", "a=1"}}));
  EXPECT_EQ(events[2].second, events[1].second);
  EXPECT_TRUE(game.read(1, std::chrono::milliseconds(100)).empty());
}

TEST_F(PebbleSocket, TheNewestConnectionIsTheTarget) {
  prepare({{"logins", {{{"text", "username=u"}}}}});
  auto old_game = connect();
  auto new_game = connect();
  old_game->close();
  ASSERT_TRUE(wait_log("Game disconnected from the Pebble SDK socket."));
  sdk_pebble_request_login(true);
  EXPECT_EQ(new_game->read(1).size(), 1u);
  new_game->close();
  ASSERT_TRUE(wait_log("Game disconnected from the Pebble SDK socket.", 2));
  sdk_pebble_request_login(true);
  EXPECT_TRUE(wait_log("Pebble SDK could not send a game payload because no client is connected."));
}

TEST_F(PebbleSocket, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  host_->edit_settings([](SdkPebbleSettings& s) { s.max_game_connections = 2; });
  prepare();
  const std::string served = "Pebble SDK ignored an unknown game message type.";
  const std::string refused = "Pebble SDK refused a game connection: too many connections are open.";
  // Each new game asks once; it is either served or refused.
  std::vector<std::unique_ptr<GameClient>> served_games;
  std::size_t refusals = 0;
  for (int i = 0; i < 6; ++i) {
    // Counted before the connection: a refusal comes at accept, maybe before the first write.
    const std::size_t served_before = host_->logs(served).size();
    const std::size_t refused_before = host_->logs(refused).size();
    auto game = std::make_unique<GameClient>(port_);
    try {
      game->write(R"({"type":99})");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(host_->wait([&] {
      return host_->logs(served).size() > served_before || host_->logs(refused).size() > refused_before;
    }));
    if (host_->logs(refused).size() > refused_before) {
      ++refusals;
      EXPECT_TRUE(game->read(1, std::chrono::seconds(5)).empty());  // closed without an answer
    } else {
      served_games.push_back(std::move(game));
    }
  }
  EXPECT_LE(served_games.size(), 2u);
  EXPECT_GE(refusals, 4u);
  EXPECT_EQ(host_->logs(refused)[0].details["limit"], 2);
  // A place that comes free is taken by the next game.
  const std::size_t gone = host_->logs("Game disconnected from the Pebble SDK socket.").size();
  const std::size_t closed = served_games.size();
  served_games.clear();
  ASSERT_TRUE(wait_log("Game disconnected from the Pebble SDK socket.", gone + closed));
  connect();
}

TEST_F(PebbleSocket, ALoggedMessageIsCutWithItsLengthNoted) {
  prepare();
  auto game = connect();
  struct Case {
    std::string message;
    std::size_t logged;  // bytes of `raw` in the log line, "…" included
    bool noted;
  };
  const std::string head = R"({"type":99,"s":")";
  const std::string big = head + std::string(200000, 'x') + R"("})";
  const std::string wide = head + std::string(4096 - head.size() - 1, 'x') + "中文\"}";  // the cut falls inside 中
  const std::string exact = head + std::string(4096 - head.size() - 2, 'x') + "\"}";
  const Case cases[] = {
      {big, 4096 + 3, true},
      {wide, 4096 - 1 + 3, true},
      {exact, 4096, false},
  };
  const std::string ignored = "Pebble SDK ignored an unknown game message type.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::size_t before = host_->logs(ignored).size();
    game->write(c.message);
    ASSERT_TRUE(wait_log(ignored, before + 1));
    const json details = host_->logs(ignored)[before].details;
    const std::string raw = details["raw"];
    EXPECT_EQ(raw.size(), c.logged);
    EXPECT_EQ(details.contains("raw_bytes"), c.noted);
    if (c.noted) {
      EXPECT_EQ(details["raw_bytes"], c.message.size());
      EXPECT_TRUE(raw.ends_with("…"));
      EXPECT_TRUE(c.message.starts_with(raw.substr(0, raw.size() - 3)));
    } else {
      EXPECT_EQ(raw, c.message);
    }
  }
}

// A blank account change ends the game by its image name. In a PID namespace
// of its own, so that no other Ardent.exe of the machine is touched.
TEST(PebbleAccountChange, ABlankTextEndsTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  vornw::testing::TempDir dir("vornw-pebble-kill-");
  const auto game = dir / "Ardent.exe";
  std::filesystem::copy_file("/bin/sleep", game);
  const int rc = vornw::testing::in_child([&] {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
    return vornw::testing::in_child([&] {
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return 77;
      pid_t pid = -1;
      char* argv[] = {const_cast<char*>(game.c_str()), const_cast<char*>("30"), nullptr};
      if (::posix_spawn(&pid, game.c_str(), nullptr, nullptr, argv, environ) != 0) return 2;
      for (int i = 0; i < 100 && !platform::is_process_running("ardent.EXE"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto host = std::make_shared<RecordingHost>();
      sdk_pebble_bind_host(host);
      sdk_pebble_login_callback(" \t ", true);
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 3;
      const auto events = host->events("pebble-sdk-account-changed");
      if (events.size() != 1 || events[0].second != json{{"closed", true}, {"raw", ""}}) return 4;
      return 0;
    });
  });
  if (rc == 77) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vornw::shell
