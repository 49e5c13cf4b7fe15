/*
 * Checks the launcher bridge in two layers: first its decoders as plain functions, then live
 * windows, semaphores and the callback file. The decoder tests build raw payloads and expect a
 * notice for each non-null struct, followed by at most one decoded event. The live tests start a
 * bridge, post or send to its windows, and poll the events back. The bridge allows one holder at a
 * time and its test switches outlive a test, so each started bridge is stopped and each switch put
 * back before the next step.
 */
#include "shell/game_runtime/launcher_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/code_page.h"
#include "testkit/support/game_runtime/runtime_test_support.h"

using namespace vornw::shell;
using namespace std::chrono_literals;
namespace rt = vornw::shell::runtime_testing;
using vornw::platform::CopyDataStruct;

namespace {

// A zero-filled message body whose setters return the object, so a case reads as one chain. They
// never grow the buffer: offset plus length must stay within the size given at construction.
// Fields left unset stay zero, which the decoder reads as absent text.
struct Payload {
  std::vector<std::uint8_t> bytes;
  explicit Payload(std::size_t size) : bytes(size, 0) {}
  Payload& i32(std::size_t at, std::int32_t v) {
    std::memcpy(&bytes[at], &v, 4);  // little-endian host
    return *this;
  }
  Payload& u64(std::size_t at, std::uint64_t v) {
    std::memcpy(&bytes[at], &v, 8);
    return *this;
  }
  Payload& text(std::size_t at, std::string_view t) {
    std::memcpy(&bytes[at], t.data(), t.size());
    return *this;
  }
};

// The size passed on is the whole buffer, so a case picks its size through Payload's constructor
// alone. The struct only points at the bytes of `p`.
std::vector<LauncherBridgeEvent> decode(std::uint32_t dw, const Payload& p) {
  CopyDataStruct cds{dw, static_cast<std::uint32_t>(p.bytes.size()), p.bytes.data()};
  return decode_copy_data(&cds);
}

}  // namespace

