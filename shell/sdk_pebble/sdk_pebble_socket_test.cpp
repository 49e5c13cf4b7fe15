// The game socket: cutting the byte stream into messages, decoding and
// dispatching them through the real socket, and the account change that the
// game asks for, end to end with the library double.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process_list.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_peer.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/game_client.h"

namespace vornw::shell {
namespace {

using testkit::GameClient;
namespace fs = std::filesystem;

// A child process that runs until the handle goes, with the test's
// environment but for `env` ("NAME=value" set, "NAME" left out).
class ProcessHandle {
 public:
  explicit ProcessHandle(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& change) {
        return std::string_view(change).substr(0, change.find('=')) == name;
      });
      if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& change : env)
      if (change.find('=') != std::string::npos) entries.push_back(change);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~ProcessHandle() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The table rows the kernel writes for both ends of a loopback connection
// (the connecting end's owner 1000, inode 4242) and for a listener.
TEST(PebblePeer, TheConnectingEndIsFoundInEitherTable) {
  sockaddr_in peer{}, local{};
  peer.sin_family = local.sin_family = AF_INET;
  peer.sin_addr.s_addr = local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(40000);  // 9C40
  local.sin_port = htons(84);    // 0054
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string listener = "   0: 0100007F:0054 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n";
  const std::string accepted = "   1: 0100007F:0054 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n";
  const std::string connecting = "   2: 0100007F:9C40 0100007F:0054 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n";
  const std::string mapped =
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:0054 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 4242 1 0\n";
  const std::string orphaned = "   3: 0100007F:9C40 0100007F:0054 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n";
  struct Case {
    const char* name;
    std::string table;
    bool found;
  };
  const Case cases[] = {
      {"IPv4", heading + listener + accepted + connecting, true},
      {"IPv4-mapped IPv6", heading + mapped, true},
      {"only the accepted end", heading + listener + accepted, false},
      {"a closed end without its socket", heading + orphaned, false},
      {"heading only", heading, false},
      {"cut short", heading + connecting.substr(0, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = find_peer_in_tcp_table(c.table, peer, local);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->uid, 1000u);
      EXPECT_EQ(got->inode, 4242u);
    }
  }
}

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
      {"garbage between messages", {R"({"a":1}xx]}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}, 0},
      {"blanks first", {" \r\n\t", R"(  {"a":1})"}, {R"({"a":1})"}, 0},
      {"brace in a string", {R"({"a":"}{"})"}, {R"({"a":"}{"})"}, 0},
      {"escaped quote then brace", {R"({"a":"\"}"})"}, {R"({"a":"\"}"})"}, 0},
      {"escaped backslash ends the string", {R"({"a":"\\"})"}, {R"({"a":"\\"})"}, 0},
      {"nested objects", {R"({"a":{"b":{}}})"}, {R"({"a":{"b":{}}})"}, 0},
      {"no brace at all", {"hello world"}, {}, 0},
      {"a partial object stays", {R"(  {"a":"x)"}, {}, 7},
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

// A stream whose first byte that is not blank is not '{' gives no message,
// whatever follows: an HTTP request's body is never read as game messages.
TEST(PebbleFramer, AStreamThatDoesNotOpenWithABraceIsForeign) {
  const std::string body = R"({"type":4}{"type":4}{"type":1,"money":648})";
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    std::size_t foreign_from;  // the first feed that reports the stream foreign
  };
  const std::vector<Case> cases = {
      {"a POST with its body", {"POST /x HTTP/1.1\r\nContent-Length: 42\r\n\r\n" + body}, 0},
      {"the body in a read of its own", {"POST /x HTTP/1.1\r\n\r\n", body}, 0},
      {"blank lines before the request line", {"\r\n\r\n", "GET /?" + body + " HTTP/1.1\r\n\r\n"}, 1},
      {"a method arriving byte by byte", {" ", "P", "O", body}, 1},
      {"text before a message", {R"(xx]}{"a":1})"}, 0},
      {"a byte-order mark", {"\xEF\xBB\xBF" + body}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PebbleMessageFramer framer;
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      auto fed = framer.feed(c.feeds[i]);
      EXPECT_TRUE(fed.messages.empty());
      EXPECT_EQ(fed.foreign, i >= c.foreign_from) << i;
    }
    EXPECT_FALSE(framer.opened());
    EXPECT_EQ(framer.pending(), 0u);
  }
  // Blanks alone decide nothing; the brace after them opens the stream.
  PebbleMessageFramer framer;
  EXPECT_FALSE(framer.feed(" \n").foreign);
  EXPECT_FALSE(framer.opened());
  auto fed = framer.feed(R"({"type":4}GET / HTTP/1.1)");
  EXPECT_TRUE(framer.opened());
  EXPECT_FALSE(fed.foreign);
  EXPECT_EQ(fed.messages, std::vector<std::string>{R"({"type":4})"});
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
    testing::serve_this_process_as_the_game();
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
      // A connection's later messages of unknown types are not logged as ignored again.
      {"GBK text", {gbk.out}, "Pebble SDK received a game message.",
       {{"type", 7}, {"raw", R"({"type":7,"n":"中文"})"}}},
      {"byte by byte", GameClient::byte_by_byte(R"({"type":9,"s":"}\"}"})"),
       "Pebble SDK received a game message.", {{"type", 9}, {"raw", R"({"type":9,"s":"}\"}"})"}}},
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

// The game's own connections never lock it out: with every place held, a
// new one of the game closes the oldest, even when each has sent a message.
TEST_F(PebbleSocket, TheGamesOwnConnectionsNeverLockItOut) {
  host_->edit_settings([](SdkPebbleSettings& s) { s.max_game_connections = 4; });
  prepare({{"logins", {{{"text", "username=u&time=t&fcm=f&uid=9&token=x"}}}}});
  std::vector<std::unique_ptr<GameClient>> held;
  const std::string received = "Pebble SDK received a game message.";
  for (int i = 0; i < 4; ++i) {
    const std::size_t before = host_->logs(received).size();
    held.push_back(std::make_unique<GameClient>(port_));
    held.back()->write("{}");
    ASSERT_TRUE(wait_log(received, before + 1));
  }
  GameClient game(port_);
  game.write(std::vector<std::string>{R"({"type":4})", R"({"type":4})"});
  const auto got = game.read(1, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u) << host_->all_logs_text();
  EXPECT_EQ(got[0], R"({"gameid":82,"param":"u|t|f|9|x","type":0})");
  // The oldest was closed for it; the others still hold their places.
  const auto oldest = held[0]->drain(std::chrono::seconds(2));
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.bytes, "");
  EXPECT_FALSE(held[1]->drain(std::chrono::milliseconds(200)).closed);
  ASSERT_EQ(host_->logs("Pebble SDK closed the game's oldest connection for a new one.").size(), 1u);
  EXPECT_EQ(host_->logs("Pebble SDK closed the game's oldest connection for a new one.")[0].details["limit"], 4);
}

// Only the registered game's processes, running as the game's account, are
// served: another account's process (a child of the game that dropped to
// uid 65534) and a process outside the game's tree are closed before a byte
// is read, take nothing and receive nothing of the shell's.
TEST_F(PebbleSocket, OnlyTheGamesProcessesAreServed) {
  prepare({{"logins", {{{"text", "username=player&time=1&fcm=0&uid=77&token=SECRET"}}}}});
  host_->edit_settings([](SdkPebbleSettings& s) { s.realname_base_url = "http://127.0.0.1:1/pebble"; });
  auto game = connect();
  const std::string refused = "Pebble SDK refused a connection that is not the game's.";
  const std::string asks = R"({"type":4}{"type":4}{"type":1,"data":{"goodsname":"g","money":6,"server":"s"}})"
                           R"({"type":2001})";
  // Another account: what it reads back in three seconds is printed.
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + " || exit 9; printf '%s' '" +
                             asks + "' >&3; timeout 3 cat <&3; exit 0";
  std::thread login_later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sdk_pebble_request_login(true);  // an account change while the other account listens
  });
  const auto other = vornw::testing::run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script});
  login_later.join();
  EXPECT_EQ(other.exit_code, 0) << other.out;
  EXPECT_EQ(other.out, "");
  ASSERT_TRUE(wait_log(refused));
  EXPECT_EQ(host_->logs(refused)[0].details["reason"], "the connecting socket belongs to another account");
  // The game got the account change.
  const auto got = game->read(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0])["param"], "player|1|0|77|SECRET");

  // A process outside the game's tree: the test itself, while another
  // process is registered as the game. Refusals are logged once a second.
  ProcessHandle sleeper({"sleep", "30"});
  sdk_pebble_register_game_process(static_cast<std::uint32_t>(sleeper.pid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::size_t refused_before = host_->logs(refused).size();
  for (int i = 0; i < 3; ++i) {
    GameClient outsider(port_);
    try {
      outsider.write(asks);
    } catch (const std::exception&) {
    }
    const auto answer = outsider.drain();
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes, "");
  }
  ASSERT_TRUE(wait_log(refused, refused_before + 1));
  EXPECT_EQ(host_->logs(refused).size(), refused_before + 1);
  EXPECT_EQ(host_->logs(refused).back().details["reason"], "the connecting socket is not held by the game's processes");
  EXPECT_TRUE(files_.journal("DoPebblePay").empty());
  EXPECT_TRUE(host_->logs("Pebble SDK started a real-name request.").empty());
  EXPECT_EQ(files_.journal("DoPebbleLogin").size(), 1u);  // the test's own account change
  testing::serve_this_process_as_the_game();
}

