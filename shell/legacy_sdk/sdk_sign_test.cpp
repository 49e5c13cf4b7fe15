/*
 * Pins the exact text of the signed bodies and query strings, and the rules for password hashing,
 * phone numbers, login tickets and clock-based numbers. Most expectations are fixed literals, so a
 * change in the fields, their order inside a hash or the escaping shows up as a mismatch. Tests
 * that read the time hold it still with FixedClock; the address tests pass their seconds in
 * directly.
 */
#include "shell/legacy_sdk/sdk_sign.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "shell/legacy_sdk/web_address.h"

namespace vornw::shell {
namespace {

using nlohmann::json;

// Expected digests come from `printf %s ... | md5sum`, not from this code.
AccountSdkSettings test_settings() {
  // The base addresses and time limits keep their defaults, since the signing functions read only
  // these three fields.
  AccountSdkSettings s;
  s.merchant_id = "100234";
  s.signing_key = "TestSigningKey000000001";
  s.role_query_key = "ABCDEF-0123456789-0123456789ABCDEF";
  return s;
}
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// Holds the injectable clock at one instant for the object's lifetime. The destructor hands over
// an empty function whatever was set before, so two of these must not overlap: the end of the
// inner one would also remove the outer one's time.
class FixedClock {
 public:
  explicit FixedClock(std::chrono::nanoseconds since_epoch) {
    // The cast converts to SystemTime's own tick, which drops any finer part of the nanoseconds
    // given.
    set_clock_for_testing([since_epoch] { return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)); });
  }
  ~FixedClock() { set_clock_for_testing({}); }
};

