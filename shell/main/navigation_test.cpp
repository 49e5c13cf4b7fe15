/*
 * Tests the navigation verdicts as a table and the road to the browser with small shell scripts in
 * place of the real opener. The fixture points PATH at a directory of its own, where a script
 * writes its arguments to a journal that the test reads back. Rate and freshness tests pass in
 * made-up times, so their limits are met to the millisecond without sleeping. A case with an empty
 * error text expects the address to open; any other expects exactly that error.
 */
#include "shell/main/navigation.h"

#include "base/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vornw::shell;

namespace {

// A text that does not parse is reported as a failure but still yields an empty Url, so the
// remaining cases run.
vornw::framework::Url url_of(const std::string& text) {
  auto url = vornw::framework::parse_url(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(vornw::framework::Url{});
}

}  // namespace

TEST(Navigation, DecisionTable) {
  using V = NavigationVerdict;
  // Each row is decided twice, once for each state of the flag.
  struct Case {
    const char* url;
    V before;  // embed-interactive flag not set
    V after;   // flag set
  };
  // After the flag is set only the scheme matters: http and https rows become open_external, even
  // on loopback hosts, and the others become cancel.
  const std::vector<Case> cases = {
      // Once the flag is set nothing passes, whatever the address.
      {"vornw://localhost/index.html", V::allow, V::cancel},
      {"http://vornw.localhost/home", V::allow, V::open_external},
      {"asset://localhost/x.png", V::allow, V::cancel},
      {"file:///tmp/page.html", V::allow, V::cancel},
      {"http://127.0.0.1:3100/", V::allow, V::open_external},
      {"https://localhost/", V::allow, V::open_external},
      {"http://127.0.0.2/", V::cancel, V::open_external},
      {"https://ardent.vornw.com/news", V::allow, V::open_external},   // exact host
      {"https://game.vornw.com/", V::allow, V::open_external},         // a sub-domain of the main domain
      {"https://a.b.vornw.com/", V::allow, V::open_external},
      {"https://vornw.com/", V::cancel, V::open_external},             // the bare main domain
      {"https://evilvornw.com/", V::cancel, V::open_external},         // not a sub-domain
      {"https://vornw.com.evil.example/", V::cancel, V::open_external},
      {"https://vornw.net/", V::allow, V::open_external},              // the second domain itself
      {"https://www.vornw.net/", V::allow, V::open_external},
      {"https://shop.vornw.net/", V::cancel, V::open_external},        // its other sub-domains
      {"https://example.org/", V::cancel, V::open_external},
      {"ftp://game.vornw.com/", V::cancel, V::cancel},                 // other schemes
      {"about:blank", V::cancel, V::cancel},
      {"mailto:someone@vornw.com", V::cancel, V::cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = url_of(c.url);
    EXPECT_EQ(navigation_decision(url, false, navigation_allow_list()), c.before);
    EXPECT_EQ(navigation_decision(url, true, navigation_allow_list()), c.after);
  }
  // Hosts are compared as the parser gives them (lower case).
  EXPECT_EQ(navigation_decision(url_of("https://GAME.VornW.com/"), false, navigation_allow_list()), V::allow);
}

// PATH holds only the test's own bin directory, so an opener installed on the machine is not found
// by name. The process id and the test name keep parallel runs out of each other's directories.
class ExternalUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vornw-external-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A recording stand-in of the browser opener: one argument per line.
  void install_opener(const std::string& name) {
    fs::path script = dir_ / "bin" / name;
    // The script writes a temporary file and then renames it, so a reader never sees a
    // half-written journal. It calls /bin/mv by its full path because PATH no longer leads to the
    // system's tools.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / "journal.tmp").string() << "'\n/bin/mv '" << (dir_ / "journal.tmp").string()
                          << "' '" << (dir_ / "journal").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // Allows 5 s for the file, as the opener may still be running when the open call returns.
  std::string journal() const { return vornw::testing::slurp_when_present(dir_ / "journal", 5s); }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(ExternalUrlTest, OpensExactlyTheTrimmedAddressAsOneArgument) {
  install_opener("xdg-open");
  ASSERT_TRUE(open_external_url("  https://ardent.vornw.com/news?a=1&b=2 \t"));
  EXPECT_EQ(journal(), "https://ardent.vornw.com/news?a=1&b=2\n");
}

// No shell may interpret the address on its way to the opener: the substitutions, the pipe and the
// semicolon must arrive as plain text within one argument.
TEST_F(ExternalUrlTest, ShellCharactersStayInTheAddress) {
  install_opener("xdg-open");
  const std::string address = "https://x.vornw.com/?q=$(touch pwned)&r=`id`|x;y";
  ASSERT_TRUE(open_external_url(address));
  // Only the blank is encoded.
  EXPECT_EQ(journal(), "https://x.vornw.com/?q=$(touch%20pwned)&r=`id`|x;y\n");
  // If a shell had run the substitution, touch would have left this file in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ExternalUrlTest, FallsBackToGio) {
  // With no xdg-open in PATH the second opener is tried. It takes the subcommand "open" before the
  // address, hence two journal lines.
  install_opener("gio");
  ASSERT_TRUE(open_external_url("http://127.0.0.1:9/x"));
  EXPECT_EQ(journal(), "open\nhttp://127.0.0.1:9/x\n");
}

TEST_F(ExternalUrlTest, Errors) {
  install_opener("xdg-open");
  EXPECT_EQ(open_external_url(" \t ").error(), "链接地址为空。");
  EXPECT_EQ(open_external_url("ftp://down.vornw.com/a.zip").error(), "不支持的链接协议: ftp");
  EXPECT_EQ(open_external_url("javascript:alert(1)").error(), "不支持的链接协议: javascript");
  // The blanks are encoded before parsing, so the error is about the missing scheme and not about
  // the blanks.
  EXPECT_EQ(open_external_url("not a url").error(), "无效的链接地址: relative URL without a base");
  EXPECT_EQ(open_external_url("https://").error(), "无效的链接地址: empty host");
  // Leaves PATH without any opener, so both attempts fail.
  fs::remove(dir_ / "bin" / "xdg-open");
  auto none = open_external_url("https://ardent.vornw.com/");
  ASSERT_FALSE(none);
  // Only the prefix is compared, since the rest is the system's own text.
  EXPECT_EQ(none.error().rfind("打开系统浏览器失败: ", 0), 0u) << none.error();
}

// The opener gets the address the checks saw: nothing a browser or the
// desktop's opener would split, cut or read as another address.
TEST_F(ExternalUrlTest, TheOpenerGetsTheNormalisedAddressAndControlCharactersAreRefused) {
  install_opener("xdg-open");
  struct Case {
    std::string given;
    std::string opened;  // empty: refused with `error`
    std::string error;
  };
  // Browsers read a backslash in a web address as a slash, which would make evil.example the host;
  // encoded as %5C it stays in the user part and the host is kf.vornw.com. The text with a NUL
  // needs its explicit length of 23, which is 21 characters of address, the NUL and the x, because
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"https://kf.vornw.com/a b?q=中 文", "https://kf.vornw.com/a%20b?q=%E4%B8%AD%20%E6%96%87", ""},
      {"https://kf.vornw.com/\"x\"<y>{z}^", "https://kf.vornw.com/%22x%22%3Cy%3E%7Bz%7D%5E", ""},
      {"https://evil.example\\@kf.vornw.com/", "https://evil.example%5C@kf.vornw.com/", ""},
      {"https://kf.vornw.com/%41%20", "https://kf.vornw.com/%41%20", ""},
      {"https://kf.vornw.com/\nhttps://evil.example/", "", "链接地址含有控制字符。"},
      {"https://kf.vornw.com/a\rb", "", "链接地址含有控制字符。"},
      {std::string("https://kf.vornw.com/\0x", 23), "", "链接地址含有控制字符。"},
      {"https://kf.vornw.com/\x7f", "", "链接地址含有控制字符。"},
      {"https://kf.vornw.com/\x1b[2J", "", "链接地址含有控制字符。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Without this, journal() could return at once with the address of an earlier row.
    fs::remove(dir_ / "journal");
    auto opened = open_external_url(c.given);
    if (c.opened.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(journal(), c.opened + "\n");
  }
}

// A new-window request opens the browser only for an address of an origin the
// main window's rows grant shell_open_external_url, and only a few times a
// second however many requests a page fires.
TEST_F(ExternalUrlTest, NewWindowRequestsOpenOnlyGrantedOriginsAFewTimesASecond) {
  install_opener("xdg-open");
  NewWindowLimit limit;
  // Any fixed base will do, as the limit looks only at differences between times.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    std::string url;
    std::chrono::milliseconds at;
    std::string error;  // empty: opened
  };
  // The three refused origins at 0 ms cost nothing, so the starts at 0, 10 and 20 ms fill the
  // limit. At 1000 ms the first is exactly one second old and drops out. At 1001 ms the window
  // holds 10, 20 and 1000 ms and is full again; at 1010 ms the second drops out.
  const Case cases[] = {
      {"https://evil.example.org/phish", 0ms, "新窗口地址未获授权: https://evil.example.org"},
      {"https://vornw.com/", 0ms, "新窗口地址未获授权: https://vornw.com"},
      {"http://kf.vornw.com.evil.example/", 0ms, "新窗口地址未获授权: http://kf.vornw.com.evil.example"},
      {"https://kf.vornw.com/1", 0ms, ""},
      {"https://kf.vornw.com/2", 10ms, ""},
      {"https://kf.vornw.com/3", 20ms, ""},
      {"https://kf.vornw.com/4", 30ms, "新窗口打开过于频繁，已忽略。"},
      {"https://kf.vornw.com/5", 999ms, "新窗口打开过于频繁，已忽略。"},
      {"https://kf.vornw.com/6", 1000ms, ""},
      {"https://kf.vornw.com/7", 1001ms, "新窗口打开过于频繁，已忽略。"},
      {"https://kf.vornw.com/8", 1010ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(dir_ / "journal");
    auto opened = open_new_window_request(c.url, limit, t0 + c.at);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(journal(), c.url + "\n");
  }
  // Twenty requests at one instant start the browser three times.
  NewWindowLimit burst;
  // All calls carry the same time, so nothing expires between them.
  int started = 0;
  for (int i = 0; i < 20; ++i)
    if (burst.take(t0)) ++started;
  EXPECT_EQ(started, kNewWindowStartsPerSecond);
}

// The link road opens an address only for a fresh input of the player, each
// input at most once, and only for a granted origin within the limit.
TEST_F(ExternalUrlTest, TheLinkRoadOpensOneAddressPerInputOfThePlayer) {
  install_opener("xdg-open");
  using vornw::framework::UserInput;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LinkRoad road;
  constexpr const char* kNotThePlayers = "链接未经玩家操作打开，已忽略。";
  struct Case {
    const char* what;
    std::string url;
    UserInput input;
    std::chrono::milliseconds at;
    std::string error;  // empty: opened
  };
  // The used serial goes from 0 to 1, then 2, then 4. The foreign address leaves it at 1, so input
  // 2 can still open the next row. Input 3 is 2001 ms old when tried, one past the window. Input 1
  // returns with a new time but stays refused, as its serial is below 2. The starts at 10, 160 and
  // 3001 ms never reach the rate limit, so that cannot be what refuses a row.
  const Case cases[] = {
      {"no input at all", "https://kf.vornw.com/0", {}, 0ms, kNotThePlayers},
      {"an input", "https://kf.vornw.com/1", {1, t0}, 10ms, ""},
      {"the same input again", "https://kf.vornw.com/2", {1, t0}, 20ms, kNotThePlayers},
      {"a foreign address does not use the input", "https://evil.example.org/", {2, t0 + 100ms}, 150ms,
       "新窗口地址未获授权: https://evil.example.org"},
      {"which then opens a granted one", "https://kf.vornw.com/3", {2, t0 + 100ms}, 160ms, ""},
      {"an input too old", "https://kf.vornw.com/4", {3, t0 + 200ms}, 200ms + kUserActivationWindow + 1ms,
       kNotThePlayers},
      {"an older serial", "https://kf.vornw.com/5", {1, t0 + 3000ms}, 3000ms, kNotThePlayers},
      {"a newer one", "https://kf.vornw.com/6", {4, t0 + 3000ms}, 3001ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "journal");
    auto opened = road.open(c.url, c.input, t0 + c.at);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(journal(), c.url + "\n");
  }
  // However fast the player clicks, a few starts a second.
  fs::path starts = dir_ / "starts";
  // Replaces the recording script with one that appends, so that each start leaves its own line
  // where the journal would keep only the last.
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << starts.string() << "'\n";
  LinkRoad burst;
  int started = 0;
  // Every serial is new and every input 1 ms old, so only the rate limit can refuse here.
  for (std::uint64_t serial = 1; serial <= 20; ++serial)
    if (burst.open("https://kf.vornw.com/burst", {serial, t0}, t0 + 1ms)) ++started;
  EXPECT_EQ(started, kNewWindowStartsPerSecond);
  // The scripts may finish after open returns, so the lines are awaited and not counted at once.
  EXPECT_TRUE(vornw::testing::wait_until(
      [&] { return std::ranges::count(vornw::testing::slurp(starts), '\n') == kNewWindowStartsPerSecond; }, 5s));
}

TEST_F(ExternalUrlTest, NewWindowsAreRefusedAndOpenedOutsideOnTheUsersInput) {
  install_opener("xdg-open");
  // This goes through the process-wide road, not a local one, so a serial used here stays used for
  // later calls in the same process.
  EXPECT_FALSE(on_new_window("https://kf.vornw.com/help", {}));
  // That nothing opens can only be seen after a wait, which gives a wrongly started script time to
  // write its journal.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir_ / "journal")) << "a new window without the player's input opens nothing";
  // The input's time is read before the handler reads the clock itself, so it is not later than
  // `now` and counts as fresh.
  EXPECT_FALSE(on_new_window("https://kf.vornw.com/help", {1, std::chrono::steady_clock::now()}));
  EXPECT_EQ(journal(), "https://kf.vornw.com/help\n");
}