TEST(LauncherBridgeDecoder, PayloadsByteForByte) {
  struct Case {
    const char* name;
    std::uint32_t dw;
    Payload payload;
    // nullopt means that the notice is the only event expected.
    std::optional<LauncherBridgeEvent> decoded;  // after the notice
  };
  // Longer than a 260-byte text field, so that a cut of it can fill one completely.
  const std::string long_text(300, 'v');
  std::vector<Case> cases;
  // One byte under the minimum: the id and text are present, yet the size alone rules the payload
  // out.
  cases.push_back({"version 1311", 10025, Payload(1311).i32(0, 82).text(12, "1.0"), std::nullopt});
  // The text at 272 fills bytes 272 to 531 without a NUL, so reading has to end at the field's
  // width and not run on into the field at 532. That next field holds only spaces, which trim to
  // nothing and so give nullopt.
  cases.push_back({"version 1312, trimmed, 260 bytes without NUL", 10025,
                   Payload(1312).i32(0, 82).text(12, "  1.2.3 ").text(272, long_text.substr(0, 260)).text(532, "   "),
                   GameVersion{"82", "1.2.3", std::string(260, 'v'), std::nullopt, std::nullopt}});
  // The id is read as signed and kept as text, and zeroed text fields give nullopt, not empty
  // strings.
  cases.push_back({"game id -1", 10025, Payload(1312).i32(0, -1), GameVersion{"-1", {}, {}, {}, {}}});
  cases.push_back({"progress 1059", 10026, Payload(1059).i32(0, 82), std::nullopt});
  // The narrow layout has 32-bit counts at 4 and 8 and its text at 20. The counts are unsigned, so
  // the -1 written here comes back as 4294967295.
  cases.push_back({"progress narrow 1060", 10026, Payload(1060).i32(0, 82).i32(4, -1).i32(8, 200).text(20, vornw::platform::utf8_to_ansi("下载")),
                   UpdateProgress{"82", 4294967295u, 200, "下载"}});
  // 1071 is the largest size still read as narrow; one byte more switches the layout.
  cases.push_back({"progress narrow 1071", 9027, Payload(1071).i32(0, 82).i32(4, 5).i32(8, 6),
                   UpdateProgress{"82", 5, 6, std::nullopt}});
  // From 1072 bytes the counts are 64-bit at 8 and 16 and the text moves to 32. Read as narrow,
  // this payload would give 0 from offset 4 and 705032704, the low half of 5000000000, from offset
  // 8.
  cases.push_back({"progress wide 1072", 10026,
                   Payload(1072).i32(0, 82).u64(8, 5'000'000'000ull).u64(16, 6'000'000'000ull).text(32, "m"),
                   UpdateProgress{"82", 5'000'000'000ull, 6'000'000'000ull, "m"}});
  cases.push_back({"result 1315", 10027, Payload(1315).i32(0, 82).i32(4, 1), std::nullopt});
  // Code 0 gives false in the event's third field. The message is converted from the code page and
  // then trimmed.
  cases.push_back({"result 1316", 9033, Payload(1316).i32(0, 82).i32(4, 0).text(16, vornw::platform::utf8_to_ansi(" 失败 ")),
                   UpdateResult{"82", 0, false, "失败"}});
  // Same size and number as the next case, so it is the id 83 that leaves this one without an
  // event.
  cases.push_back({"tandem result 83", 10031, Payload(792).i32(0, 83).i32(4, 2), std::nullopt});
  cases.push_back({"tandem result 10011", 10031, Payload(792).i32(0, 10011).i32(4, 3).text(12, "a").text(272, "b"),
                   TandemResult{"10011", 3, "a", "b"}});
  cases.push_back({"tandem progress 11", 10032, Payload(11).i32(0, 82), std::nullopt});
  // Twelve bytes hold just the id and two 32-bit counts, which is enough; the message is optional
  // and needs a longer payload.
  cases.push_back({"tandem progress 12", 10032, Payload(12).i32(0, 82).i32(4, 7).i32(8, 9),
                   TandemProgress{"82", 7, 9, std::nullopt}});
  cases.push_back({"tandem progress 1060 with message", 10032, Payload(1060).i32(0, 82).i32(4, 7).i32(8, 9).text(20, "t"),
                   TandemProgress{"82", 7, 9, "t"}});
  // 2000 bytes exceed every minimum above, so only the unknown number can stop the decoding.
  cases.push_back({"kind 10028", 10028, Payload(2000).i32(0, 82), std::nullopt});
  // Payloads shorter than a game id: nothing is read past them.
  for (const std::uint32_t kind : {10025u, 10026u, 9027u, 10027u, 9033u, 10031u, 10032u, 10028u}) {
    // Both sizes are below the four bytes of an id, and the notice must still come.
    for (const std::size_t size : {1u, 3u}) {
      cases.push_back({"a payload shorter than its game id", kind, Payload(size), std::nullopt});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = decode(c.dw, c.payload);
    // ASSERT and not EXPECT, here and for the size below, because the next lines index into the
    // vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], LauncherBridgeEvent(CopyDataNotice{c.dw, static_cast<std::uint32_t>(c.payload.bytes.size())}));
    ASSERT_EQ(events.size(), c.decoded ? 2u : 1u);
    if (c.decoded) {
      EXPECT_EQ(events[1], *c.decoded);
    }
  }
  // Without a struct there is nothing to report, not even a notice. With a struct but no data, the
  // notice repeats the claimed size of 1312 and decoding stops there.
  EXPECT_TRUE(decode_copy_data(nullptr).empty());
  CopyDataStruct null_data{10025, 1312, nullptr};
  EXPECT_EQ(decode_copy_data(&null_data), (std::vector<LauncherBridgeEvent>{CopyDataNotice{10025, 1312}}));
  EXPECT_EQ(copy_data_name(10028), "UNKNOWN");
  EXPECT_EQ(decode_ansi_field({}), std::nullopt);
}

TEST(LauncherBridgeDecoder, TextsGoThroughTheCodePage) {
  // The bytes go out in the ANSI code page while the expected text is UTF-8, so a decoder that
  // copied them raw would fail wherever the two encodings differ.
  const std::string gbk = vornw::platform::utf8_to_ansi("正在更新");
  auto events = decode(10027, Payload(1316).i32(0, 82).i32(4, 1).text(16, gbk));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<UpdateResult>(events[1]).message, "正在更新");
}

TEST(LauncherBridgeDecoder, PostedNumbers) {
  // The same 32 bits come back differently: wparam stays unsigned, lparam becomes a signed 32-bit
  // -1.
  EXPECT_EQ(decode_window_message(9038, 0xFFFFFFFFu, 0xFFFFFFFFll),
            std::optional<LauncherBridgeEvent>(WindowMessage{9038, 4294967295u, -1}));
  // 0x3FF lies just below the first accepted number, 0x400. The stop message is the bridge's own
  // signal and never becomes an event.
  EXPECT_EQ(decode_window_message(0x3FF, 0, 0), std::nullopt);
  EXPECT_EQ(decode_window_message(WM_BRIDGE_STOP, 0, 0), std::nullopt);
  EXPECT_EQ(decode_window_message(0x400, 1, 2), std::optional<LauncherBridgeEvent>(WindowMessage{0x400, 1, 2}));
}

