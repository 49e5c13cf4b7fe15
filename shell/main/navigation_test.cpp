#include "shell/main/navigation.h"

#include "base/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

vornw::framework::Url url_of(const std::string& text) {
  auto url = vornw::framework::parse_url(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(vornw::framework::Url{});
}

}  // namespace

TEST(Navigation, DecisionTable) {
  using V = NavigationVerdict;
  struct Case {
    const char* url;
    V before;  // embed-interactive flag not set
    V after;   // flag set
  };
  const std::vector<Case> cases = {
      {"vornw://localhost/index.html", V::allow, V::allow},
      {"http://vornw.localhost/home", V::allow, V::allow},
      {"asset://localhost/x.png", V::allow, V::allow},
      {"file:///tmp/page.html", V::allow, V::allow},
      {"http://127.0.0.1:3100/", V::allow, V::allow},
      {"https://localhost/", V::allow, V::allow},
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
      {"ftp://game.vornw.com/", V::cancel, V::allow},                  // other schemes
      {"about:blank", V::cancel, V::allow},
      {"mailto:someone@vornw.com", V::cancel, V::allow},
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

class ExternalUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vornw-external-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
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
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / "journal.tmp").string() << "'\n/bin/mv '" << (dir_ / "journal.tmp").string()
                          << "' '" << (dir_ / "journal").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string journal() const { return vornw::testing::slurp_when_present(dir_ / "journal", 5s); }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(ExternalUrlTest, OpensExactlyTheTrimmedAddressAsOneArgument) {
  install_opener("xdg-open");
  ASSERT_TRUE(open_external_url("  https://ardent.vornw.com/news?a=1&b=2 \t"));
  EXPECT_EQ(journal(), "https://ardent.vornw.com/news?a=1&b=2\n");
}

TEST_F(ExternalUrlTest, ShellCharactersStayInTheAddress) {
  install_opener("xdg-open");
  const std::string address = "https://x.vornw.com/?q=$(touch pwned)&r=`id`|x;y";
  ASSERT_TRUE(open_external_url(address));
  EXPECT_EQ(journal(), address + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ExternalUrlTest, FallsBackToGio) {
  install_opener("gio");
  ASSERT_TRUE(open_external_url("http://127.0.0.1:9/x"));
  EXPECT_EQ(journal(), "open\nhttp://127.0.0.1:9/x\n");
}

TEST_F(ExternalUrlTest, Errors) {
  install_opener("xdg-open");
  EXPECT_EQ(open_external_url(" \t ").error(), "链接地址为空。");
  EXPECT_EQ(open_external_url("ftp://down.vornw.com/a.zip").error(), "不支持的链接协议: ftp");
  EXPECT_EQ(open_external_url("javascript:alert(1)").error(), "不支持的链接协议: javascript");
  EXPECT_EQ(open_external_url("not a url").error(), "无效的链接地址: relative URL without a base");
  EXPECT_EQ(open_external_url("https://").error(), "无效的链接地址: empty host");
  fs::remove(dir_ / "bin" / "xdg-open");
  auto none = open_external_url("https://ardent.vornw.com/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("打开系统浏览器失败: ", 0), 0u) << none.error();
}

TEST_F(ExternalUrlTest, NewWindowsAreRefusedAndOpenedOutside) {
  install_opener("xdg-open");
  EXPECT_FALSE(on_new_window("https://kf.vornw.com/help"));
  EXPECT_EQ(journal(), "https://kf.vornw.com/help\n");
}
