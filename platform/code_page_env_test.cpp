#include <gtest/gtest.h>

#include "platform/code_page.h"

namespace vornw::platform {
namespace {

// Run with VORNW_ANSI_CODE_PAGE=1252 in the environment.
TEST(CodePageSetting, ReadFromTheEnvironment) {
  EXPECT_EQ(ansi_code_page(), 1252);
  EXPECT_EQ(ansi_to_utf8("\xE9"), "é");
}

}  // namespace
}  // namespace vornw::platform
