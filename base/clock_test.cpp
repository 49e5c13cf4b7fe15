/*
 * Checks that a test clock can replace now() and be removed again, and that errno values give the
 * untranslated system texts.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace vornw {
namespace {

TEST(Clock, ReplaceableAndRestorable) {
  const SystemTime fixed = SystemTime{} + std::chrono::milliseconds(1700000000123);
  set_clock_for_testing([fixed] { return fixed; });
  EXPECT_EQ(now(), fixed);
  set_clock_for_testing({});
  const auto real = std::chrono::system_clock::now();
  // The two readings are taken at different moments, so they are compared with a tolerance.
  EXPECT_LT(std::chrono::abs(now() - real), std::chrono::seconds(5));
}

TEST(SysErrorText, UntranslatedTexts) {
  EXPECT_EQ(sys_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(sys_error_text(EACCES), "Permission denied");
  EXPECT_EQ(sys_error_text(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace vornw
