/*
 * Checks that a cleared environment gives the defaults, that set variables replace them and that
 * unusable values do not. Environment variables belong to the whole process, so the fixture clears
 * the listed ones before and after each test; a test that sets another variable has to add it to
 * that list.
 */
#include "shell/game_delivery/delivery_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>


namespace vornw::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariables[] = {"VORNW_DELIVERY_CDN_DOMAINS",      "VORNW_DELIVERY_REDIR_DATA_SALT",
                                      "VORNW_DELIVERY_RETRY_BACKOFF_MS", "VORNW_DELIVERY_LOW_SPEED_SECS",
                                      "VORNW_DELIVERY_CURL_RETRIES",     "VORNW_DELIVERY_CURL_RETRY_DELAY_SECS"};

class DeliverySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(DeliverySettingsTest, TheEnvironmentOverTheDefaults) {
  // Taken before any variable is set, because the last check compares the blank host list with
  // this result.
  const DeliverySettings defaults = DeliverySettings::from_environment();
  EXPECT_EQ(defaults.cdn.domains,
            (std::vector<std::string>{"dl1.vornw-cdn.com/", "dl2.vornw-cdn.com/", "dl3.vornw-cdn.com/"}));
  EXPECT_FALSE(defaults.cdn.redir_data_salt);
  EXPECT_EQ(defaults.retry_backoff_unit, 1000ms);
  EXPECT_EQ(defaults.preparing_wait, 350ms);
  EXPECT_EQ(defaults.recovery_probe_limit, 3s);
  EXPECT_EQ(defaults.download_pass_interval, 1000ms);
  EXPECT_EQ(defaults.download_stall_secs, 60);
  EXPECT_EQ(defaults.curl_retries, 5);
  EXPECT_EQ(defaults.curl_retry_delay_secs, 2);

  ::setenv("VORNW_DELIVERY_CDN_DOMAINS", " a.example/ ,, b.example/,c.example/", 1);
  ::setenv("VORNW_DELIVERY_REDIR_DATA_SALT", "salt", 1);
  ::setenv("VORNW_DELIVERY_RETRY_BACKOFF_MS", "25", 1);
  ::setenv("VORNW_DELIVERY_LOW_SPEED_SECS", "7", 1);
  ::setenv("VORNW_DELIVERY_CURL_RETRIES", "0", 1);  // not above 0: the default
  ::setenv("VORNW_DELIVERY_CURL_RETRY_DELAY_SECS", "x", 1);
  const DeliverySettings set = DeliverySettings::from_environment();
  // The list is split at commas, trimmed, and its empty entry dropped, so four pieces give three
  // hosts in their written order.
  EXPECT_EQ(set.cdn.domains, (std::vector<std::string>{"a.example/", "b.example/", "c.example/"}));
  EXPECT_EQ(set.cdn.redir_data_salt, "salt");
  EXPECT_EQ(set.retry_backoff_unit, 25ms);
  EXPECT_EQ(set.download_stall_secs, 7);
  // Both curl values are unusable here: "0" leaves 5 retries and "x" leaves the delay of 2
  // seconds.
  EXPECT_EQ(set.curl_retries, 5);
  EXPECT_EQ(set.curl_retry_delay_secs, 2);

  // Only blank entries: the built-in hosts.
  ::setenv("VORNW_DELIVERY_CDN_DOMAINS", " , ", 1);
  EXPECT_EQ(DeliverySettings::from_environment().cdn.domains, defaults.cdn.domains);
}

}  // namespace
}  // namespace vornw::shell
