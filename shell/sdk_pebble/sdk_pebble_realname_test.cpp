// The real-name bridge against the services double: what reaches the service,
// what the game gets back for each kind of reply, time limits, answer order
// and a game that leaves before its answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "shell/sdk_pebble/sdk_pebble_realname.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/game_client.h"
#include "testkit/services/harness.h"

namespace vornw::shell {
namespace {

using testkit::GameClient;

// Checks the form encoding alone, then the whole path of a real-name check: a game client writes a
// message to the shell's loopback port, the shell asks the services double over HTTP, and the
// client reads the answer. The fixture starts the double, points the settings at it and connects
// one client; tests then script the double's replies with set_scenario. Results are judged by the
// exact answer text, the double's journal and the recorded logs.
TEST(PebbleRealnameForm, EncodesLikeAForm) {
  // The last character is three bytes in UTF-8 and is escaped byte by byte; a literal plus becomes
  // %2B because a bare one stands for a space.
  EXPECT_EQ(realname_form_encode("a b+c&d=e/中"), "a+b%2Bc%26d%3De%2F%E4%B8%AD");
  EXPECT_EQ(realname_form_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(realname_form_encode(""), "");
}

class PebbleRealname : public ::testing::Test {
 protected:
  // The order matters: the double must run before its URL can go into the settings, and
  // sdk_pebble_prepare must succeed before there is a port to connect to. A skip returns from here
  // and leaves services_ and game_ null, which is harmless since the test body does not run then.
  void SetUp() override {
    if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
    sdk_pebble_bind_host(host_);
    folder_.use();
    testing::serve_this_process_as_the_game();
    services_ = std::make_unique<testkit::ServicesDouble>(work_.path(), json::object());
    host_->edit_settings([&](SdkPebbleSettings& s) {
      // The closing slash is deliberate input: the request code strips it before it appends its
      // own path, which starts with a slash.
      s.realname_base_url = services_->http_url("/pebble/");
      s.realname_connect_timeout_ms = 500;
      // The limit for a whole exchange stays well below the 4 seconds ask() waits, so a timed-out
      // exchange still delivers its failure answer in time.
      s.realname_timeout_ms = 1000;
    });
    ASSERT_TRUE(sdk_pebble_prepare("app-7"));
    game_ = std::make_unique<GameClient>(sdk_pebble_status().port);
  }

  // Sends one message and gives the answer ("" when none came).
  std::string ask(const std::string& message) {
    // The client keeps all it has received, so the answer is recognised by the count growing past
    // this value. Only one question may be open at a time, or an earlier one's answer could be
    // taken for this one's.
    const std::size_t before = game_->received().size();
    game_->write(message);
    const auto got = game_->read(before + 1, std::chrono::seconds(4));
    return got.size() > before ? got.back() : std::string();
  }

  // Entries come in the order the double wrote them. A flood reply adds a second entry when it
  // ends, so the count is not always the number of requests.
  std::vector<json> requests() { return services_->journal("realname"); }

  // Members are destroyed from the last to the first: the client disconnects before the double
  // goes away, and the double goes before its work folder.
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  DoubleFiles files_;
  ProgramFolder folder_{"good"};
  testkit::TempDir work_;
  std::unique_ptr<testkit::ServicesDouble> services_;
  std::unique_ptr<GameClient> game_;
};

TEST_F(PebbleRealname, RequestsCarryThePartnerLogin) {
  // Before any login the identity is empty.
  EXPECT_EQ(ask(R"({"type":2001})"),
            R"({"code":0,"data":{"cert":0,"desc":"","reconfirm":0,"status":1},"message":"ok","type":2001})");
  // The login text is split without decoding, so the plus in the token stays a plus and has to
  // reach the service as %2B. The fcm member is not forwarded.
  sdk_pebble_login_callback("uid=9 9&username=玩家&time=t&token=x+y&fcm=1", false);
  ask(R"({"type":2001})");
  ask(R"({"type":2002,"data":{"realname":"张 三","idcard":"11+0"}})");
  // This message has no `data`, so its fields are taken from the top level; a realname that is a
  // number is sent as an empty text.
  ask(R"({"type":2002,"realname":5,"idcard":"id"})");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "user/realname/status");
  // json::array keeps this a list of pairs; plain braces would build an object, which loses order
  // and repeated names.
  EXPECT_EQ(seen[0]["query"], (json::array({{"userId", ""}})));
  EXPECT_EQ(seen[1]["query"], (json::array({{"userId", "9 9"}})));
  EXPECT_EQ(seen[2]["method"], "POST");
  EXPECT_EQ(seen[2]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[2]["form"], (json::array({{"userId", "9 9"},
                                           {"realname", "张 三"},
                                           {"idcard", "11+0"},
                                           {"gameId", "app-7"},
                                           {"userName", "玩家"},
                                           {"time", "t"},
                                           {"token", "x+y"}})));
  // The raw body shows the encoding that the parsed form hides. "userId=9+9&" is 11 characters
  // long, so realname starts at index 11.
  EXPECT_EQ(seen[2]["body"].get<std::string>().find("realname=%E5%BC%A0+%E4%B8%89"), 11u);
  EXPECT_EQ(seen[3]["form"][1], (json::array({"realname", ""})));
  EXPECT_EQ(seen[3]["form"][2], (json::array({"idcard", "id"})));
  // The dispatch log never holds the legal name or the card number.
  const std::string logs = host_->all_logs_text();
  EXPECT_EQ(logs.find("张 三"), std::string::npos);
  EXPECT_EQ(logs.find("11+0"), std::string::npos);
}

TEST_F(PebbleRealname, EachKindOfReplyGivesItsResponse) {
  // The tail shared by the failure answers; a case puts the opening brace and code -1 before it.
  // Comparing whole texts works because the JSON library writes object members sorted by name.
  const std::string failed = R"(,"data":{},"message":"实名服务请求失败","type":2001})";
  struct Case {
    const char* name;
    json section;
    std::string response;
  };
  // A section either scripts the status reply or injects a fault. Absent and mistyped members
  // differ: without `code` the answer has code 0, while a null `code` fails the exchange. Repeated
  // names count per object, so `code` in both the reply and its `data` is accepted.
  const std::vector<Case> cases = {
      {"status only", {{"status", {{"code", 0}, {"message", "好"}, {"data", {{"status", 1}}}}}},
       R"({"code":0,"data":{"cert":0,"desc":"","reconfirm":0,"status":1},"message":"好","type":2001})"},
      {"every member", {{"status", {{"code", 3}, {"message", "m"}, {"data", {{"cert", 1}, {"desc", "d"}, {"reconfirm", 2}, {"status", 4}}}}}},
       R"({"code":3,"data":{"cert":1,"desc":"d","reconfirm":2,"status":4},"message":"m","type":2001})"},
      {"code only", {{"status", {{"code", 7}}}},
       R"({"code":7,"data":{"cert":0,"desc":"","reconfirm":0,"status":0},"message":"","type":2001})"},
      // Every member is optional: an object without them gives their defaults.
      {"an object without the service's members", {{"status", {{"error", "bad gateway"}}}},
       R"({"code":0,"data":{"cert":0,"desc":"","reconfirm":0,"status":0},"message":"","type":2001})"},
      {"an empty object", {{"status", json::object()}},
       R"({"code":0,"data":{"cert":0,"desc":"","reconfirm":0,"status":0},"message":"","type":2001})"},
      {"a negative code", {{"status", {{"code", -5}, {"message", "m"}}}},
       R"({"code":-5,"data":{"cert":0,"desc":"","reconfirm":0,"status":0},"message":"m","type":2001})"},
      // Not the service's reply: read with defaults each would say code 0.
      {"fraction code", {{"status", {{"code", 1.5}}}}, "{\"code\":-1" + failed},
      {"text code, mistyped members", {{"status", {{"code", "0"}, {"message", 1}, {"data", {{"status", "1"}, {"desc", 2}}}}}},
       "{\"code\":-1" + failed},
      {"huge code", {{"status", json::parse(R"({"code":9223372036854775808,"data":[]})")}}, "{\"code\":-1" + failed},
      {"null code", {{"status", {{"code", nullptr}, {"message", "m"}}}}, "{\"code\":-1" + failed},
      {"a text message of another type", {{"status", {{"code", 0}, {"message", 1}}}}, "{\"code\":-1" + failed},
      {"data that is no object", {{"status", {{"code", 0}, {"data", json::array()}}}}, "{\"code\":-1" + failed},
      {"a text status", {{"status", {{"code", 0}, {"data", {{"status", "1"}}}}}}, "{\"code\":-1" + failed},
      {"a number as desc", {{"status", {{"code", 0}, {"data", {{"status", 1}, {"desc", 2}}}}}}, "{\"code\":-1" + failed},
      {"HTML with 500",
       {{"faults", {{{"do", "raw"}, {"status", 500}, {"content_type", "text/html"}, {"body", "<html>oops</html>"}}}}},
       "{\"code\":-1" + failed},
      {"the service's JSON with 503",
       {{"faults", {{{"do", "raw"}, {"status", 503}, {"content_type", "application/json"}, {"body", R"({"code":0})"}}}}},
       "{\"code\":-1" + failed},
      {"HTML with 200",
       {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "text/html"}, {"body", "<html>ok</html>"}}}}},
       "{\"code\":-1" + failed},
      {"a JSON array with 200",
       {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", "[0]"}}}}},
       "{\"code\":-1" + failed},
      {"a stall past the time limit", {{"faults", {{{"do", "accept"}, {"delay_ms", 2500}}}}}, "{\"code\":-1" + failed},
      {"a body cut off", {{"faults", {{{"do", "truncate"}, {"body", R"({"code":5,"message":"x",)"}}}}},
       "{\"code\":-1" + failed},
      // Which of two codes the service meant is unknown.
      {"code named twice",
       {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", R"({"code":-1,"code":0})"}}}}},
       "{\"code\":-1" + failed},
      {"a data member named twice",
       {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "application/json"},
                     {"body", R"({"code":0,"data":{"status":0,"status":1}})"}}}}},
       "{\"code\":-1" + failed},
      {"the same name in two objects",
       {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "application/json"},
                     {"body", R"({"code":2,"data":{"code":3}})"}}}}},
       R"({"code":2,"data":{"cert":0,"desc":"","reconfirm":0,"status":0},"message":"","type":2001})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one game connection, so this also shows that a failed exchange leaves it
    // usable for the next question.
    services_->set_scenario({{"realname", c.section}});
    EXPECT_EQ(ask(R"({"type":2001})"), c.response);
  }
}