// `seen` both filters repeats and carries the limit, so the caller must pass the same list for as
// long as the limit should count.
TEST(LauncherBridgeLog, EachNumberOnceAndAtMost24) {
  std::vector<std::uint32_t> seen;
  EXPECT_TRUE(launcher_message_line("runtime.update", {5029, 0, 0}, seen));
  EXPECT_FALSE(launcher_message_line("runtime.update", {5029, 0, 0}, seen));
  // 5029 already takes one place, so 4000 to 4022 fill the other 23 and the last seven numbers are
  // dropped.
  for (std::uint32_t n = 0; n < 30; ++n) launcher_message_line("runtime.update", {4000 + n, 0, 0}, seen);
  EXPECT_EQ(seen.size(), 24u);
  // Needs an empty list, since the full one above would give no line.
  auto line = launcher_message_line("x", {2028, 0, -5}, *new std::vector<std::uint32_t>);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->details, (nlohmann::json{{"message", 2028}, {"message_name", "WM_UPDATE_SUCCEED"}, {"wparam", 0}, {"lparam", -5}}));
}

namespace {

// Polls for about 1.5 seconds at most. It may return more than `want`, as each round empties the
// queue, or fewer on timeout, so callers compare the whole vector.
std::vector<LauncherBridgeEvent> drain(LauncherBridgeHandle& bridge, std::size_t want) {
  std::vector<LauncherBridgeEvent> events;
  for (int i = 0; i < 300 && events.size() < want; ++i) {
    while (auto e = try_receive_bridge_event(bridge)) events.push_back(std::move(*e));
    if (events.size() < want) std::this_thread::sleep_for(5ms);
  }
  return events;
}

}  // namespace

