// The FTP client against real servers on loopback: vsftpd, and a scripted
// pyftpdlib server for what vsftpd cannot be made to do.
#include "launcher/ftp_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/support/launcher/ftp_test_servers.h"
#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher::FTP {
namespace {

using testing::pattern_bytes;
using testing::put;
using testing::ScriptedServer;
using testing::ServedTree;
using testing::slurp;
using testing::Vsftpd;
namespace fs = std::filesystem;

const testing::ScriptedServerProgram kScript{VORNW_TEST_PYTHON3, VORNW_FTP_SCRIPTED_SERVER};

const std::string kBig = pattern_bytes(250000, 1);  // several 100 KiB blocks
const std::string kSmall = pattern_bytes(3000, 2);

std::size_t count_prefix(const std::vector<std::string>& commands, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& c : commands) n += c.rfind(prefix, 0) == 0;
  return n;
}

FtpSettings quick() {
  FtpSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.reply_timeout = std::chrono::milliseconds(3000);
  s.data_timeout = std::chrono::milliseconds(3000);
  return s;
}

std::string url(const std::string& host, int port, const std::string& path) {
  return "ftp://" + host + ":" + std::to_string(port) + "/" + path;
}

TEST(FtpUrlParse, Cases) {
  struct Case {
    const char* url;
    bool ok;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"ftp://u:p@ss@h.example:2121/dir/a.zip", true, "u", "p@ss", "h.example", 2121, "dir/a.zip"},
      {"FTP://u:p@h.example:2121/dir/a.zip", true, "u", "p", "h.example", 2121, "dir/a.zip"},
      {"ftp://h.example\\xclient_unpack\\a.dll", true, "", "", "h.example", 0, "xclient_unpack/a.dll"},
      {"h.example:21/a", true, "", "", "h.example", 21, "a"},
      {"ftp://h.example:70000/a", true, "", "", "h.example", 70000 - 65536, "a"},
      {"ftp://h.example", false, "", "", "", 0, ""},
      {"ftp://h.example/a:b", false, "", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = ParseFtpUrl(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
  }
}

TEST(FtpReplyParse, PassiveAddressAndAnnouncedSize) {
  _tstringA address;
  std::uint16_t port = 0;
  ASSERT_TRUE(ParsePasvReply("227 Entering Passive Mode (192,168,1,5,19,137).", address, port));
  EXPECT_EQ(address, "192.168.1.5");
  EXPECT_EQ(port, 5001);
  EXPECT_FALSE(ParsePasvReply("227 Entering Passive Mode 192,168,1,5,19,137", address, port));

  EXPECT_EQ(ParseAnnouncedSize("150 Opening BINARY mode data connection for a(1).zip (52428 bytes)."), 52428u);
  EXPECT_EQ(ParseAnnouncedSize("150 Opening data connection for x (52428 bytes)"), 52428u);
  EXPECT_EQ(ParseAnnouncedSize("150 Opening BINARY mode data connection."), std::nullopt);
}

TEST(FtpDownload, AgainstVsftpd) {
  ServedTree tree;
  tree.add("a.zip", kBig);
  tree.add("dir/b.dat", kSmall);
  tree.add("a(1).zip", kSmall);
  Vsftpd server(tree);
  testing::TempDir local;
  const std::string base = local.folder();

  struct : Progress {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    Status report(std::uint64_t done, std::optional<std::uint64_t> total) override {
      calls.emplace_back(static_cast<std::uint32_t>(total.value_or(0)), static_cast<std::uint32_t>(done));
      return {};
    }
    bool stop_requested() override { return false; }
  } progress;
  auto& calls = progress.calls;
  CFtpDownLoad client(quick());
  client.port = static_cast<std::uint16_t>(server.port());
  {
    SCOPED_TRACE("anonymous, into folders that do not exist yet");
    std::uint32_t size = 0;
    client.SetProgressCallback(&progress);
    ASSERT_EQ(client.Download("ftp://127.0.0.1/a.zip", (base + "x\\y\\a.zip").c_str(), &size), kFtpOk)
        << client.LastError();
    client.SetProgressCallback(nullptr);
    EXPECT_EQ(size, kBig.size());
    EXPECT_TRUE(slurp(local / "x/y/a.zip") == kBig);
    ASSERT_FALSE(calls.empty());
    const std::pair<std::uint32_t, std::uint32_t> last(kBig.size(), kBig.size());
    EXPECT_EQ(calls.back(), last);
    const auto reference = testing::run({"curl", "-s", "-o", (local / "curl.zip").string(),
                                         url("127.0.0.1", server.port(), "a.zip")});
    EXPECT_EQ(reference.exit_code, 0);
    EXPECT_TRUE(slurp(local / "curl.zip") == slurp(local / "x/y/a.zip"));
  }
  {
    SCOPED_TRACE("a second file on the same login; a name with parentheses; 150 and 226 together");
    EXPECT_EQ(client.Download("ftp://127.0.0.1/dir\\b.dat", (base + "b.dat").c_str(), nullptr), kFtpOk);
    EXPECT_TRUE(slurp(local / "b.dat") == kSmall);
    client.delay_retr_reply_for_testing(std::chrono::milliseconds(400));
    EXPECT_EQ(client.Download("ftp://127.0.0.1/a(1).zip", (base + "a1.zip").c_str(), nullptr), kFtpOk)
        << client.LastError();
    client.delay_retr_reply_for_testing(std::chrono::milliseconds(0));
    EXPECT_TRUE(slurp(local / "a1.zip") == kSmall);
  }
  {
    SCOPED_TRACE("another host name closes the first connection with QUIT");
    EXPECT_EQ(client.Download("ftp://localhost/dir/b.dat", (base + "c.dat").c_str(), nullptr), kFtpOk);
    EXPECT_TRUE(slurp(local / "c.dat") == kSmall);
  }
  {
    SCOPED_TRACE("550 is final");
    client.retry_count = 2;
    client.retry_delay = 10;
    EXPECT_EQ(client.Download("ftp://localhost/missing.zip", (base + "m.zip").c_str(), nullptr), kFtpBadUrl);
  }
  // vsftpd logs a session's last lines as its process gets to them: the
  // count is awaited, not slept for.
  for (int i = 0; i < 250 && count_prefix(server.commands(), "QUIT") < 3u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto commands = server.commands();
  // Ours: one login per host; curl's: one more.
  EXPECT_EQ(count_prefix(commands, "USER anonymous"), 3u);
  EXPECT_EQ(count_prefix(commands, "PASS"), 3u);  // vsftpd asks for one, empty or not
  EXPECT_EQ(count_prefix(commands, "RETR"), 6u);  // the 550 was not tried again
  EXPECT_EQ(count_prefix(commands, "QUIT"), 3u);  // curl's, the host change, after the 550
  // The first host's connection ends with QUIT; the second host's file is
  // fetched on a connection of its own. (After the login another vsftpd
  // process serves the connection: these are the logged-in parts.)
  const auto retrs = [](const std::vector<std::string>& s) {
    return std::count_if(s.begin(), s.end(), [](const std::string& c) { return c.rfind("RETR", 0) == 0; });
  };
  std::vector<std::vector<std::string>> fetching;
  for (const auto& s : server.sessions()) {
    if (retrs(s) > 0) fetching.push_back(s);
  }
  ASSERT_EQ(fetching.size(), 3u) << "ours, curl's, ours on the second host";
  EXPECT_EQ(retrs(fetching.front()), 3) << "a.zip, dir\\b.dat and a(1).zip on one login";
  EXPECT_EQ(fetching.front().back(), "QUIT");
  EXPECT_EQ(retrs(fetching.back()), 2) << "the second host's file and the 550";
}
struct ScriptedCase {
  const char* mode;
  std::uint32_t result;
  const char* last_error;  // GBK, as the client keeps it
  std::size_t attempts;    // RETR commands the server saw
};

// One server for the table; the user name of each URL picks the server's
// behaviour. Its greeting is always several 220- lines.
// A data connection that brings 32 bytes a second, never quite silent, fails
// as a broken one once a window (1 s here) has brought less than the slowest
// transfer the client takes (1 KiB a second), well before the file could
// arrive; a small file that arrives whole within its window is no trickle.
TEST(FtpDownload, ATrickleEndsLikeABrokenConnection) {
  ServedTree tree;
  tree.add("slow.zip", pattern_bytes(60000, 3));
  tree.add("b.dat", pattern_bytes(20, 4));
  ScriptedServer server(tree, kScript);
  testing::TempDir local;
  FtpSettings settings = quick();
  settings.low_speed = {1024, std::chrono::seconds(1)};
  CFtpDownLoad client(settings);
  client.port = static_cast<std::uint16_t>(server.port());
  std::uint32_t size = 0;
  EXPECT_EQ(client.Download("ftp://trickle:@127.0.0.1/slow.zip", (local.folder() + "slow.zip").c_str(), &size),
            kFtpReceiveFailed);
  EXPECT_EQ(client.LastError(), _tstringA("网络连接断开，下载失败！"));
  // Refused by the slowest transfer: the bytes that did arrive go with it.
  EXPECT_TRUE(client.LastEnd().by_limit);
  EXPECT_FALSE(fs::exists(local / "slow.zip"));
  ASSERT_EQ(client.Download("ftp://trickle:@127.0.0.1/b.dat", (local.folder() + "b.dat").c_str(), &size), kFtpOk)
      << client.LastError();
  EXPECT_EQ(slurp(local / "b.dat"), pattern_bytes(20, 4));

  // A reply that comes a byte at a time (the 227 to PASV, about 10 s long
  // here) ends as one that never comes.
  EXPECT_EQ(client.Download("ftp://slow_reply:@127.0.0.1/b.dat", (local.folder() + "c.dat").c_str(), &size),
            kFtpNoReply);
  EXPECT_FALSE(fs::exists(local / "c.dat"));
}

TEST(FtpDownload, AgainstTheScriptedServer) {
  const std::vector<ScriptedCase> cases = {
      {"normal", kFtpOk, "", 1},
      {"masquerade", kFtpOk, "", 1},
      {"together", kFtpOk, "", 1},
      {"short", kFtpSizeMismatch, "下载文件大小与服务器返回文件大小不符！", 2},
      {"nosize", kFtpBadReply, "服务器返回150 获取文件长度失败！", 2},
      {"silent_retr", kFtpNoReply, "服务器未成功返回", 2},
      {"stall_data", kFtpReceiveFailed, "网络连接断开，下载失败！", 2},
      {"pass_331", kFtpLoginFailed, "登陆失败！", 0},
  };
  ServedTree tree;
  tree.add("dir/a.zip", kBig);
  ScriptedServer server(tree, kScript);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir local;
    FtpSettings settings = quick();
    settings.reply_timeout = std::chrono::milliseconds(700);
    settings.data_timeout = std::chrono::milliseconds(700);
    CFtpDownLoad client(settings);
    client.port = static_cast<std::uint16_t>(server.port());
    client.retry_count = 1;
    client.retry_delay = 20;
    const std::string mode = c.mode;
    const std::string account = mode == "normal" ? "" : mode + ":any@";
    const auto before = server.commands();
    std::uint32_t size = 0;
    EXPECT_EQ(client.Download(("ftp://" + account + "127.0.0.1/dir/a.zip").c_str(), (local.folder() + "a.zip").c_str(),
                              &size),
              c.result);
    EXPECT_EQ(client.LastError(), c.last_error);
    const auto after = server.commands();
    const std::vector<std::string> commands(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    EXPECT_EQ(count_prefix(commands, "RETR dir/a.zip"), c.attempts);
    if (c.result == kFtpOk) {
      EXPECT_EQ(size, kBig.size());
      EXPECT_TRUE(slurp(local / "a.zip") == kBig);
    }
    if (mode == "short") {
      EXPECT_TRUE(slurp(local / "a.zip") == kBig);  // the bytes received stay
    }
    if (mode == "pass_331") {
      EXPECT_EQ(count_prefix(commands, "PASS"), 1u);
    }
  }
}

std::mutex hook_mutex;
std::vector<std::string> hook_texts;
void keep_hook_text(const char* text) {
  std::lock_guard lock(hook_mutex);
  hook_texts.emplace_back(text);
}

TEST(FtpDownload, AccountInTheUrl) {
  ServedTree tree;
  tree.add("dir/a.zip", kSmall);
  ScriptedServer server(tree, kScript, "u", "p@ss");
  testing::TempDir local;
  MessageHook = &keep_hook_text;
  ErrorHook = &keep_hook_text;
  CFtpDownLoad client(quick());
  client.user = "client-user";
  client.password = "client-password";
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(client.Download(("FTP://u:p@ss@127.0.0.1:" + port + "/dir/a.zip").c_str(), (local.folder() + "a.zip").c_str(),
                            nullptr),
            kFtpOk)
      << client.LastError();
  EXPECT_TRUE(slurp(local / "a.zip") == kSmall);
  EXPECT_EQ(client.Download(("ftp://u:wrong@127.0.0.1:" + port + "/dir/a.zip").c_str(),
                            (local.folder() + "b.zip").c_str(), nullptr),
            kFtpLoginFailed);
  MessageHook = nullptr;
  ErrorHook = nullptr;
  const auto commands = server.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "USER u");
  EXPECT_EQ(commands[1], "PASS p@ss");
  EXPECT_EQ(count_prefix(commands, "RETR dir/a.zip"), 1u);
  EXPECT_EQ(count_prefix(commands, "USER client-user"), 0u);
  // No hook ever saw a password.
  std::lock_guard lock(hook_mutex);
  EXPECT_NE(std::find(hook_texts.begin(), hook_texts.end(), "PASS ******"), hook_texts.end());
  EXPECT_NE(std::find(hook_texts.begin(), hook_texts.end(), "FTP账号或密码错误"), hook_texts.end());
  for (const auto& text : hook_texts) {
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
  }
  hook_texts.clear();
}

// A progress that asks to stop ends the transfer after the block it heard
// of, and no further attempt starts.
TEST(FtpDownload, AProgressThatAsksToStopEndsTheDownload) {
  ServedTree tree;
  tree.add("a.zip", kBig);
  Vsftpd server(tree);
  testing::TempDir local;
  struct : Progress {
    int reports = 0;
    Status report(std::uint64_t, std::optional<std::uint64_t>) override {
      ++reports;
      return {};
    }
    bool stop_requested() override { return reports > 0; }
  } progress;
  CFtpDownLoad client(quick());
  client.port = static_cast<std::uint16_t>(server.port());
  client.retry_count = 2;
  client.retry_delay = 10;
  client.SetProgressCallback(&progress);
  EXPECT_EQ(client.Download("ftp://127.0.0.1/a.zip", (local.folder() + "a.zip").c_str(), nullptr), kFtpNotStarted);
  EXPECT_EQ(progress.reports, 1);
  EXPECT_LT(slurp(local / "a.zip").size(), kBig.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // vsftpd's log lines of the session
  EXPECT_EQ(count_prefix(server.commands(), "RETR"), 1u);
  // Without the callback that asked to stop, the next goes through.
  client.SetProgressCallback(nullptr);
  std::uint32_t size = 0;
  EXPECT_EQ(client.Download("ftp://127.0.0.1/a.zip", (local.folder() + "b.zip").c_str(), &size), kFtpOk);
  EXPECT_EQ(size, kBig.size());
}

TEST(FtpDownload, StopEndsAWaitAndFailuresBeforeConnecting) {
  ServedTree tree;
  tree.add("a.zip", kSmall);
  ScriptedServer server(tree, kScript);
  testing::TempDir local;
  FtpSettings patient = quick();
  patient.reply_timeout = std::chrono::milliseconds(60000);
  CFtpDownLoad client(patient);
  client.port = static_cast<std::uint16_t>(server.port());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    client.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Download("ftp://silent_retr:x@127.0.0.1/a.zip", (local.folder() + "a.zip").c_str(), nullptr),
            kFtpStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  stopper.join();

  CFtpDownLoad fresh(quick());
  EXPECT_EQ(fresh.Download("ftp://127.0.0.1/a.zip", (local.folder() + "b.zip").c_str(), nullptr), kFtpConnectFailed);
  EXPECT_EQ(fresh.LastError(), "登陆失败！");
  EXPECT_EQ(fresh.Download("ftp://127.0.0.1", (local.folder() + "b.zip").c_str(), nullptr), kFtpBadUrl);
  EXPECT_EQ(fresh.LastError(), "ftp://127.0.0.1 为无效URL路径");
  EXPECT_EQ(fresh.Download(nullptr, (local.folder() + "b.zip").c_str(), nullptr), kFtpBadUrl);
  EXPECT_EQ(fresh.Download("ftp://127.0.0.1/a.zip", nullptr, nullptr), kFtpLocalFailed);
}

}  // namespace
}  // namespace vornw::launcher::FTP