TEST(SdkSignTest, BodiesAreSignedAndWrittenByteForByte) {
  const auto s = test_settings();
  FixedClock clock(std::chrono::nanoseconds(1700000000123456789LL));
  const std::uint32_t key = login_key_number();
  // Checked before the bodies because the expected password login texts contain this number, both
  // as Key and inside Sign.
  EXPECT_EQ(key, 6787u);
  struct Case {
    const char* name;
    json body;
    const char* text;
  } cases[] = {
      {"sms", build_sms_code_body(s, "13800138000"),
       R"({"MerId":"100234","MobileStr":"13800138000","SType":"PHONELOGIN","Sign":"e2ca4fd15bf51e36b4111c570d8fce4c"})"},
      {"captcha login", build_phone_login_body(s, "13800138000", "123456", kDevice, "vorn"),
       R"({"Captcha":"123456","DeviceCode":"0123456789abcdef0123456789abcdef","InnerSource":"vorn","MerId":"100234","Phone":"13800138000","Sign":"4df5b04a6e1ae01d48a9ad28bb1cfd47"})"},
      {"normal login", build_password_login_body(s, "alice", "secret", kDevice, "vorn", key),
       R"({"AccountName":"alice","DeviceCode":"0123456789abcdef0123456789abcdef","GameID":82,"InnerSource":"vorn","Key":6787,"MerId":"100234","Password":"5ebe2294ecd0e0f08eab7690d2a6ee69","Sign":"98ffaa650fe4bb8f08320dd06e4e461b"})"},
      {"normal login with an MD5 in capitals",
       build_password_login_body(s, "alice", "0123456789ABCDEF0123456789ABCDEF", kDevice, "vorn", key),
       R"({"AccountName":"alice","DeviceCode":"0123456789abcdef0123456789abcdef","GameID":82,"InnerSource":"vorn","Key":6787,"MerId":"100234","Password":"0123456789abcdef0123456789abcdef","Sign":"943868069279469c7d4c69d770b7eec2"})"},
      {"partner login", build_partner_login_body(s, "u|1|0|9|t", kDevice),
       R"({"DeviceCode":"0123456789abcdef0123456789abcdef","LoginResult":"u|1|0|9|t","MerId":"100234","Sign":"ec37b2b6390f82230c9c93e3119120f8"})"},
      {"pay limit without the merchant id in its sign", build_pay_limit_body(s, " alice "),
       R"({"AccountName":" alice ","MerId":"100234","Sign":"c51c351087df922946e525fedabd00b7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON object keeps its keys sorted, so the literals above are in alphabetical order and
    // not in the order the builders list them.
    EXPECT_EQ(c.body.dump(), c.text);
  }
  // The SMS code is not part of the CaptchaLogin sign; the device code is.
  EXPECT_EQ(build_phone_login_body(s, "13800138000", "654321", kDevice, "vorn")["Sign"],
            build_phone_login_body(s, "13800138000", "123456", kDevice, "vorn")["Sign"]);
  EXPECT_NE(build_phone_login_body(s, "13800138000", "123456", "ffff", "vorn")["Sign"],
            build_phone_login_body(s, "13800138000", "123456", kDevice, "vorn")["Sign"]);
}

TEST(SdkSignTest, PasswordHashRuleLooksAtBytes) {
  struct Case {
    std::string password;
    bool taken_as_md5;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},    // 31
      {"0123456789abcdef0123456789abcdef0", false},  // 33
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcd\xC3\xA9", false},  // 32 bytes, not all digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    if (c.taken_as_md5) {
      std::string lower = c.password;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF. Lowering by hand keeps the expected text independent of the helper
      // password_hash uses.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(password_hash(c.password), lower);
    } else {
      EXPECT_EQ(password_hash(c.password), md5_hex(c.password));
    }
  }
  // The loop above takes md5_hex as its measure, so these two lines tie it and short_hash to known
  // digests.
  EXPECT_EQ(md5_hex("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(short_hash("abc"), "900150983cd24f");
}

TEST(SdkSignTest, AddressesCarryFormEncodedSignedQueries) {
  const auto s = test_settings();
  // The address already has a query, which shows that the signed pairs are added after x=1 and do
  // not replace it. The space in "acc 1" must come out as '+'.
  auto role = WebAddress::parse("http://127.0.0.1:8080/api/query/role?x=1");
  ASSERT_TRUE(role);
  build_role_query_url(s, *role, "acc 1", "82", 1700000000);
  EXPECT_EQ(role->full_text(),
            "http://127.0.0.1:8080/api/query/role?x=1&msg=1700000000&sig=48d37e949408e147d27d2da5d5a710cf&gameid=82"
            "&userid=acc+1");

  auto sns = WebAddress::parse("https://sdk.example/sdk/snsLogin");
  ASSERT_TRUE(sns);
  // The inner source "a b~*" covers three cases at once: the space becomes '+', '~' is escaped and
  // '*' stays as it is.
  auto url = third_party_login_url(s, *sns, "wechat", kDevice, "a b~*", 1700000000);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://sdk.example/sdk/snsLogin?merid=100234&sns=wx&rcode=0123456789abcdef0123456789abcdef"
                  "&innersource=a+b%7e*&sign=99ce39672dc70c0ddb667a97d09a88ee&ts=1700000000");
  // Provider names must match exactly: another letter case, the short form used in the query and
  // an empty name are all refused.
  for (const char* provider : {"WeChat", "wx", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(third_party_login_url(s, *sns, provider, kDevice, "vorn", 1).error(), "不支持的第三方登录类型");
  }

  auto page = WebAddress::parse("https://account.example/passport/views/register.jsp");
  ASSERT_TRUE(page);
  // The '/' inside a value has to be escaped, while the slashes of the path stay.
  EXPECT_EQ(assist_page_url(*page, "plat form", "89/37"),
            "https://account.example/passport/views/register.jsp?ctco=plat+form&co=89%2f37");
  // The address writer prints escapes in lower case; the encoder itself in upper case.
  EXPECT_EQ(form_encode("Az09*-._ ~!\xE4\xB8\xAD"), "Az09*-._+%7E%21%E4%B8%AD");
}

TEST(SdkSignTest, ChecksAndTicketNormalisation) {
  // The refused numbers cover a wrong first digit, 12 digits, 10 digits, a letter in the last
  // place and no text at all.
  struct PhoneCase {
    const char* phone;
    bool ok;
  } phones[] = {{"13800138000", true}, {"23800138000", false}, {"138001380001", false},
                {"1380013800", false}, {"1380013800a", false}, {"", false}};
  for (const auto& c : phones) {
    SCOPED_TRACE(c.phone);
    auto r = validate_phone(c.phone);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "请输入有效的 11 位手机号");
    }
  }
  // The pair-form rows show that key case, spaces around keys and values, pair order, unknown keys
  // and a piece without '=' do not matter. The spaced " a|b|c|d|e " shows that the joined form is
  // not trimmed.
  struct TicketCase {
    const char* text;
    const char* result;  // or the error text
    bool ok;
  } tickets[] = {
      {"UserName = bob&time=1&fcm=0&uid=9&token=t", "bob|1|0|9|t", true},
      {"extra=x&token=t&uid=9&fcm=0&time=1&username=bob&more", "bob|1|0|9|t", true},
      {"username=first&time=1&fcm=0&uid=9&token=t&username=last", "last|1|0|9|t", true},  // the last one wins
      {"username=bob&time=1&fcm=0&uid=9&token=", "Pebble 回调字段不完整", false},
      {"username=bob&time=1&fcm=0&uid=9", "Pebble 回调字段不完整", false},
      {" a|b|c|d|e ", " a|b|c|d|e ", true},
      {"a|b|c|d", "Pebble 回调格式无效", false},
      {"a|b|c|d|e|f", "Pebble 回调格式无效", false},
      {"a||c|d|e", "Pebble 回调格式无效", false},
  };
  for (const auto& c : tickets) {
    SCOPED_TRACE(c.text);
    auto r = parse_login_ticket(c.text);
    // This must stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok, and only the one that r holds may be read.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.result);
  }
}

TEST(SdkSignTest, KeyNumberFollowsTheClock) {
  {
    // Each clock has its own block, so the first is destroyed before the second is set.
    FixedClock clock(std::chrono::nanoseconds(1700000000123456789LL));
    EXPECT_EQ(login_key_number(), 6787u);
    EXPECT_EQ(unix_seconds(), 1700000000u);
  }
  {
    // Five nanoseconds before 1970 gives zero whole seconds, and login_key_number replaces the
    // negative count with 0 before hashing, which makes the expected key 6916.
    FixedClock before_1970(std::chrono::nanoseconds(-5));
    EXPECT_EQ(unix_seconds(), 0u);
    // md5("0") = cfcd2084...: 0xcfcd2084 % 9000 + 1000
    EXPECT_EQ(login_key_number(), 0xcfcd2084u % 9000 + 1000);
  }
}

}  // namespace
}  // namespace vornw::shell
