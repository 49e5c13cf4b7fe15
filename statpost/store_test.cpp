#include "statpost/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "testkit/services/harness.h"

namespace vornw::statpost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RandomId, KeepsItsForm) {
  const std::regex form("[0-9a-f]{12}4[0-9a-e][0-9a-f]{2}[89ab][0-9a-e][0-9a-f]{14}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = WideToNarrow(NewRandomId());
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(ClientTime, IsLocalTimeWithMilliseconds) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const std::string text = MakeClientTimeText();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
      << text;
  std::tm local{};
  localtime_r(&before, &local);
  char hour[8];
  std::strftime(hour, sizeof hour, "%H", &local);
  EXPECT_EQ(text.substr(11, 2), hour);  // not UTC (unless the hour just turned)
  unsetenv("TZ");
  tzset();
}

TEST(Conversions, AreStrictUtf8) {
  EXPECT_EQ(NarrowToWide("中文"), u"中文");
  EXPECT_EQ(WideToNarrow(u"中文😀"), "中文😀");
  try {
    NarrowToWide("a\xff");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encountered an invalid multibyte sequence.");
  }
  const char16_t lone[] = {u'a', 0xD800, 0};
  try {
    WideToNarrow(lone);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wcstombs failed");
  }
}

class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
};

TEST_F(StoreTest, IniFileReadsLongValuesAndCreatesOneFolderLevel) {
  const fs::path file = dir_.path() / "one" / "store.db";
  const CIniFile ini(file, /*unicode_when_new=*/true);
  const std::u16string long_value(1000, u'x');
  ini.SetString(u"S", u"K", long_value);
  EXPECT_EQ(ini.GetString(u"s", u"k"), long_value);  // names match without regard to case
  EXPECT_TRUE(bytes_of(file).starts_with("\xFF\xFE"));
  EXPECT_EQ(ini.GetString(u"S", u"missing"), u"");

  const CIniFile deep(dir_.path() / "a" / "b" / "store.db", true);
  deep.SetString(u"S", u"K", u"v");
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));

  // A file that exists keeps its form.
  const fs::path ansi = dir_.path() / "ansi.db";
  std::ofstream(ansi, std::ios::binary) << "[S]\r\nA=1\r\n";
  CIniFile(ansi, true).SetString(u"S", u"B", u"2");
  EXPECT_EQ(bytes_of(ansi), "[S]\r\nA=1\r\nB=2\r\n");
}

TEST_F(StoreTest, FailedEventsRoundTripAndEmptyStoresAreReadAgain) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  CUtils utils(dir_.path());
  EXPECT_TRUE(utils.LoadFailedEvents().is_null());

  // Another writer puts "{}" and then an entry: an empty store is read again.
  std::ofstream(data, std::ios::binary) << "[FENWICKDATA]\r\nDATA={}\r\n";
  EXPECT_EQ(utils.LoadFailedEvents(), json::object());
  std::ofstream(data, std::ios::binary)
      << "[FENWICKDATA]\r\nDATA={\"id1\":{\"event_name\":\"e\"}}\r\n";
  EXPECT_EQ(utils.LoadFailedEvents().size(), 1u);

  const json entry = {{"event_name", "ev"}, {"reportdata", {{"x", "中文"}}}, {"reporturl", "u"}};
  utils.AddFailedEvent(entry);
  const json store = utils.LoadFailedEvents();
  ASSERT_EQ(store.size(), 2u);
  utils.RemoveFailedEvent("not-there");
  CUtils again(dir_.path());
  EXPECT_EQ(again.LoadFailedEvents(), store);
  for (const auto& [id, value] : store.items()) {
    if (id != "id1") {
      EXPECT_EQ(value.dump(), entry.dump());
    }
  }
}

TEST_F(StoreTest, ADamagedStoreIsSetAside) {
  const fs::path data = dir_.path() / "fwreport" / "data.db";
  for (const char* damaged : {"{not json", "[1,2]", "7"}) {
    fs::create_directories(data.parent_path());
    std::ofstream(data, std::ios::binary) << "[FENWICKDATA]\r\nDATA=" << damaged << "\r\n";
    CUtils utils(dir_.path());
    EXPECT_TRUE(utils.LoadFailedEvents().is_null()) << damaged;
    utils.AddFailedEvent(
        json{{"event_name", "e"}, {"reportdata", json::object()}, {"reporturl", "u"}});
    EXPECT_EQ(CUtils(dir_.path()).LoadFailedEvents().size(), 1u) << damaged;
    const CIniFile ini(data);
    EXPECT_EQ(WideToNarrow(ini.GetString(u"FENWICKDATA", u"DATA_CORRUPT")), damaged);
    fs::remove(data);
  }
}

TEST_F(StoreTest, PublicPropertiesMergeWithoutOverriding) {
  CUtils utils(dir_.path());
  struct Case {
    const char* pub;
    json props;
    json expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":null,"c":"x"})", json{{"a", 2}}, json{{"a", 2}, {"c", "x"}}},
      {R"({"a":1})", json(), json{{"a", 1}}},
      {"", json{{"k", 1}}, json{{"k", 1}}},
      {"not json", json{{"k", 1}}, json{{"k", 1}}},
      {"[1,2]", json{{"k", 1}}, json{{"k", 1}}},
      {R"({"a":1})", json::array({1}), json::array({1})},
  };
  for (const auto& c : cases) {
    utils.SetPubPropText(c.pub);
    EXPECT_EQ(utils.MergePubProps(c.props), c.expected) << c.pub;
  }
  EXPECT_THROW(utils.SetPubPropText("\xff"), std::runtime_error);
}

}  // namespace
}  // namespace vornw::statpost
