// Payments through the library double: the checks, one payment at a time
// from both roads, the texts the library reads, the callback on every thread
// the library may use, and the result message.
#include <atomic>

#include <gtest/gtest.h>

#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/game_client.h"

namespace vornw::shell {
namespace {

using testkit::GameClient;

// Runs `body` on a thread of its own and fails the test when it has not
// ended within the limit (a deadlock would otherwise hang the test).
bool ends_within(std::function<void()> body, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Shared with the thread, which may still be running and set the flag after the limit has
  // passed.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body = std::move(body), done] {
    body();
    done->store(true);
  }).detach();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done->load();
}

SdkPebblePayRequest request(std::int32_t money, std::optional<std::string> mark = std::nullopt) {
  return SdkPebblePayRequest{.goods_name = "金币", .money = money, .server = "s1", .mark = std::move(mark)};
}

// Gives each test a recording host and the "good" program folder. Tests choose the library
// double's behaviour through a scenario, then call prepare to initialise the SDK.
class PebblePay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so neither the host nor the folder is set up without root and a
    // private network.
    if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
    ::unsetenv("DISPLAY");  // no desktop: the placement finds no game window
    sdk_pebble_bind_host(host_);
    folder_.use();
  }

  void prepare(const json& scenario) {
    files_.scenario(scenario);
    ASSERT_TRUE(sdk_pebble_prepare("k"));
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  DoubleFiles files_;
  ProgramFolder folder_{"good"};
};

// The dump lists keys in alphabetical order, so comparing whole texts pins every name and value.
// 12345 and -1 both take the default text.
TEST(PebblePayResult, CodesAndTexts) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {90002, R"({"code":90002,"gameid":82,"msg":"支付成功","result":0,"type":1})"},
      {90001, R"({"code":90001,"gameid":82,"msg":"支付失败","result":1,"type":1})"},
      {90003, R"({"code":90003,"gameid":82,"msg":"unionid不存在或已失效","result":1,"type":1})"},
      {90004, R"({"code":90004,"gameid":82,"msg":"用户未登录或已过期","result":1,"type":1})"},
      {12345, R"({"code":12345,"gameid":82,"msg":"其他支付结果","result":1,"type":1})"},
      {-1, R"({"code":-1,"gameid":82,"msg":"其他支付结果","result":1,"type":1})"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(pebble_pay_result(code).dump(), text);
}

TEST(PebblePayMark, TakeCharsCountsUtf16Units) {
  EXPECT_EQ(take_chars(std::string(40, 'a'), 32), std::u16string(32, u'a') + u'\0');
  // 31 letters and a two-unit emoji make 33 units. The cut to 32 keeps the high surrogate 0xD83D,
  // and the NUL brings the size back to 33.
  const std::u16string cut = take_chars(std::string(31, 'a') + "😀", 32);
  ASSERT_EQ(cut.size(), 33u);
  EXPECT_EQ(cut[31], 0xD83D);
  EXPECT_EQ(take_chars("短", 32), std::u16string(u"短") + u'\0');
}

// The amount is checked first, so the first two calls give the same answer with or without a
// library. The third needs a process whose state holds no library yet.
TEST(PebblePayChecks, RefusedBeforeTheLibrary) {
  EXPECT_EQ(sdk_pebble_pay(request(0), 0).error(), "Pebble SDK payment amount must be greater than zero");
  EXPECT_EQ(sdk_pebble_pay(request(-5), 0).error(), "Pebble SDK payment amount must be greater than zero");
  EXPECT_EQ(sdk_pebble_pay(request(6), 0).error(), "Pebble SDK is not initialized");
}

TEST_F(PebblePay, TheLibraryReadsUtf16FieldsAndAMarkOf32Units) {
  prepare({{"pay", {{"when", "inside"}, {"code", 90002}}}});
  struct Case {
    std::optional<std::string> mark;
    std::size_t units;
  };
  // The marks are cut from 40 units, cut through a surrogate pair, and made from the clock, whose
  // millisecond count has 13 digits.
  const std::vector<Case> cases = {{std::string(40, 'm'), 32}, {std::string(31, 'm') + "😀", 32}, {std::nullopt, 13}};
  // The double calls back inside the pay call, so each payment has ended before the next starts
  // and no wait is needed.
  for (const auto& c : cases) ASSERT_TRUE(sdk_pebble_pay(request(6, c.mark), 0));
  const auto pays = files_.journal("DoPebblePay");
  ASSERT_EQ(pays.size(), 3u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pays[i]["goods"], "金币");
    EXPECT_EQ(pays[i]["goods_units"], 2);
    EXPECT_EQ(pays[i]["money"], 6);
    EXPECT_EQ(pays[i]["server"], "s1");
    EXPECT_EQ(pays[i]["mark_units"], cases[i].units);
  }
  EXPECT_EQ(pays[0]["mark"], std::string(32, 'm'));
  EXPECT_EQ(pays[1]["mark_last_unit"], 0xD83D);
  const std::string now_mark = pays[2]["mark"];
  EXPECT_TRUE(std::all_of(now_mark.begin(), now_mark.end(), [](char c) { return c >= '0' && c <= '9'; })) << now_mark;
  // No game known: the library is told the shell's own process, no placement.
  for (const auto& entry : files_.journal("SetGameProcessId")) EXPECT_EQ(entry["pid"], ::getpid());
  // With pid 0 the placement thread is not started, so even its failure line must be missing.
  EXPECT_TRUE(host_->logs("Pebble SDK could not find the game window for payment centering.").empty());
}