// A reply longer than the cap is refused at the cap: the shell closes the
// connection once its body passes 64 KiB (or at once when the head announces
// more), so the double could write only what the connection's buffers took.
TEST_F(PebbleRealname, AReplyOverTheCapIsRefusedAtTheCap) {
  const std::string failed = R"({"code":-1,"data":{},"message":"实名服务请求失败","type":2001})";
  struct Case {
    const char* name;
    json fault;
    std::string response;
  };
  const std::size_t cap = kRealnameReplyLimit;
  // The two ways to the cap differ: an announced length is refused by libcurl's file size limit,
  // while a chunked reply has no length and is stopped by collect_body, which takes fewer bytes
  // than it was given.
  const Case cases[] = {
      {"200 MB with its length", {{"do", "flood"}, {"bytes", 200u << 20}}, failed},
      {"200 MB in chunks", {{"do", "flood"}, {"bytes", 200u << 20}, {"chunked", true}}, failed},
      {"one byte over the cap in chunks", {{"do", "flood"}, {"bytes", cap + 1}, {"chunked", true}}, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_->set_scenario({{"realname", {{"faults", json::array({c.fault})}}}});
    const std::size_t before = requests().size();
    EXPECT_EQ(ask(R"({"type":2001})"), c.response);
    // The game's answer can arrive while the double is still writing. The two new entries are the
    // request and the end of the flood; only the latter has flood_written.
    ASSERT_TRUE(host_->wait([&] { return requests().size() >= before + 2; }));
    const json end = requests().back();
    ASSERT_TRUE(end.contains("flood_written")) << end.dump();
    // A reply of 65537 bytes can fit into the socket buffers whole, so how much was written proves
    // nothing for the small case.
    if (c.fault["bytes"].get<std::size_t>() > (1u << 20)) {
      EXPECT_TRUE(end["closed"].get<bool>());
      // The cap and what the loopback connection's buffers took (a few MiB
      // at most), far below the reply.
      EXPECT_LT(end["flood_written"].get<std::size_t>(), std::size_t{16} << 20) << end.dump();
    }
  }
  // A reply of exactly the cap is read.
  const std::string head = R"({"code":4,"message":")";
  // The head has 21 characters and the closing quote and brace 2, so the filler is 65536 - 21 - 2
  // = 65513. The limit is inclusive: only a body that would pass it is refused.
  const std::string at_cap = head + std::string(cap - head.size() - 2, 'y') + R"("})";
  ASSERT_EQ(at_cap.size(), cap);
  services_->set_scenario(
      {{"realname", {{"faults", {{{"do", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", at_cap}}}}}}});
  EXPECT_EQ(json::parse(ask(R"({"type":2001})"))["code"], 4);
}

TEST_F(PebbleRealname, ARefusedConnectionGivesTheFailure) {
  // Settings are read anew for each exchange, so the change applies to the open connection's next
  // message. With no answer head the status stays 0, which already counts as failure.
  host_->edit_settings([](SdkPebbleSettings& s) { s.realname_base_url = "http://127.0.0.1:1/pebble"; });
  EXPECT_EQ(ask(R"({"type":2002,"data":{}})"),
            R"({"code":-1,"data":{},"message":"实名服务请求失败","type":2002})");
  host_->edit_settings([](SdkPebbleSettings& s) { s.realname_base_url = "not a url"; });
  EXPECT_EQ(ask(R"({"type":2001})"), R"({"code":-1,"data":{},"message":"实名服务请求失败","type":2001})");
}

// Linux lists one folder per thread of the process here, so this counts the test's own threads
// together with the shell's.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(PebbleRealname, OneResponderAnswersAConnectionInOrder) {
  // Only the status path is slow. Were requests answered in parallel, the quick submit answers
  // would overtake the status answers and break the order checked below.
  services_->set_scenario({{"realname",
                            {{"status", {{"code", 1}}},
                             {"submit", {{"code", 2}}},
                             {"faults", {{{"path", "user/realname/status"}, {"delay_ms", 300}}}}}}});
  // The connection's reader runs before the threads are counted.
  game_->write(R"({"type":99})");
  ASSERT_TRUE(host_->wait([&] { return !host_->logs("Pebble SDK ignored an unknown game message type.").empty(); }));
  const std::size_t threads_before = thread_count();
  const std::vector<std::string> asked = {R"({"type":2001})", R"({"type":2002})", R"({"type":2001})",
                                          R"({"type":2002})", R"({"type":2001})"};
  for (const auto& message : asked) game_->write(message);
  // The first exchange is now held at the service for 300 ms, which is the time the thread count
  // has to be taken in.
  ASSERT_TRUE(host_->wait([&] { return requests().size() == 1; }));
  // Every request is waiting now, yet one thread answers them all.
  ASSERT_TRUE(host_->wait([&] {
    return host_->logs("Pebble SDK started a real-name request.").size() == asked.size();
  }));
  // One more thread is the responder. The other four requests stay below the queue's limit of 16,
  // so the reader is not held up and can log all five.
  EXPECT_LE(thread_count(), threads_before + 1);
  // The unknown message got no answer, so the client's list starts with the first real-name
  // answer. Three delayed replies take about 900 ms, well within the wait.
  const auto got = game_->read(asked.size(), std::chrono::seconds(10));
  ASSERT_EQ(got.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ(json::parse(got[i])["type"], json::parse(asked[i])["type"]) << i;
  EXPECT_EQ(requests().size(), asked.size());
}

TEST_F(PebbleRealname, AGameThatLeftOnlyGetsALogLine) {
  services_->set_scenario({{"realname", {{"faults", {{{"delay_ms", 300}}}}}}});
  game_->write(R"({"type":2001})");
  // Leaving only after the request reached the service means the responder is in the middle of its
  // exchange. It shares ownership of the queue's state and writer, so it can finish after the
  // connection is gone.
  ASSERT_TRUE(host_->wait([&] { return requests().size() == 1; }));
  game_.reset();
  ASSERT_TRUE(host_->wait(
      [&] { return !host_->logs("Pebble SDK sent a real-name response to the game.").empty(); }));
  // The shell is still there and the next game is answered.
  const auto line = host_->logs("Pebble SDK sent a real-name response to the game.")[0].details;
  // `bytes` is the length of the prepared answer, not what was written, so it is positive even
  // when the write fails.
  EXPECT_TRUE(line["bytes"].get<int>() > 0);
  game_ = std::make_unique<GameClient>(sdk_pebble_status().port);
  // An empty section removes the delay, so the new client gets the double's ordinary reply.
  services_->set_scenario({{"realname", json::object()}});
  EXPECT_FALSE(ask(R"({"type":2001})").empty());
}

}  // namespace
}  // namespace vornw::shell