TEST(LauncherBridge, WindowsSemaphoresAndOneBridgeAtATime) {
  rt::LoggedSandbox sandbox;
  // The switch is process-wide, so a value left by another test would make the start fail.
  set_bridge_slot_broken_for_testing(false);
  auto bridge = start_launcher_bridge(RuntimeTimings{});
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(vornw::platform::find_window(std::string(kCoreWindowClass), std::string("vorn.platform.core")),
            bridge->core_window);
  EXPECT_EQ(vornw::platform::find_window(std::nullopt, std::string("VORNNETPLATFORM")), bridge->main_window);
  ASSERT_EQ(bridge->semaphores.size(), 2u);
  EXPECT_TRUE(bridge->semaphores[0].locked);
  // A second handle to the same named semaphore: its wait must time out while the bridge holds the
  // count.
  auto other = vornw::platform::NamedSemaphore::create_or_open("VornNetPlatform");
  EXPECT_EQ(other->wait(10ms), vornw::platform::NamedSemaphore::Wait::timed_out);

  EXPECT_EQ(start_launcher_bridge(RuntimeTimings{}).error(), "旧版 launcher 回调桥接正在使用中。");

  // Posts keep their order; 0x3FF gives nothing; a null copy-data struct gives nothing and answers 1.
  // (Order holds per window; the two windows are read by turns.)
  EXPECT_TRUE(vornw::platform::post_message(bridge->main_window, 0x3FF, 0, 0));
  EXPECT_TRUE(vornw::platform::post_message(bridge->main_window, 9038, 1, 2));
  // An event for 0x3FF would stand before this one, so the exact comparison also shows that it
  // gave none.
  EXPECT_EQ(drain(*bridge, 1), (std::vector<LauncherBridgeEvent>{WindowMessage{9038, 1, 2}}));
  EXPECT_EQ(vornw::platform::send_copy_data_without_struct(bridge->core_window, 2000ms).value(), 1);
  const std::vector<std::uint8_t> version = Payload(1312).i32(0, 82).text(12, "1").text(272, "2").bytes;
  EXPECT_EQ(vornw::platform::send_copy_data(bridge->core_window, 0, 10025, version, 2000ms).value(), 1);
  auto events = drain(*bridge, 2);
  // The exact pair also shows that the send without a struct queued nothing.
  EXPECT_EQ(events, (std::vector<LauncherBridgeEvent>{CopyDataNotice{10025, 1312},
                                                      GameVersion{"82", "1", "2", std::nullopt, std::nullopt}}));

  // The stop message destroys a window without an event.
  const auto main = bridge->main_window;
  // Posting does not wait for the window thread, hence the polling for up to a second before the
  // check.
  EXPECT_TRUE(vornw::platform::post_message(main, WM_BRIDGE_STOP, 0, 0));
  for (int i = 0; i < 200 && vornw::platform::is_window(main); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(vornw::platform::is_window(main));
  EXPECT_FALSE(try_receive_bridge_event(*bridge));
  log_bridge_started("runtime.update", *bridge);
  // Stopping has to release the semaphores even though one window is already gone. The wait below
  // then takes the count, and `other` keeps it for the next start.
  stop_launcher_bridge(std::move(*bridge));
  EXPECT_EQ(other->wait(10ms), vornw::platform::NamedSemaphore::Wait::acquired);

  // Another process's count: the bridge still opens, that semaphore unlocked.
  auto again = start_launcher_bridge(RuntimeTimings{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->semaphores[0].locked);
  EXPECT_TRUE(again->semaphores[1].locked);
  log_bridge_started("runtime.update", *again);
  stop_launcher_bridge(std::move(*again));
  other->close();
  const auto started = sandbox.entries("runtime.update");
  ASSERT_EQ(started.size(), 2u);
  // Entry 1 belongs to the second bridge, the one that opened while `other` held the first
  // semaphore.
  EXPECT_EQ(started[1]["details"]["semaphores"],
            (nlohmann::json::array({{{"name", "VornNetPlatform"}, {"locked", false}},
                                    {{"name", "Vorn.Platform.Core"}, {"locked", true}}})));
  EXPECT_EQ(vornw::platform::find_window(std::string(kCoreWindowClass), std::nullopt), std::nullopt);
}

TEST(LauncherBridge, BrokenSlotAndLateWindowThread) {
  set_bridge_slot_broken_for_testing(true);
  EXPECT_EQ(start_launcher_bridge(RuntimeTimings{}).error(), "旧版 launcher 回调桥接状态锁定失败。");
  set_bridge_slot_broken_for_testing(false);

  RuntimeTimings shrunk;
  // The start waits 50 ms while the thread sleeps 300 ms, so the start always gives up first.
  shrunk.bridge_report_limit = 50ms;
  set_bridge_thread_delay_for_testing(300ms);
  // The counter runs on across tests, so only its growth by one means something.
  const int given_up_before = given_up_bridge_threads_done_for_testing();
  EXPECT_EQ(start_launcher_bridge(shrunk).error(), "更新桥接窗口初始化超时。");
  set_bridge_thread_delay_for_testing(0ms);
  // The late thread makes its windows after its delay, finds it was given up
  // and takes them down again; a new bridge then opens alone.
  for (int i = 0; i < 800 && given_up_bridge_threads_done_for_testing() == given_up_before; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(given_up_bridge_threads_done_for_testing(), given_up_before + 1);
  // Valid only after the counter has moved; before that the late thread may still be making or
  // removing its windows.
  EXPECT_EQ(vornw::platform::find_window(std::string(kCoreWindowClass), std::nullopt), std::nullopt);
  auto bridge = start_launcher_bridge(RuntimeTimings{});
  ASSERT_TRUE(bridge) << bridge.error();
  stop_launcher_bridge(std::move(*bridge));
}

TEST(LauncherBridge, CallbackKeysGoIntoVornnetDb) {
  rt::LoggedSandbox sandbox;
  write_bridge_callback_config("runtime.version_check");
  const auto db = sandbox.program_data() / "Vorn.net" / "Vornnet.db";
  // Compared byte for byte, so key order and CRLF endings count. LastCall belongs to the first
  // section only.
  EXPECT_EQ(vornw::testing::Sandbox::read(db),
            "[VornNet]\r\nWndClassName=VORN_PLATFORM_CORE\r\nWindowName=Vorn.Platform.Core\r\nLastCall=PLATFORM\r\n"
            "[82]\r\nWndClassName=VORN_PLATFORM_CORE\r\nWindowName=Vorn.Platform.Core\r\n");
  auto logged = sandbox.entries("runtime.version_check");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "已写入旧版 launcher 回调窗口配置。");
  EXPECT_EQ(logged[0]["details"]["path"], db.string());

  std::filesystem::remove(db);
  // A directory in the file's place makes the write fail even for root, whom file permissions
  // would not stop.
  std::filesystem::create_directory(db);  // a folder where the file should be
  // Another log name keeps this entry apart from the success logged above, so exactly one is
  // expected.
  write_bridge_callback_config("runtime.update");
  auto failed = sandbox.entries("runtime.update");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "写入旧版 launcher 回调窗口配置失败，仍会尝试监听窗口消息。");
  // Only the start is compared, because the system's error text follows. It names the first key,
  // where writing stopped.
  EXPECT_TRUE(failed[0]["details"]["error"].get<std::string>().starts_with("写入 " + db.string() + " [VornNet]WndClassName 失败: "))
      << failed[0]["details"]["error"];
}
