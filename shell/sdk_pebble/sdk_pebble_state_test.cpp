// Preparation of the partner SDK: loading the library double from a program
// folder, its initialisation per key, the port search in a network namespace
// of the test's own, and the status. Each test runs in a process of its own
// (CTest), so each starts from a fresh state.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "shell/records/json_text.h"
#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_socket.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"

namespace vornw::shell {
namespace {


// The members are built before SetUp runs, so the journal path is already in the environment when
// a test first prepares the library. Because the first bound host stays for the whole process,
// host_ sees every log line and event only while each test has its own process.
class PebblePrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsharing the network namespace needs privileges, and so by default does binding ports below
    // 1024. A skip here leaves SetUp before the host is bound, and the test body doesn't run.
    if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
    sdk_pebble_bind_host(host_);
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  DoubleFiles files_;
};

// Holds a listener on 127.0.0.1:port.
int hold_port(std::uint16_t port) {
  // The caller owns the returned descriptor and keeps the port busy until it closes it; -1 means
  // the port could not be taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

// This is a plain TEST because it never prepares the library, so it opens no port and also runs
// without root.
TEST(PebbleStatus, BeforeAnythingNothingIsAvailable) {
  EXPECT_EQ(write_json(sdk_pebble_status()),
            R"({"available":false,"initialized":false,"port":0,"dll_path":null,"error":null})");
  // The launch hooks before a library: the pid is kept, nothing is logged.
  auto host = std::make_shared<RecordingHost>();
  sdk_pebble_bind_host(host);
  sdk_pebble_register_game_process(4242);
  EXPECT_TRUE(host->logs("Pebble SDK registered the game process.").empty());
  // A second host leaves the first in the slot.
  auto other = std::make_shared<RecordingHost>();
  sdk_pebble_bind_host(other);
  sdk_pebble_reset_game_session();
  // The reset logs one line even with no library loaded, which makes it a cheap probe for which
  // host is in the slot.
  EXPECT_EQ(host->logs("Pebble SDK reset game socket session before launch.").size(), 1u);
  EXPECT_TRUE(other->logs().empty());
}

TEST_F(PebblePrepare, SameKeyTwiceInitialisesOnceAndReportsTheSameStatus) {
  ProgramFolder folder("good");
  folder.use();
  ASSERT_TRUE(sdk_pebble_prepare("key-1"));
  const auto first = write_json(sdk_pebble_status());
  ASSERT_TRUE(sdk_pebble_prepare("key-1"));
  EXPECT_EQ(write_json(sdk_pebble_status()), first);
  EXPECT_EQ(first, R"({"available":true,"initialized":true,"port":82,"dll_path":")" + folder.library().string() +
                       R"(","error":null})");
  // The second call skips initialisation and the port search but still announces the status, hence
  // one journal entry and one listener line against two events.
  EXPECT_EQ(files_.journal("InitPebbleSDK").size(), 1u);
  const auto events = host_->events("pebble-sdk-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second.dump(), json::parse(first).dump());
  const auto port_log = host_->logs("Pebble SDK socket listener started.");
  ASSERT_EQ(port_log.size(), 1u);
  EXPECT_EQ(port_log[0].details, (json{{"default_port", 82}, {"selected_port", 82}, {"fallback", false}}));
  const auto init_log = host_->logs("Pebble SDK InitPebbleSDK returned.");
  ASSERT_EQ(init_log.size(), 1u);
  EXPECT_EQ(init_log[0].details["return_code"], 1);
}

TEST_F(PebblePrepare, AFailedKeyIsNeverPreparedAndARetryInitialisesAgain) {
  ProgramFolder folder("good");
  folder.use();
  // Only "bad" is made to fail; keys not listed here, such as "good", still initialise.
  files_.scenario({{"init", {{"bad", 7}}}});
  ASSERT_TRUE(sdk_pebble_prepare("good"));
  struct Case {
    std::string key;
    std::string error;  // empty: success
  };
  // The explicit length 7 keeps the zero byte and the "key" after it; built from the literal
  // alone, the string would end at "nul" and be an ordinary key.
  const std::vector<Case> cases = {
      {"bad", "InitPebbleSDK 返回 7"},
      {"bad", "InitPebbleSDK 返回 7"},  // tried again, never the same-key path
      {std::string("nul\0key", 7), "AppKey 包含无效字符"},
      {std::string("nul\0key", 7), "AppKey 包含无效字符"},
      {"good", ""},  // the library was last initialised with another key: again
      {"good", ""},  // now the same-key path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto prepared = sdk_pebble_prepare(c.key);
    EXPECT_EQ(prepared ? std::string() : prepared.error(), c.error);
    // A refused key does not take the status back to uninitialised, since "good" succeeded before
    // the loop.
    EXPECT_TRUE(sdk_pebble_status().initialized);
  }
  std::vector<std::string> keys;
  for (const auto& entry : files_.journal("InitPebbleSDK")) keys.push_back(entry["app_key"]);
  // The first "good" comes from before the loop, then both "bad" tries follow. The keys with a
  // zero byte are turned down before the library is called, and of the last two "good" calls only
  // the first reaches it.
  EXPECT_EQ(keys, (std::vector<std::string>{"good", "bad", "bad", "good"}));
}

TEST_F(PebblePrepare, LoadFailuresLeaveTheLibraryUnavailableUntilAGoodOne) {
  ProgramFolder none("none"), text("text"), nopay("nopay"), good("good");
  struct Case {
    const ProgramFolder* folder;
    std::string error_start;
  };
  // The working folder comes last, so its success also shows that three failed loads leave nothing
  // behind that blocks a later one.
  const std::vector<Case> cases = {
      {&none, "无法加载 " + none.library().string() + "（错误码 " + none.library().string()},
      {&text, "无法加载 " + text.library().string() + "（错误码 " + text.library().string()},
      {&nopay, "PCPebbleSDK.dll 缺少导出函数 DoPebblePay"},
      {&good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    c.folder->use();
    auto prepared = sdk_pebble_prepare("k");
    if (c.error_start.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
      EXPECT_TRUE(sdk_pebble_status().available);
      continue;
    }
    ASSERT_FALSE(prepared);
    // Only the start is compared, because the rest of a load error is the system loader's own
    // wording.
    EXPECT_EQ(prepared.error().rfind(c.error_start, 0), 0u) << prepared.error();
    // The missing-export message carries no bracketed cause, so the closing bracket is expected
    // only from the two load failures.
    if (c.folder != &nopay) {
      EXPECT_TRUE(prepared.error().ends_with("）")) << prepared.error();
    }
    const auto status = sdk_pebble_status();
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.dll_path);
  }
  EXPECT_EQ(sdk_pebble_status().dll_path, good.library().string());
}

TEST_F(PebblePrepare, WithoutAProgramFolderNothingIsSearchedFor) {
  // With a relative program folder the error must name exactly that relative path.
  platform::set_program_dir_for_testing(std::filesystem::path("relative"));
  auto prepared = sdk_pebble_prepare("k");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().rfind("无法加载 relative/PCPebbleSDK.dll（错误码 ", 0), 0u) << prepared.error();
}