// After a partner launch reset the session, a connection waits for the
// launch to register the game's process; without a registration in time it
// is closed.
TEST_F(PebbleSocket, AConnectionBeforeTheRegistrationWaitsForIt) {
  host_->edit_settings([](SdkPebbleSettings& s) { s.registration_wait_ms = 1500; });
  prepare();
  const std::string ignored = "Pebble SDK ignored an unknown game message type.";
  sdk_pebble_reset_game_session();
  GameClient early(port_);
  early.write(R"({"type":99})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(host_->logs(ignored).empty());
  testing::serve_this_process_as_the_game();
  EXPECT_TRUE(wait_log(ignored));

  sdk_pebble_reset_game_session();
  const auto began = std::chrono::steady_clock::now();
  GameClient late(port_);
  const auto answer = late.drain(std::chrono::seconds(5));
  EXPECT_TRUE(answer.closed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1400));
  ASSERT_TRUE(wait_log("Pebble SDK refused a connection that is not the game's."));
  EXPECT_EQ(host_->logs("Pebble SDK refused a connection that is not the game's.").back().details["reason"],
            "no game process is registered");
  testing::serve_this_process_as_the_game();
}

// What a web page on the machine can send to the socket: `fetch` with
// mode "no-cors" POSTs a text body, an image's address can carry braces.
// None of it reaches the SDK, and the game's connection stays the target.
TEST_F(PebbleSocket, AWebPagesRequestIsAnsweredWithNothingAndChangesNothing) {
  prepare({{"logins", {{{"text", "username=u"}}}}});
  host_->edit_settings([](SdkPebbleSettings& s) { s.realname_base_url = "http://127.0.0.1:1/pebble"; });
  auto game = connect();
  const std::string body =
      R"({"type":4}{"type":4}{"type":1,"data":{"goodsname":"钻石","money":648,"server":"s1","gamepid":0}})"
      R"({"type":2002,"data":{"realname":"张三","idcard":"110"}})";
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // The head WebKit writes for fetch(url, {method: "POST", mode: "no-cors", body}).
  const std::string fetch_head = "POST /pebble HTTP/1.1\r\nHost: " + host +
                                 "\r\nOrigin: http://ads.example\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                                 "Accept: */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15\r\n"
                                 "Referer: http://ads.example/\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: "
                                 "cross-site\r\nSec-Fetch-Dest: empty\r\nAccept-Language: zh-CN\r\n"
                                 "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
  const std::vector<std::pair<const char*, std::vector<std::string>>> raw_cases = {
      {"fetch in one write", {fetch_head + body}},
      {"fetch, head and body apart", {fetch_head, body}},
      {"blank lines before the request", {"\r\n\r\n" + fetch_head + body}},
      {"an image's address", {"GET /?" + body + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}},
  };
  for (const auto& [name, chunks] : raw_cases) {
    SCOPED_TRACE(name);
    GameClient page(port_);
    try {
      page.write(chunks, std::chrono::milliseconds(20));
    } catch (const std::exception&) {
      // closed by the shell before the last chunk
    }
    const auto answer = page.drain();
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes, "");
  }
  // Real curl; HTTP/0.9 allowed, so that any answer at all would show.
  const auto curl = vornw::testing::run({"curl", "-s", "--http0.9", "--max-time", "5", "-H",
                                         "Content-Type: text/plain;charset=UTF-8", "--data-binary", body,
                                         "http://" + host + "/pebble"});
  EXPECT_EQ(curl.out, "");
  // An empty reply, or a reset while sending or receiving.
  EXPECT_TRUE(curl.exit_code == 52 || curl.exit_code == 55 || curl.exit_code == 56) << curl.exit_code;

  const std::string closed = "Pebble SDK closed a connection that did not open with a game message.";
  ASSERT_TRUE(wait_log(closed, raw_cases.size() + 1)) << host_->all_logs_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(files_.journal("DoPebbleLogin").empty());
  EXPECT_TRUE(files_.journal("DoPebblePay").empty());
  EXPECT_TRUE(host_->logs("Pebble SDK started a real-name request.").empty());
  EXPECT_EQ(host_->logs("Pebble SDK received a game message.").size(), 1u);  // the game's own, from connect()
  EXPECT_EQ(host_->all_logs_text().find("钻石"), std::string::npos);
  // The game's own first login message still only marks it...
  game->write(R"({"type":4})");
  ASSERT_TRUE(wait_log("Pebble SDK received a game message.", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(files_.journal("DoPebbleLogin").empty());
  // ...and the shell's messages still go to it.
  sdk_pebble_request_login(true);
  EXPECT_EQ(game->read(1).size(), 1u);
}

// The game double started as a partner launch starts the game: the session
// reset first, the port in its arguments, its pid registered once it runs.
// Its connection, made before the registration, waits for it; the account
// change and the payment's result, which comes seconds after the game last
// spoke, reach the game's own process, and the test's process (outside the
// game's tree now) is refused.
TEST_F(PebbleSocket, TheGameProcessIsServedFromItsLaunchArguments) {
  prepare({{"logins", {{{"text", "username=u&time=t&fcm=f&uid=9&token=x"}}}},
           {"pay", {{"when", "thread"}, {"delay_ms", 2500}, {"code", 90002}}}});
  vornw::testing::TempDir dir("vornw-pebble-ardent-");
  const json plan = {{"run_ms", 8000},
                     {"partner",
                      {{"send", json::array({{{"type", 4}},
                                             {{"type", 4}},
                                             {{"type", 1}, {"data", {{"goodsname", "g"}, {"money", 6}, {"server", "s"}}}}})}}}};
  vornw::testing::put(dir.path() / "scenario.json", plan.dump());
  const fs::path journal = dir.path() / "journal.jsonl";
  auto received = [&] {
    std::vector<json> got;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry["event"] == "partner_received") got.push_back(json::parse(entry["message"].get<std::string>()));
    }
    return got;
  };
  sdk_pebble_reset_game_session();
  ProcessHandle ardent({VORNW_ARDENT_DOUBLE, "LauncherShellExecuteGame", "HOST=36", "PARAM1=tok",
                        "SERVER=" + std::to_string(port_), "NETBAR=", "WORLDGUID=-1"},
                       {"DISPLAY", "VORNW_ARDENT_SCENARIO=" + (dir.path() / "scenario.json").string(),
                        "VORNW_ARDENT_JOURNAL=" + journal.string()});
  ASSERT_GT(ardent.pid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(host_->logs("Game connected to the Pebble SDK socket.").empty());
  sdk_pebble_register_game_process(static_cast<std::uint32_t>(ardent.pid()));
  ASSERT_TRUE(host_->wait([&] { return received().size() >= 2; }, std::chrono::seconds(8))) << host_->all_logs_text();
  const auto got = received();
  EXPECT_EQ(got[0], json::parse(R"({"gameid":82,"param":"u|t|f|9|x","type":0})"));
  EXPECT_EQ(got[1], pebble_pay_result(90002));

  GameClient outsider(port_);
  EXPECT_TRUE(outsider.drain().closed);
  ASSERT_TRUE(wait_log("Pebble SDK refused a connection that is not the game's."));
  testing::serve_this_process_as_the_game();
}