TEST_F(PebblePay, CallbacksOnEveryThreadEndThePayment) {
  struct Case {
    const char* when;
    bool calls_back;
  };
  // "never" has to come last: it leaves a payment open, which would block the rounds after it.
  for (const Case& c : {Case{"inside", true}, Case{"thread", true}, Case{"never", false}}) {
    SCOPED_TRACE(c.when);
    files_.scenario({{"pay", {{"when", c.when}, {"code", 90001}, {"delay_ms", 30}}}});
    // The SDK is initialised in the first round only; later rounds just change the scenario.
    if (!sdk_pebble_status().initialized) {
      ASSERT_TRUE(sdk_pebble_prepare("k"));
    }
    // The host keeps events from earlier rounds, so a new result shows as one more than before.
    const std::size_t before = host_->events("pebble-sdk-pay-result").size();
    Status paid;
    // A callback on the calling thread takes the state lock again. If the pay path held it across
    // the library call, this would hang, hence the time limit.
    ASSERT_TRUE(ends_within([&] { paid = sdk_pebble_pay(request(6), 0); })) << "deadlock in the pay path";
    ASSERT_TRUE(paid) << paid.error();
    if (c.calls_back) {
      ASSERT_TRUE(host_->wait([&] { return host_->events("pebble-sdk-pay-result").size() == before + 1; }));
      EXPECT_EQ(host_->events("pebble-sdk-pay-result").back().second, pebble_pay_result(90001));
      continue;
    }
    // No callback came, so the flag is still set and a second payment is refused.
    EXPECT_EQ(sdk_pebble_pay(request(6), 0).error(), "Pebble SDK payment is already in progress");
    // The reset before the next launch lets payments through again.
    sdk_pebble_reset_game_session();
    EXPECT_TRUE(sdk_pebble_pay(request(6), 0));
  }
  // One line comes from the single reset that found a payment open; the payment started after it
  // is still pending and adds none.
  EXPECT_EQ(host_->logs("Pebble SDK dropped a payment that had not reported its result.").size(), 1u);
}

TEST_F(PebblePay, ACommandAndAGamePaymentAtOnceLetOneThrough) {
  prepare({{"pay", {{"when", "never"}}}});
  // The socket serves only the registered game's process tree, so the test process has to stand in
  // as the game before it connects.
  testing::serve_this_process_as_the_game();
  GameClient game(sdk_pebble_status().port);
  ASSERT_TRUE(host_->wait([&] { return !host_->logs("Game connected to the Pebble SDK socket.").empty(); }));
  std::atomic<bool> go{false};
  Status command;
  std::thread racer([&] {
    // Spins instead of sleeping, so the command starts as close as possible to the game's message.
    while (!go.load()) {
    }
    command = sdk_pebble_pay(request(6), 0);
  });
  go.store(true);
  game.write(R"({"type":1,"data":{"goodsname":"g","money":6,"server":"s","gamepid":0}})");
  racer.join();
  ASSERT_TRUE(host_->wait([&] { return !host_->logs("Pebble SDK received a payment request.").empty(); }));
  // The request line is logged before the payment is tried, so the socket side needs a moment more
  // to reach the library or be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(files_.journal("DoPebblePay").size(), 1u);
  // Whichever side won, the double never reports a result, so the payment stays open.
  EXPECT_EQ(sdk_pebble_pay(request(6), 0).error(), "Pebble SDK payment is already in progress");
}

TEST_F(PebblePay, AGamePayMessageIsReadFieldByField) {
  prepare({{"pay", {{"when", "thread"}, {"code", 90002}}}});
  testing::serve_this_process_as_the_game();
  GameClient game(sdk_pebble_status().port);
  // Uses the "goodsName" spelling, the one read only when "goodsname" is absent.
  game.write(R"({"type":1,"data":{"goodsName":"宝石","money":6,"server":"s9","gamepid":4242}})");
  // Waiting for the result first makes sure the library call is in the journal before it is read.
  const auto got = game.read(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pebble_pay_result(90002).dump());
  const auto pays = files_.journal("DoPebblePay");
  ASSERT_EQ(pays.size(), 1u);
  EXPECT_EQ(pays[0]["goods"], "宝石");
  EXPECT_EQ(pays[0]["money"], 6);
  EXPECT_EQ(pays[0]["server"], "s9");
  // A game message carries no mark, so the clock's 13 digits are used.
  EXPECT_EQ(pays[0]["mark_units"], 13);
  EXPECT_EQ(files_.journal("SetGameProcessId").back()["pid"], 4242);
  // No window belongs to 4242, so the placement thread starts, gives up and logs this line.
  ASSERT_TRUE(host_->wait(
      [&] { return !host_->logs("Pebble SDK could not find the game window for payment centering.").empty(); }));
  // The stored game is used by a later command payment.
  ASSERT_TRUE(sdk_pebble_pay(request(6), 0));
  EXPECT_EQ(files_.journal("SetGameProcessId").back()["pid"], 4242);
  // The count covers the whole connection: the command payment's result also goes to the game, as
  // the second message.
  ASSERT_EQ(game.read(2).size(), 2u);
  // A money text gives 0: refused without an answer, and without data the top level is read.
  game.write(R"({"type":1,"goodsname":5,"money":"6","server":"s"})");
  EXPECT_TRUE(host_->wait([&] { return host_->logs("Pebble SDK received a payment request.").size() == 2; }));
  const auto last = host_->logs("Pebble SDK received a payment request.").back().details;
  EXPECT_EQ(last["money"], 0);
  EXPECT_EQ(last["goods_name"], "");
  // Still two messages after the short wait, which shows that the refusal sent nothing back.
  EXPECT_EQ(game.read(3, std::chrono::milliseconds(300)).size(), 2u);
}

}  // namespace
}  // namespace vornw::shell
