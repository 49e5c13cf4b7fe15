#pragma once
// The launcher bridge: two hidden windows that the game's updater
// `launcher.exe` finds by class or title and reports to through WM_COPYDATA
// and posted messages; the decoded events reach one consumer at a time
// through an unbounded channel. While the bridge is open the shell holds the
// semaphores "VornNetPlatform" and "Vorn.Platform.Core". At most one bridge is
// open in the process.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/message_window.h"
#include "shell/file_logger/file_logger.h"
#include "platform/named_semaphore.h"
#include "platform/process.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/signature_probe/game_program.h"

namespace vornw::shell {

inline constexpr const char* kCoreWindowClass = "VORN_PLATFORM_CORE";
inline constexpr const char* kCoreWindowTitle = "Vorn.Platform.Core";
inline constexpr const char* kMainBridgeClass = "VORN_PLATFORM_MAIN_BRIDGE";
inline constexpr const char* kMainBridgeTitle = "VornNetPlatform";
inline constexpr std::uint32_t WM_BRIDGE_STOP = 0x8191;

// Posted numbers the callers act on.
inline constexpr std::uint32_t WM_UPDATE_SUCCEED = 2028;
inline constexpr std::uint32_t WM_RUN_WITHOUT_UPDATE = 2033;
inline constexpr std::uint32_t WM_DOWNLOAD_VERSION_ERROR = 2043;
inline constexpr std::uint32_t WM_INSTALL_PATCH = 2056;
inline constexpr std::uint32_t WM_INSTALL_COMPLETE = 2057;
inline constexpr std::uint32_t WM_INSTALL_VRN_ERROR = 2074;
inline constexpr std::uint32_t WM_INSTALL_LAUNCHER_FILE_FAILED = 2075;
inline constexpr std::uint32_t WM_FILE_DOWNLOAD_START = 4026;
inline constexpr std::uint32_t WM_FILE_DOWNLOAD_END = 4027;
inline constexpr std::uint32_t WM_FILELIST_DOWNLOAD_OK = 4028;
inline constexpr std::uint32_t WM_FILE_DOWNLOAD_ERROR = 4029;
inline constexpr std::uint32_t WM_UPDATE_COMPLETE = 5028;
inline constexpr std::uint32_t WM_NO_NEW_VERSION = 5029;
inline constexpr std::uint32_t WM_PLATFORM_ACTIVE_INSTANCE = 9038;

// Copy-data kinds (dwData).
inline constexpr std::uint32_t WM_COPYDATA_GAME_VERSION = 10025;
inline constexpr std::uint32_t WM_COPYDATA_UPDATE_PROGRESS = 10026;
inline constexpr std::uint32_t WM_COPYDATA_UPDATE_RESULT = 10027;
inline constexpr std::uint32_t WM_COPYDATA_TANDEM_RESULT = 10031;
inline constexpr std::uint32_t WM_COPYDATA_TANDEM_PROGRESS = 10032;
inline constexpr std::uint32_t WM_PLATFORM_PROGRESS = 9027;
inline constexpr std::uint32_t WM_PLATFORM_UPDATE_GAME = 9033;

struct CopyDataNotice {
  std::uint32_t dw_data = 0;
  std::uint32_t cb_data = 0;
  bool operator==(const CopyDataNotice&) const = default;
};
struct WindowMessage {
  std::uint32_t msg = 0;
  std::uint64_t wparam = 0;  // the 32-bit parameter, zero-extended
  std::int64_t lparam = 0;   // the 32-bit parameter, sign-extended
  bool operator==(const WindowMessage&) const = default;
};
struct GameVersion {
  std::string game_id;
  std::optional<std::string> local_version, server_version, third_text, fourth_text;
  bool operator==(const GameVersion&) const = default;
};
struct UpdateProgress {
  std::string game_id;
  std::uint64_t position = 0, total = 0;
  std::optional<std::string> message;
  bool operator==(const UpdateProgress&) const = default;
};
struct UpdateResult {
  std::string game_id;
  std::int32_t result = 0;
  bool success = false;
  std::optional<std::string> message;
  bool operator==(const UpdateResult&) const = default;
};
struct TandemResult {
  std::string game_id;
  std::int32_t state = 0;
  std::optional<std::string> first_text, message;
  bool operator==(const TandemResult&) const = default;
};
struct TandemProgress {
  std::string game_id;
  std::uint64_t position = 0, total = 0;
  std::optional<std::string> message;
  bool operator==(const TandemProgress&) const = default;
};

using LauncherBridgeEvent = std::variant<CopyDataNotice, WindowMessage, GameVersion, UpdateProgress, UpdateResult,
                                         TandemResult, TandemProgress>;

// "WM_UPDATE_SUCCEED", …, "UNKNOWN" for a posted number; the same for copy-data kinds.
std::string_view posted_message_name(std::uint32_t msg);
std::string_view copy_data_name(std::uint32_t dw_data);

// One text area: the bytes before the first NUL of the first 260, through the
// code page, trimmed; none when empty.
std::optional<std::string> decode_ansi_field(std::span<const std::uint8_t> area);

// The events of one WM_COPYDATA (lparam: the COPYDATASTRUCT, null allowed):
// none for a null struct; else the notice, then the decoded kind when the
// payload is long enough.
std::vector<LauncherBridgeEvent> decode_copy_data(const platform::CopyDataStruct* data);

// The event of any other message: a WindowMessage for numbers 0x400 and above
// except WM_BRIDGE_STOP.
std::optional<LauncherBridgeEvent> decode_window_message(std::uint32_t msg, std::uint64_t wparam,
                                                         std::int64_t lparam);

// The window procedure of both bridge windows.
std::int64_t bridge_window_proc(platform::WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                                std::int64_t lparam);

struct NamedSemaphoreGuard {
  std::string name;
  platform::NamedSemaphore handle;
  bool locked = false;
  // The same name in the meeting folder of the game's programs.
  platform::NamedSemaphore for_game;
};

// For each name: create or open the count-1 semaphore and wait on it for at
// most `wait`; a name that cannot be opened has no guard. With
// `game_account`, the name is taken in the meeting folder of the game's
// programs that run as that account too.
std::vector<NamedSemaphoreGuard> acquire_named_semaphores(const std::vector<std::string>& names,
                                                          std::chrono::milliseconds wait,
                                                          std::optional<uid_t> game_account = std::nullopt);

// The channel between the windows and the consumer.
struct BridgeChannel {
  std::mutex mutex;
  std::deque<LauncherBridgeEvent> events;
  bool sender_open = true;
  bool receiver_open = true;
};

struct LauncherBridgeHandle {
  std::shared_ptr<BridgeChannel> events;
  std::vector<NamedSemaphoreGuard> semaphores;
  platform::WindowHandle core_window = 0;
  platform::WindowHandle main_window = 0;
  std::thread thread;
};

// Opens the bridge. Errors: "旧版 launcher 回调桥接状态锁定失败。", "旧版 launcher
// 回调桥接正在使用中。", "创建旧版 launcher 桥接窗口失败: class={}, title={}, error={}",
// "更新桥接窗口初始化超时。", "启动更新桥接线程失败: {}". The timings give the
// semaphore wait and how long the window thread may take to report. The
// windows and semaphores are registered in the meeting folder of the game's
// programs that run as `game_account` (0: root), so that they, and no other
// account's processes, reach them.
Result<LauncherBridgeHandle> start_launcher_bridge(const RuntimeTimings& timings, uid_t game_account = 0);
// Closes the bridge: windows destroyed, thread joined, slot emptied, counts given back.
void stop_launcher_bridge(LauncherBridgeHandle&& handle);
// The next event, never waiting; none when nothing waits.
std::optional<LauncherBridgeEvent> try_receive_bridge_event(LauncherBridgeHandle& handle);
// Whether the sending side of the handle's channel is gone.
bool bridge_channel_closed(const LauncherBridgeHandle& handle);
// Hands an event to the open bridge; dropped when none is open.
void forward_bridge_event(LauncherBridgeEvent event);
// Empties the event sender slot.
void clear_bridge_event_sender();

// Creates one hidden bridge window. Error "创建旧版 launcher 桥接窗口失败: class={}, title={}, error={}".
Result<platform::WindowHandle> create_bridge_window(std::string_view class_name, std::string_view title,
                                                    uid_t game_account = 0);

// Writes `key` = `value` into `section` of the INI file. Error
// "写入 {} [{}]{} 失败: {}" (file, section, key, system error).
Status write_ini_value(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view value);
// Writes the five callback keys into Vornnet.db under its shared lock and logs
// the outcome under `category`; never fails.
void write_bridge_callback_config(std::string_view category);

// One log line, built before it is written.
struct LogLine {
  DiagnosticLogLevel level = DiagnosticLogLevel::Info;
  std::string category;
  std::string message;
  nlohmann::json details;
};
void write_log_line(const LogLine& line);

// The lines of log_bridge_message and log_launcher_message (none: not logged).
LogLine bridge_message_line(std::string_view category, std::uint32_t dw_data, std::uint32_t cb_data);
std::optional<LogLine> launcher_message_line(std::string_view category, const WindowMessage& message,
                                             std::vector<std::uint32_t>& seen_codes);

void log_bridge_started(std::string_view category, const LauncherBridgeHandle& handle);
void log_bridge_message(std::string_view category, std::uint32_t dw_data, std::uint32_t cb_data);
// Logs a posted number once per run, at most 24 numbers (kept in `seen_codes`).
void log_launcher_message(std::string_view category, const WindowMessage& message,
                          std::vector<std::uint32_t>& seen_codes);

// Starts the checked updater `launcher.exe` with its one switch
// ("-checkversion", "-updatebyplatform") in the install folder held for its
// check; it is reaped when it ends. Error: the system's error text.
Result<std::unique_ptr<platform::ChildProcess>> start_game_updater(VerifiedGameProgram updater,
                                                                   std::string_view argument);

#ifdef VORNW_TESTING
// Marks the slot's lock broken (true) or gives a sound empty slot (false).
void set_bridge_slot_broken_for_testing(bool broken);
// Makes the window thread wait this long before it creates its windows.
void set_bridge_thread_delay_for_testing(std::chrono::milliseconds delay);
// How many window threads that reported too late have taken their windows
// down again.
int given_up_bridge_threads_done_for_testing();
#endif

}  // namespace vornw::shell