// One connection's message lines have a budget of their own per second: a
// flood of small messages writes a bounded log, the lines left out are
// counted in a later line, and an unknown type is logged once.
TEST_F(PebbleSocket, AFloodOfMessagesWritesABoundedLog) {
  prepare();
  GameClient game(port_);
  constexpr int kFlood = 100000;
  std::string flood;
  for (int i = 0; i < kFlood; ++i) flood += "{}";
  const auto began = std::chrono::steady_clock::now();
  game.write(flood);
  const std::string received = "Pebble SDK received a game message.";
  const std::string left_out = "Pebble SDK left out game message log lines.";
  std::size_t written = 0;
  std::uint64_t counted = 0;
  auto tally = [&] {
    written = host_->logs(received).size();
    counted = 0;
    for (const auto& line : host_->logs(left_out)) counted += line.details["count"].get<std::uint64_t>();
    return written + counted;
  };
  // Each later message in a fresh second brings the count of those left out.
  for (int extra = 1; extra <= 20 && tally() < static_cast<std::size_t>(kFlood) + extra - 1; ++extra) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    game.write("{}");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  tally();
  EXPECT_GE(written + counted, static_cast<std::size_t>(kFlood));
  EXPECT_LE(written, static_cast<std::size_t>(kPebbleConnectionLinesPerSecond * (seconds + 2)));
  EXPECT_EQ(host_->logs("Pebble SDK ignored an unknown game message type.").size(), 1u);
  EXPECT_LE(host_->logs().size(), static_cast<std::size_t>(4 * kPebbleConnectionLinesPerSecond * (seconds + 2)));
}

