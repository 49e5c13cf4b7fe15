/*
 * Pins the wire format with fixed expected texts and digests, so a change in a key, a field order
 * or a sign shows up as a failing comparison. Most tests loop over a local table of cases and
 * print the input of a failing row. The digests checked for sign_of appear again inside the
 * expected bodies, which ties each builder to the exact parts it must sign. The functions are
 * called directly, with no network or Statpost object.
 */
#include "statpost/wire.h"

#include <gtest/gtest.h>

namespace vornw::statpost {
namespace {

using nlohmann::json;

// Expected digests computed with md5sum, apart from this code.
TEST(Sign, IsTheMd5OfTheConcatenatedParts) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    const char* expected;
  };
  // Apart from the first two and the last, the rows follow the part orders the body builders use.
  // A digest that fails here as well as in a body points to sign_of, while one that fails only in
  // the body points to the builder's choice of parts.
  const Case cases[] = {
      {{}, "d41d8cd98f00b204e9800998ecf8427e"},
      {{"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {{"100882", "vorn_platform_100882", "dev-1", "init", "1700000000000", "k123"},
       "e3028ee63f8ae939a91e7a1459d182eb"},
      {{"app9", "vorn_platform_app9", "dev-2", "init", "k123"}, "2e32bd731fa866b4b4026b6e04fa7042"},
      {{"ev", "-5", "k123"}, "f0b6e1657ce9e4bd026911e2e735cdfc"},
      {{"BI_ACCOUNT_PROPERTY", "k123"}, "874acc18c7b450f504c6d2b1e1b86bd8"},
      {{"7", "ch", "dev3", "-1", "loc", "42", "k123"}, "3b0c939da1b2a0f5eff05f516c58cf35"},
      {{"中文", "k123"}, "437ef41975b597f60f20c2c982e8de5e"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_of(c.parts), c.expected);
}

TEST(Bodies, AreCompactKeySortedAndSigned) {
  NewInitParams n;
  n.appid = "app9";
  n.channel = "vorn_platform_app9";
  n.event_name = "init";
  n.device_id = "dev-2";
  n.client_time = "2024-05-01 09:04:05.007";
  n.install_time = 5;
  // Neither this width nor the ram text below may reach the body; the expected text has no width
  // and shows the fixed "1.2/4" for ram.
  n.width = 1920;
  n.ram = "ignored";
  EXPECT_EQ(
      init_appid_body(n, "k123").dump(),
      R"({"account_id":"","app_version":"","appid":"app9","channel":"vorn_platform_app9",)"
      R"("client_time":"2024-05-01 09:04:05.007","device_id":"dev-2","device_model":"","disk":"30/200",)"
      R"("event_name":"init","install_time":5,"manufacturer":"","os":"","os_version":"","ram":"1.2/4",)"
      R"("report_server":1,"sdk_version":"","sign":"2e32bd731fa866b4b4026b6e04fa7042"})");

  InitParams r;
  r.account_id = "acc";
  // Follows the order a record-form event needs: the empty text gives {}, then the identity
  // members are added, then the body is built.
  json props = record_event_properties("");
  set_identity_members(props, "g", "r", "l", "u");
  // The time is passed on its own, and -5 must appear as a number in the body and as "-5" in the
  // signed text.
  EXPECT_EQ(record_event_body("ev", -5, r, props, "k123").dump(),
            R"({"account_id":"acc","client_time":-5,"event_name":"ev","normal_account":"acc",)"
            R"("properties":{"guid":"g","role_id":"r","role_lv":"l","uid":"u"},)"
            R"("sign":"f0b6e1657ce9e4bd026911e2e735cdfc","zone_offset":8})");

  // This body and the next carry the same event name and sign; only the account-property one has
  // "account_id" and "zone_offset".
  EXPECT_EQ(login_body("t", json{{"oper_type", 0}}, "k123").dump(),
            R"({"client_time":"t","event_name":"BI_ACCOUNT_PROPERTY","properties":{"oper_type":0},)"
            R"("sign":"874acc18c7b450f504c6d2b1e1b86bd8"})");
  EXPECT_EQ(
      account_property_body("a", "t", json{{"oper_type", 1}}, "k123").dump(),
      R"({"account_id":"a","client_time":"t","event_name":"BI_ACCOUNT_PROPERTY",)"
      R"("properties":{"oper_type":1},"sign":"874acc18c7b450f504c6d2b1e1b86bd8","zone_offset":8})");
  EXPECT_EQ(location_body(7, "ch", "dev3", -1, "loc", 42, "k123").dump(),
            R"({"channel":"ch","client_time":42,"device_id":"dev3","game_id":7,"guid":-1,)"
            R"("sign":"3b0c939da1b2a0f5eff05f516c58cf35","user_location":"loc"})");

  // Invalid UTF-8 in a text fails the serialisation: nothing could be sent.
  EXPECT_THROW(json_event_body("ev\xff", "", "t", json::object(), "k").dump(), json::type_error);
}

TEST(Bodies, RecordFormPropertiesFromText) {
  struct Case {
    const char* text;
    json expected;
  };
  // Only an object or null is kept as parsed. "[1]" and "7" are valid JSON and still become
  // remarks, holding the original text.
  const Case cases[] = {
      {"", json::object()},
      {"not json", json{{"event_remark", "not json"}}},
      {"null", json()},
      {"[1]", json{{"event_remark", "[1]"}}},
      {"7", json{{"event_remark", "7"}}},
      {R"({"a":1})", json{{"a", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(record_event_properties(c.text), c.expected) << c.text;

  // Starts as null, the value record_event_properties returns for "null", and must end as an
  // object with exactly the four identity members.
  json null_props;
  set_identity_members(null_props, "g", "r", "l", "u");
  EXPECT_EQ(null_props.size(), 4u);
  // An array cannot be indexed by a text key, so the first assignment throws.
  json array_props = json::array({1});
  EXPECT_THROW(set_identity_members(array_props, "g", "r", "l", "u"), json::type_error);
}

TEST(Headers, OnlyTheInitEventGoesWithoutAuthorization) {
  struct Case {
    json body;
    bool authorised;
  };
  // The match is exact: a capital letter or a trailing space already makes it a different event. A
  // number, a missing name and a body that is not an object count as needing authorization.
  const Case cases[] = {
      {json{{"event_name", "init"}}, false}, {json{{"event_name", "Init"}}, true},
      {json{{"event_name", "init "}}, true}, {json{{"event_name", 5}}, true},
      {json{{"channel", "c"}}, true},        {json::array(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_authorization(c.body), c.authorised) << c.body.dump();
  // ERR comes before RES because the keys are sorted when serialised.
  EXPECT_EQ(synthesised_reply(), R"({"ERR":"report server timeout .","RES":-1})");
}

TEST(Replies, AreReadStrictly) {
  struct Case {
    const char* text;
    bool want_msg;
    // An empty optional means that read_reply must throw, which differs from a reply read with a
    // non-zero code.
    std::optional<std::int32_t> res;  // none: unreadable
    const char* err_or_msg;
  };
  // The large values guard against plain narrowing: 4294967296 is 2^32, whose low 32 bits are all
  // zero, so a cast would make a rejection look like acceptance. The fraction -0.9 truncates to 0
  // and needs no ERR, while true reads as 1 and does. The lowest value is written as a subtraction
  // because 2147483648 does not fit a 32-bit int.
  const Case cases[] = {
      {R"({"RES":0,"MSG":"tok"})", true, 0, "tok"},
      {R"({"RES":0})", false, 0, ""},
      {R"({"RES":0})", true, std::nullopt, ""},
      {R"({"RES":0,"MSG":5})", true, std::nullopt, ""},
      {R"({"RES":2,"ERR":"busy"})", true, 2, "busy"},
      {R"({"RES":2})", false, std::nullopt, ""},
      {R"({"RES":true,"ERR":"b"})", false, 1, "b"},
      {R"({"RES":false})", false, 0, ""},
      {R"({"RES":-0.9})", false, 0, ""},
      {R"({"RES":2.9,"ERR":"e"})", false, 2, "e"},
      {R"({"RES":4294967296,"ERR":"e"})", false, 2147483647, "e"},
      {R"({"RES":-4294967296,"ERR":"e"})", false, -2147483647 - 1, "e"},
      {R"({"RES":"0"})", false, std::nullopt, ""},
      {R"({"RES":null})", false, std::nullopt, ""},
      {R"({"ERR":"e"})", false, std::nullopt, ""},
      {R"([0])", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"<html>", false, std::nullopt, ""},
      {R"({"RES":0,})", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (!c.res) {
      // json::exception is the base of the library's parse, type and missing-member errors, so one
      // check serves all unreadable rows.
      EXPECT_THROW(read_reply(c.text, c.want_msg), json::exception) << c.text;
      continue;
    }
    const Reply reply = read_reply(c.text, c.want_msg);
    EXPECT_EQ(reply.res, *c.res) << c.text;
    // Compares the one text that belongs to the outcome. For an accepted reply whose message was
    // not wanted, that is an empty msg.
    EXPECT_EQ(reply.res == 0 ? reply.msg : reply.err, c.err_or_msg) << c.text;
  }
}

TEST(Urls, StoredUrlsMustLieUnderTheBase) {
  struct Case {
    const char* url;
    const char* base;
    bool under;
  };
  // The double slash has to pass, since kLoginPath begins with a slash and is joined to a base
  // that may end in one. In the third row the prefix breaks at the character after "example",
  // where the base has a slash and the URL a dot. The row with a line break does start with the
  // base and fails only on its control characters.
  const Case cases[] = {
      {"https://t.example/auth/report", "https://t.example/", true},
      {"https://t.example//auth/report", "https://t.example/", true},
      {"https://t.example.evil/auth/report", "https://t.example/", false},
      {"https://t.example/", "", false},
      {"https://t.example/a\r\nb", "https://t.example/", false},
      {"file:///etc/passwd", "https://t.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_under_base(c.url, c.base), c.under) << c.url;
}

}  // namespace
}  // namespace vornw::statpost
