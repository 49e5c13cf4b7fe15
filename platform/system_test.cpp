/*
 * Checks the small system services against what the system itself reports: privileges, thread
 * stacks, opening a browser, kernel facts, GUIDs, random bytes and message boxes. Most
 * expectations come from an independent source, such as geteuid, the uname tool or the thread's
 * own attributes. The message box tests share process-wide state, a presenter and an environment
 * variable, which their fixture resets after each test.
 */
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/admin.h"
#include "platform/browser.h"
#include "platform/guid.h"
#include "platform/message_box.h"
#include "platform/os_version.h"
#include "platform/thread.h"
#include "testkit/support/platform/test_support.h"

namespace vornw::platform {
namespace {

TEST(Admin, EffectiveRootOnly) {
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The child gives 0 when it no longer counts as elevated. A failure to drop privileges gives 99,
  // so it cannot pass for success.
  EXPECT_EQ(testing::as_nobody([] { return is_elevated() ? 1 : 0; }), 0);
}

// The thread gets the stack it asked for (the shell builds its application
// context on 8 MiB) and the caller waits for its end.
TEST(Thread, RunsWithTheStackItAskedFor) {
  // The sizes are 1 MiB and 8 MiB.
  for (std::size_t stack : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    std::size_t seen = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    ASSERT_TRUE(run_on_thread_with_stack(stack, [&] {
      // The running thread reads its own attributes, so this is the stack it really has and not
      // the size that was requested.
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      ASSERT_EQ(pthread_attr_getstacksize(&attr, &seen), 0);
      pthread_attr_destroy(&attr);
      other_thread = !pthread_equal(caller, pthread_self());
    }));
    // The system may give more than was asked for, but not less.
    EXPECT_GE(seen, stack);
    EXPECT_TRUE(other_thread);
  }
  auto refused = run_on_thread_with_stack(1, [] {});  // below the system's minimum
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid argument");
}

TEST(Browser, OnlyWebAddressesAreOpened) {
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "", "httpx://a", "-h"}) {
    auto opened = open_in_system_browser(address);
    ASSERT_FALSE(opened) << address;
    EXPECT_EQ(opened.error(), "not an http or https address") << address;
  }
}

// The kernel's own names, as uname(1) prints them.
TEST(OsFacts, AgreeWithUname) {
  const OsFacts facts = read_os_facts();
  // The uname tool ends its output with a newline, which the facts do not carry.
  EXPECT_EQ(facts.sysname + "\n", testing::capture("uname -s"));
  EXPECT_EQ(facts.release + "\n", testing::capture("uname -r"));
  EXPECT_EQ(facts.machine + "\n", testing::capture("uname -m"));
  EXPECT_NE(facts.os_release.find("ID="), std::string::npos);
}

TEST(Guid, Version4TextForm) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const Guid g = new_guid().value();
    // The top four bits of data3 hold the version, 4, and the top two bits of data4[0] are binary
    // 10. That is why the fourth group in the pattern starts with 8, 9, A or B.
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
    const std::string text = guid_to_string(g);
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  // A repeated GUID would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 2000u);

  // Fixed values pin the byte order: the first two bytes of data4 form the fourth group, A9DD, and
  // the other six the last one.
  Guid fixed;
  fixed.data1 = 0x62AB5D82;
  fixed.data2 = 0xFDC1;
  fixed.data3 = 0x4DC3;
  fixed.data4 = {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97};
  EXPECT_EQ(guid_to_string(fixed), "62AB5D82-FDC1-4DC3-A9DD-070D1D495D97");
}

TEST(Guid, RandomBytesFillTheBuffer) {
  std::string a(4096, '\0'), b(4096, '\0');
  random_bytes(a.data(), a.size());
  random_bytes(b.data(), b.size());
  // Two equal or all-zero buffers of 4096 random bytes are too unlikely to matter, so either would
  // mean the buffer was not filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(4096, '\0'));
  // A length of zero is allowed together with a null pointer.
  random_bytes(nullptr, 0);
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("VORNW_TEST_MESSAGE_BOX_LOG");
    // The presenters capture local variables of a test by reference, so none may stay installed
    // once the test body has ended.
    set_message_box_presenter({});
  }
};

TEST_F(MessageBoxTest, RecordedAsJsonLinesWhenALogIsNamed) {
  testing::TempDir dir;
  const auto log = dir / "boxes.jsonl";
  ::setenv("VORNW_TEST_MESSAGE_BOX_LOG", log.c_str(), 1);
  bool presented = false;
  // With a log named, the presenter must stay unused even though one is installed; standard error
  // still gets the message.
  set_message_box_presenter([&](std::string_view, std::string_view, MessageBoxKind) { presented = true; });
  ::testing::internal::CaptureStderr();
  show_message_box("请以管理员身份运行", "请右键程序选择“以管理员身份运行”，\n或在 UAC 提示中选择“是”。",
                   MessageBoxKind::warning);
  // Leaving out the kind means error. The byte FF is never valid in UTF-8, so it reaches the log
  // as U+FFFD, the bytes EF BF BD.
  show_message_box("提示", "bad \xFF byte");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(presented);
  EXPECT_NE(stderr_text.find("提示: bad"), std::string::npos);

  std::istringstream lines(testing::slurp(log));
  std::string line;
  // The first text contains a line break, but JSON escapes it, so each record stays on one line
  // and two boxes give two lines.
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["title"], "请以管理员身份运行");
  EXPECT_EQ(records[0]["text"], "请右键程序选择“以管理员身份运行”，\n或在 UAC 提示中选择“是”。");
  EXPECT_EQ(records[0]["kind"], "warning");
  EXPECT_EQ(records[1]["kind"], "error");
  EXPECT_EQ(records[1]["text"], "bad \xEF\xBF\xBD byte");
}

TEST_F(MessageBoxTest, PresenterElseStandardError) {
  std::string seen;
  set_message_box_presenter([&](std::string_view title, std::string_view text, MessageBoxKind kind) {
    seen = std::string(title) + "|" + std::string(text) + "|" + std::to_string(static_cast<int>(kind));
  });
  show_message_box("沃恩拉力网", "程序运行出现异常", MessageBoxKind::info);
  // The final 0 is the numeric value of MessageBoxKind::info.
  EXPECT_EQ(seen, "沃恩拉力网|程序运行出现异常|0");

  // An empty presenter counts as none, which sends the next box to standard error as "title:
  // text".
  set_message_box_presenter({});
  ::testing::internal::CaptureStderr();
  show_message_box("提示", "等待旧版拉力网退出失败");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "提示: 等待旧版拉力网退出失败\n");
}

}  // namespace
}  // namespace vornw::platform