// A flood of connections, turned away at accept or closed for what they
// send, writes a bounded number of log lines, and the lines left out are
// counted in a later one.
TEST_F(PebbleSocket, AFloodOfConnectionsWritesABoundedNumberOfLines) {
  prepare();
  // While another process is the game, the test's connections are refused.
  ProcessHandle sleeper({"sleep", "60"});
  sdk_pebble_register_game_process(static_cast<std::uint32_t>(sleeper.pid()));
  const std::set<std::string> connection_lines = {
      "Game connected to the Pebble SDK socket.", "Game disconnected from the Pebble SDK socket.",
      "Pebble SDK refused a connection that is not the game's.",
      "Pebble SDK closed a connection that did not open with a game message."};
  const std::set<std::string> left_out = {"Pebble SDK left out connection log lines.",
                                          "Pebble SDK left out refusal log lines."};
  struct Case {
    const char* name;
    std::string sent;          // by each connection before it closes
    std::size_t lines_each;    // the lines one connection causes
    bool the_game;             // the connections are the game's
  };
  const std::vector<Case> cases = {
      {"refused at accept", "", 1, false},
      {"HTTP requests", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"type\":4}", 3, true},
  };
  constexpr int kFlood = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.the_game) {
      testing::serve_this_process_as_the_game();
      // In a fresh second, so that these lines are not left out.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const std::size_t start = host_->logs().size();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
      GameClient peer(port_);
      if (!c.sent.empty()) {
        try {
          peer.write(c.sent);
        } catch (const std::exception&) {
        }
        peer.drain(std::chrono::seconds(2));  // until the shell closes it
      }
    }
    // One more line a second later brings the count of those left out.
    std::size_t written = 0;
    std::uint64_t counted = 0;
    auto tally = [&] {
      const auto logs = host_->logs();
      written = 0;
      counted = 0;
      for (std::size_t i = start; i < logs.size(); ++i) {
        if (connection_lines.contains(logs[i].message)) ++written;
        if (left_out.contains(logs[i].message)) counted += logs[i].details["count"].get<std::uint64_t>();
      }
      return written + counted;
    };
    const std::size_t expected = static_cast<std::size_t>(kFlood) * c.lines_each;
    int extra = 0;
    while (tally() < expected + extra * c.lines_each && extra < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      ++extra;
      GameClient peer(port_);
      if (!c.sent.empty()) peer.write(c.sent);
      peer.drain(std::chrono::seconds(2));  // its lines are written before the shell closes it
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    tally();
    EXPECT_EQ(written + counted, expected + extra * c.lines_each);
    // At most the budget in each second begun, and one count line per second.
    EXPECT_LE(written, static_cast<std::size_t>(kPebbleConnectionLinesPerSecond * (seconds + 2)));
    EXPECT_GT(counted, 0u);
  }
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
  const std::string received = "Pebble SDK received a game message.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::size_t before = host_->logs(received).size();
    game->write(c.message);
    ASSERT_TRUE(wait_log(received, before + 1));
    const json details = host_->logs(received)[before].details;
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
