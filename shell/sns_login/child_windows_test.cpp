// The child windows' addresses and label families.
#include "shell/sns_login/child_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace vornw::shell {
namespace {

TEST(ChildWindowsTest, OnlyWebAddressesOpenAWindow) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused for its scheme
  };
  const Case cases[] = {
      {"https://graph.qq.com/oauth2.0/authorize?x=1", "https://graph.qq.com/oauth2.0/authorize?x=1"},
      {"HTTP://res.vornw.com/a", "http://res.vornw.com/a"},
      {"file:///etc/passwd", nullptr},
      {"vornw://localhost/index.html", nullptr},
      {"ftp://127.0.0.1/x", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,<p>x</p>", nullptr},
      {"about:blank", nullptr},
  };
  for (const ChildWindowFamily* family : {&kSnsLoginFamily, &kAssistFamily}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(family->prefix) + " " + c.url);
      auto address = child_window_address(*family, c.url);
      if (c.opened) {
        // A refusal falls back to "", which equals no expected address, so the row fails without
        // reading a missing value.
        EXPECT_EQ(address.value_or(""), c.opened);
        continue;
      }
      ASSERT_FALSE(address);
      // Only the family's own text is compared, so it makes no difference whether the parser or
      // the scheme check refused the address.
      EXPECT_TRUE(address.error().starts_with(std::string(family->invalid_url))) << address.error();
    }
  }
}

// The rows cover a label equal to the prefix, one a byte short of it, and one that differs only in
// case, which does not belong.
TEST(ChildWindowsTest, FamiliesCompareLabelsAsBytes) {
  struct Case {
    const char* label;
    std::string_view prefix;
    bool in;
  } cases[] = {{"sns-login", "sns-login", true},    {"sns-login-qq", "sns-login", true},
               {"sns-logi", "sns-login", false},    {"SNS-login-qq", "sns-login", false},
               {"assist-", "assist-", true},        {"assist", "assist-", false},
               {"main", "sns-login", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(in_family(c.label, c.prefix), c.in);
  }
}

}  // namespace
}  // namespace vornw::shell
