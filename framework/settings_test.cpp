/*
 * Checks how a settings object reaches its readers through the application handle, using a type
 * that counts how often it is made from the environment. One test races eight threads on an
 * application with nothing registered and expects a single construction; the other registers a
 * value first and expects none. Both share the static counter, so each sets it to zero before it
 * starts.
 */
#include "framework/settings.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornw::framework {
namespace {

// Settings that count how often they are made from the environment.
struct CountedSettings {
  static inline std::atomic<int> made{0};
  int value = 0;
  static CountedSettings from_environment() {
    ++made;
    return CountedSettings{7};
  }
};

TEST(SettingsOf, ReadsTheEnvironmentOncePerApplicationWhenNoneIsRegistered) {
  CountedSettings::made = 0;
  App app = *Builder().build_headless_for_testing();
  std::vector<std::shared_ptr<const CountedSettings>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock; it must not grow while they
  // run.
  for (auto& slot : seen) threads.emplace_back([&app, &slot] { slot = settings_of<CountedSettings>(app); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CountedSettings::made.load(), 1);
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, seen.front());
    EXPECT_EQ(s->value, 7);
  }
  // Another application reads the environment for itself.
  App other = *Builder().build_headless_for_testing();
  EXPECT_NE(settings_of<CountedSettings>(other), seen.front());
  EXPECT_EQ(CountedSettings::made.load(), 2);
}

TEST(SettingsOf, GivesTheRegisteredObjectWithoutReadingTheEnvironment) {
  CountedSettings::made = 0;
  App app = *Builder().manage(CountedSettings{42}).build_headless_for_testing();
  EXPECT_EQ(settings_of<CountedSettings>(app)->value, 42);
  EXPECT_EQ(settings_of<CountedSettings>(app)->value, 42);
  EXPECT_EQ(CountedSettings::made.load(), 0);
}

}  // namespace
}  // namespace vornw::framework
