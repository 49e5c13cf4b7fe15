/*
 * Runs one table of raw values through the environment readers, so each row shows how they differ
 * on the same text. For example, " 5" is a positive number for positive_env_number but not a valid
 * count of milliseconds.
 */
#include "base/env_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vornw {
namespace {

constexpr const char* kName = "VORNW_ENV_SETTINGS_TEST";

struct Case {
  std::optional<std::string> value;  // none: unset
  std::optional<std::string> text;
  // The test passes 7 as the fallback, so 7 here means that the value was refused; "0" gives 7
  // because the number must be above 0.
  long long number;
  std::optional<long long> milliseconds;
};

TEST(EnvSettings, ReadsOneVariableByItsRules) {
  const Case cases[] = {
      {std::nullopt, std::nullopt, 7, std::nullopt},
      {"", std::nullopt, 7, std::nullopt},
      {"250", "250", 250, 250},
      {"0", "0", 7, 0},
      {"-3", "-3", 7, std::nullopt},
      {"12ms", "12ms", 7, std::nullopt},
      {" 5", " 5", 5, std::nullopt},
      {"https://a.example/", "https://a.example/", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Each row sets or clears the variable itself, so nothing carries over from the row before.
    if (c.value) {
      ::setenv(kName, c.value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(env_value(kName), c.value);
    EXPECT_EQ(env_text(kName), c.text);
    EXPECT_EQ(env_text_or(kName, "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(positive_env_number(kName, 7), c.number);
    const auto ms = env_milliseconds(kName);
    EXPECT_EQ(ms ? std::optional<long long>(ms->count()) : std::nullopt, c.milliseconds);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace vornw