TEST_F(PebblePrepare, AHeldPortMovesToTheNext) {
  // The port has to be taken before prepare runs, because the search begins at 82.
  const int held = hold_port(82);
  ASSERT_GE(held, 0);
  ProgramFolder folder("good");
  folder.use();
  ASSERT_TRUE(sdk_pebble_prepare("k"));
  EXPECT_EQ(sdk_pebble_status().port, 83);
  const auto busy = host_->logs("Pebble SDK port is unavailable; trying the next port.");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].details["port"], 82);
  // 98 is Linux's number for EADDRINUSE, so this text is tied to that platform.
  EXPECT_EQ(busy[0].details["error"], "Address already in use (os error 98)");
  const auto started = host_->logs("Pebble SDK socket listener started.");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].details["fallback"], true);
  EXPECT_EQ(started[0].details["selected_port"], 83);
  ::close(held);
}

TEST_F(PebblePrepare, AllPortsHeldFailsAndTheNextCallTriesAgain) {
  std::vector<int> held;
  // Index i holds port 82 + i, 101 listeners in all, so held[50] is port 132.
  for (int port = 82; port <= 182; ++port) held.push_back(hold_port(static_cast<std::uint16_t>(port)));
  ProgramFolder folder("good");
  folder.use();
  auto prepared = sdk_pebble_prepare("k");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Pebble 本地通信端口 82-182 均不可用");
  // Initialisation comes before the port search, so it stands although prepare failed, and no
  // status event is sent.
  EXPECT_TRUE(sdk_pebble_status().initialized);
  EXPECT_EQ(sdk_pebble_status().port, 0);
  EXPECT_TRUE(host_->events("pebble-sdk-status").empty());
  ::close(held[50]);  // port 132
  // The same key now only needs its socket: the search runs again from 82, finds 132 as the one
  // free port, and InitPebbleSDK is not called a second time.
  ASSERT_TRUE(sdk_pebble_prepare("k"));
  EXPECT_EQ(sdk_pebble_status().port, 132);
  EXPECT_EQ(files_.journal("InitPebbleSDK").size(), 1u);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace vornw::shell
